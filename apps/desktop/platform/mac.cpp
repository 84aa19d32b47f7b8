#include "desktop/platform/mac.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/io_error.hpp"
#include "base/fd.hpp"
#include "base/utf8.hpp"
#include "desktop/platform/mac_http.hpp"
#include "host_core/calendar.hpp"
#include "macos_host/apple/ui_language.hpp"

extern char** environ;

namespace desktop::platform::mac {

std::unique_ptr<::account::http::Http> usage_http() {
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

// The tool's standard output when it ran and ended with 0; none otherwise.
std::optional<std::string> tool_output(const std::string& tool, const char* argument) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  base::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  std::string tool_text = tool;
  char* argv[] = {tool_text.data(), const_cast<char*>(argument), nullptr};
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, tool_text.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (spawned != 0) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n > 0) {
      // A version is a few bytes; a tool that talks on is cut off, not waited for.
      if (out.size() < 64 * 1024) out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return base::utf8::to_valid(out);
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

app_info::OsInfo os_info(const std::string& tool, const std::function<std::optional<std::string>()>& language) {
  app_info::OsInfo info = app_info::macos_info(tool_output(tool, "-productVersion"));
  if (language) info.language = language();
  return info;
}

std::optional<std::string> computer_language() {
  if (auto language = macos_host::apple::ui_language::computer_language()) return language->tag();
  return std::nullopt;
}

base::Result<sign_in::LaunchAgentKey, std::string> SystemRunKey::key() const {
  const auto home = env_("HOME");
  if (!home) return base::Err{std::string("HOME is not set")};
  return sign_in::LaunchAgentKey(*home, std::string(sign_in::kLabel), {std::string(sign_in::kFormerLabel)});
}

base::Result<std::optional<std::string>, std::string> SystemRunKey::get() {
  auto k = key();
  if (!k.ok()) return base::Err{k.error()};
  return k->get();
}

base::Result<void, std::string> SystemRunKey::set(std::string_view text,
                                                  const base::FolderNotFlushed& not_flushed) {
  auto k = key();
  if (!k.ok()) return base::Err{k.error()};
  return k->set(text, not_flushed);
}

base::Result<void, std::string> SystemRunKey::remove() {
  auto k = key();
  if (!k.ok()) return base::Err{k.error()};
  return k->remove();
}

std::string today() { return host_core::calendar::UtcCalendar().today().text(); }

menu::Menu app_menu() { return menu::with_own_quit(menu::default_menu()); }

}  // namespace desktop::platform::mac
