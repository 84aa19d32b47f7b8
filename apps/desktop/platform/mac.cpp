#include "desktop/platform/mac.hpp"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/io_error.hpp"
#include "desktop/platform/mac_http.hpp"
#include "host_core/calendar.hpp"

extern char** environ;

namespace desktop::platform::mac {

std::unique_ptr<account::http::Http> usage_http() {
  return std::make_unique<mac_http::MacHttp>();
}

namespace {

std::string status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
  }
  return fmt::format("wait status: {}", status);
}

}  // namespace

base::Result<void, std::string> open(std::string_view target, std::string_view program) {
  std::string program_text(program), target_text(target);
  char* argv[] = {program_text.data(), target_text.data(), nullptr};
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, program_text.c_str(), nullptr, nullptr, argv, environ);
  if (spawned != 0) return base::Err{base::IoError::from_errno(spawned).text};
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return base::Err{base::IoError::last_os_error().text};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::ok;
  return base::Err{fmt::format("open exited with {}", status_text(status))};
}

std::string today() { return host_core::calendar::UtcCalendar().today().text(); }

menu::Menu app_menu() { return menu::with_own_quit(menu::default_menu()); }

}  // namespace desktop::platform::mac
