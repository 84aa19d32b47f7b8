#include "desktop/account.hpp"

#include <chrono>

#include "desktop/text.hpp"

namespace desktop::account {

using namespace std::chrono_literals;

Backends Backends::not_configured() {
  auto backend = std::make_shared<::account::backend::NotConfigured>();
  return Backends{backend, backend};
}

::account::loopback::AnswerPages pages(std::string_view title, std::string_view done, std::string_view refused) {
  return {std::string(text::first_chars(title, kPageTextChars)), std::string(text::first_chars(done, kPageTextChars)),
          std::string(text::first_chars(refused, kPageTextChars))};
}

std::shared_ptr<DesktopAccount> DesktopAccount::for_this_build(const host_app::files::EnvReader& env) {
  // Other builds point a hosted backend at a local emulator with it; this
  // one has no hosted backend.
  (void)env("KIVORA_FIREBASE_EMULATOR");
  return std::make_shared<DesktopAccount>(std::nullopt, nullptr);
}

DesktopAccount::DesktopAccount(std::optional<::account::firebase::FirebaseConfig> firebase,
                               std::shared_ptr<::account::fake::FakeLinkFunction> fake_link)
    : firebase_(std::move(firebase)), fake_link_(std::move(fake_link)) {}

::account::service::AccountService* DesktopAccount::service() const { return service_.load(); }

std::optional<std::string> DesktopAccount::view_json() const {
  auto* service = this->service();
  if (service == nullptr) return std::nullopt;
  return service->view().serialize();
}

bool DesktopAccount::fill(std::unique_ptr<::account::service::AccountService> service) {
  std::lock_guard lock(fill_mutex_);
  if (owned_) return false;
  owned_ = std::move(service);
  service_.store(owned_.get());
  return true;
}

Adjustment DesktopAccount::engine_adjustment(std::shared_ptr<::account::state::Storage> storage, base::LogSink log,
                                             Emit emit) {
  return [weak = weak_from_this(), storage = std::move(storage), log = std::move(log),
          emit = std::move(emit)](host_app::app::HostAppConfig& config) {
    auto self = weak.lock();
    if (!self || self->service() != nullptr || !config.security || !config.security->keyring()) return;
    const auto computer_key = config.security->keyring()->public_key();
    Backends backends = Backends::not_configured();
    if (!self->firebase_ && self->fake_link_)
      backends = Backends{std::make_shared<::account::fake::FakeAuth>(3s), self->fake_link_};
    ::account::service::ServiceConfig service_config;
    service_config.computer_key = computer_key;
    service_config.auth = backends.auth;
    service_config.link = backends.link;
    service_config.storage = storage;
    service_config.log = log;
    service_config.link_wait = 1800s;
    service_config.poll_interval = 3s;
    auto service =
        std::make_unique<::account::service::AccountService>(::account::service::AccountService::start(service_config));
    service->on_change([weak, emit] {
      auto account = weak.lock();
      if (!account || !emit) return;
      if (auto view = account->view_json()) emit(kAccountEvent, std::move(*view));
    });
    // Filled meanwhile: the new service goes, which stops it.
    if (!self->fill(std::move(service))) return;
    if (emit) {
      if (auto view = self->view_json()) emit(kAccountEvent, std::move(*view));
    }
  };
}

}  // namespace desktop::account
