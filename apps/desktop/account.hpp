#pragma once
// The account service as the desktop holds it: which backends this build
// may use, the one slot the process's service lives in, the account view
// for the page, and the adjustment of the engine's configuration through
// which a service would start together with the engine. This build applies
// no adjustment, so the slot stays empty and the page's account commands
// answer "notConfigured".
//
// Threads: any. The slot is a once-only cell: readers never wait and a
// filled slot is never emptied.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/backend.hpp"
#include "account/fake.hpp"
#include "account/firebase.hpp"
#include "account/link.hpp"
#include "account/loopback.hpp"
#include "account/service.hpp"
#include "account/state.hpp"
#include "base/log.hpp"
#include "host_app/config.hpp"
#include "host_app/files.hpp"

namespace desktop::account {

inline constexpr std::string_view kAccountEvent = "sw-account";
inline constexpr std::size_t kPageTextChars = 500;

// The backends handed to the service.
struct Backends {
  std::shared_ptr<::account::backend::Auth> auth;
  std::shared_ptr<::account::link::LinkFunction> link;

  // Both the not-configured backend: every request fails "notConfigured".
  static Backends not_configured();
};

// The loopback answer page's texts, each cut to its first 500 characters.
::account::loopback::AnswerPages pages(std::string_view title, std::string_view done, std::string_view refused);

using Adjustment = std::function<void(host_app::app::HostAppConfig&)>;
// Sends an event to the page: its name and JSON text.
using Emit = std::function<void(std::string_view event, std::string json_text)>;

class DesktopAccount : public std::enable_shared_from_this<DesktopAccount> {
 public:
  // No hosted backend, no fake, an empty slot. The emulator variable of
  // other builds ("KIVORA_FIREBASE_EMULATOR") is read and has no effect.
  static std::shared_ptr<DesktopAccount> for_this_build(
      const host_app::files::EnvReader& env = host_app::files::system_env);
  DesktopAccount(std::optional<::account::firebase::FirebaseConfig> firebase,
                 std::shared_ptr<::account::fake::FakeLinkFunction> fake_link);

  // The service in the slot; none while it is empty.
  ::account::service::AccountService* service() const;
  // The account view as compact JSON text; none while the slot is empty.
  std::optional<std::string> view_json() const;
  const std::shared_ptr<::account::fake::FakeLinkFunction>& fake_link() const { return fake_link_; }

  // Applied once to the engine's configuration before the engine starts:
  // starts the service for this computer's key (the fake backends with the
  // fake link, else the not-configured ones), tells the page on every
  // change, and fills the slot. When the slot was filled meanwhile the new
  // service is dropped and nothing is sent.
  Adjustment engine_adjustment(std::shared_ptr<::account::state::Storage> storage, base::LogSink log, Emit emit);

 private:
  bool fill(std::unique_ptr<::account::service::AccountService> service);

  const std::optional<::account::firebase::FirebaseConfig> firebase_;
  const std::shared_ptr<::account::fake::FakeLinkFunction> fake_link_;

  std::mutex fill_mutex_;  // held only while the slot is filled
  std::unique_ptr<::account::service::AccountService> owned_;  // guarded by fill_mutex_
  std::atomic<::account::service::AccountService*> service_{nullptr};  // set once, never cleared
};

}  // namespace desktop::account
