#pragma once
// The desktop's platform pieces: the HTTPS client factory handed to the
// services it builds, the system's opener for links and folders, today's
// date, and the application menu.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/http.hpp"
#include "base/result.hpp"
#include "desktop/app_info.hpp"
#include "desktop/menu.hpp"
#include "desktop/sign_in.hpp"
#include "host_app/files.hpp"

namespace desktop::platform::mac {

// A new, independent HTTPS client (MacHttp with the application's settings)
// for crash reporting and usage analytics; a plain function, so it can be
// handed out as a factory.
std::unique_ptr<::account::http::Http> usage_http();

// The system's opener of links, folders and settings panes here.
inline constexpr std::string_view kOpener = "xdg-open";

// Runs `program` (looked up on PATH) with `target` as its only argument, no
// shell in between, and waits for it. Another exit than 0 is "open exited
// with exit status: N" (or "signal: N (SIGNAME)"); a program that cannot be
// started gives the system's text. Blocks: callers run it on a thread of
// their own.
base::Result<void, std::string> open(std::string_view target, std::string_view program = kOpener);

// Today's UTC date, "YYYY-MM-DD".
std::string today();

// The computer's interface language tag as the platform layer reads it from
// the user's preferred languages (the first of them); none when there is none.
std::optional<std::string> computer_language();

// The system's version tool; none here, so the version is unknown.
inline constexpr std::string_view kVersionTool = "/usr/bin/sw_vers";

// Runs `tool -productVersion`: the operating system's facts from its output
// (invalid UTF-8 replaced), "macOS" alone when it cannot be started or
// fails; the computer's interface language as `language` reports it.
// Waits for the tool.
app_info::OsInfo os_info(const std::string& tool = std::string(kVersionTool),
                         const std::function<std::optional<std::string>()>& language = computer_language);

// The launch agents of the user HOME names: the current label, and the
// former one whose agent switching on removes. Each operation reads HOME
// again; without it every one fails with "HOME is not set".
class SystemRunKey final : public sign_in::RunKey {
 public:
  explicit SystemRunKey(host_app::files::EnvReader env = host_app::files::system_env) : env_(std::move(env)) {}
  base::Result<std::optional<std::string>, std::string> get() override;
  base::Result<void, std::string> set(std::string_view text, const base::FolderNotFlushed& not_flushed) override;
  base::Result<void, std::string> remove() override;

 private:
  base::Result<sign_in::LaunchAgentKey, std::string> key() const;
  host_app::files::EnvReader env_;
};

// The application menu: the default menu with its Quit item made the
// application's own (menu::with_own_quit).
menu::Menu app_menu();

}  // namespace desktop::platform::mac
