#include "desktop/run.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/io_error.hpp"

namespace desktop {
namespace {

struct Builder {
  const std::function<base::Result<GeneratedContext, std::string>()>* build = nullptr;
  std::optional<GeneratedContext> context;
  std::string failure;
};

void* build_context(void* arg) {
  auto* builder = static_cast<Builder*>(arg);
  try {
    auto built = (*builder->build)();
    if (built.ok())
      builder->context = std::move(built).value();
    else
      builder->failure = std::move(built).error();
  } catch (const std::exception& e) {
    builder->failure = e.what();
  } catch (...) {
  }
  return nullptr;
}

// The context, built on a thread of its own; none after the line on
// standard error when it could not be.
std::optional<GeneratedContext> generated_context(const Program& program, const base::LogSink& err) {
  Builder builder{&program.build_context, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int created = pthread_create(&thread, &attr, build_context, &builder);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    err(fmt::format("unable to create thread with 8MiB stack: {}\n", base::IoError::from_errno(created).text));
    return std::nullopt;
  }
  pthread_setname_np(thread, "build-context");
  pthread_join(thread, nullptr);
  if (!builder.context) {
    err(builder.failure.empty()
            ? std::string("sidewell: the window framework's generated context panicked during creation\n")
            : fmt::format("sidewell: the window framework's generated context panicked during creation: {}\n",
                          builder.failure));
  }
  return std::move(builder.context);
}

std::optional<int> probe_test_folder(const base::LogSink& err) {
  std::error_code ec;
  const auto here = std::filesystem::current_path(ec);
  if (ec || here.empty())
    err(fmt::format("sidewell: no current folder: {}\n", ec.message()));
  else
    err("sidewell: SW_APP_DATA_DIR is not set: this start would use the app's own folder, not a test folder\n");
  return 2;
}

}  // namespace

base::Result<std::string, std::string> read_demo_state(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Err{fmt::format("cannot read {}: {}", path, std::strerror(errno))};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Err{fmt::format("cannot read {}: {}", path, std::strerror(errno))};
  try {
    [[maybe_unused]] const auto parsed = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& e) {
    return base::Err{fmt::format("{} is not JSON: {}", path, e.what())};
  }
  return text.str();
}

int run(std::span<const std::string> words, const Program& program) {
  const auto started = std::chrono::steady_clock::now();
  const base::LogSink err = program.standard_error ? program.standard_error : base::LogSink(app::write_standard_error);
  const host_app::files::EnvReader env = program.env ? program.env : host_app::files::EnvReader(host_app::files::system_env);

  auto launch = args::parse(words, program.development);
  if (!launch.ok()) {
    err(fmt::format("sidewell: {}\n", args::text(launch.error())));
    return 2;
  }
  std::optional<std::string> demo_state;
  if (program.development) {
    if (launch->probe_test_folder) return *probe_test_folder(err);
    if (launch->demo && !launch->quit) {
      auto state = read_demo_state(*launch->demo);
      if (!state.ok()) {
        err(fmt::format("sidewell: {}\n", state.error()));
        return 2;
      }
      demo_state = std::move(state).value();
    }
  }

  auto context = generated_context(program, err);
  if (!context) return 101;

  auto ran = program.run_application(std::move(*context), app::Startup{std::move(launch).value(), std::move(demo_state), started});
  if (!ran.ok()) {
    app::report_startup_failure(nullptr, fmt::format("cannot start: {}", ran.error()), env, err);
    return 1;
  }
  return *ran >= 0 && *ran <= 255 ? *ran : 1;
}

}  // namespace desktop
