#pragma once
// The desktop's platform pieces: the HTTPS client factory handed to the
// services it builds, the system's opener for links and folders, today's
// date, and the application menu.

#include <memory>
#include <string>
#include <string_view>

#include "account/http.hpp"
#include "base/result.hpp"
#include "desktop/menu.hpp"

namespace desktop::platform::mac {

// A new, independent HTTPS client (MacHttp with the application's settings)
// for crash reporting and usage analytics; a plain function, so it can be
// handed out as a factory.
std::unique_ptr<account::http::Http> usage_http();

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

// The application menu: the default menu with its Quit item made the
// application's own (menu::with_own_quit).
menu::Menu app_menu();

}  // namespace desktop::platform::mac
