#pragma once
// The process's way through: parse the command line, build the window
// framework's generated context on a thread with an 8 MiB stack, build and
// run the window application, and turn what happened into the exit code:
// 0 a normal end, 1 the application could not be built or its setup failed
// (also a loop's code outside 0..255), 2 a refused command line, 101 the
// generated context could not be built.
//
// Main thread, once.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/result.hpp"
#include "desktop/app.hpp"
#include "host_app/files.hpp"

namespace desktop {

inline constexpr std::size_t kContextStackBytes = 8'388'608;

// The window framework's generated context: the application's name and
// identifier, the page's content security policy, the windows that may
// call page commands, and the framework's own embedded files.
struct GeneratedContext {
  std::string name = "KIVORA";
  std::string identifier = "com.farrowgate.kivora";
  std::string content_security_policy;
  std::vector<std::string> command_windows{"main"};
  std::shared_ptr<const void> files;
};

struct Program {
  bool development = false;
  // Runs on the 8 MiB thread; an error, or an exception, is a panic of
  // the builder.
  std::function<base::Result<GeneratedContext, std::string>()> build_context;
  // Builds the window application and runs its event loop on this thread:
  // the loop's exit code, or the framework's error when the application
  // could not be built.
  std::function<base::Result<int, std::string>(GeneratedContext, app::Startup)> run_application;
  host_app::files::EnvReader env;  // none: the process's environment
  base::LogSink standard_error;     // none: the process's standard error
};

// `words` are the command line without the program path.
int run(std::span<const std::string> words, const Program& program);

// Development builds: the demo file's text, checked to be JSON.
base::Result<std::string, std::string> read_demo_state(const std::string& path);

}  // namespace desktop
