// The page's commands come from the page: a name, a NUL, then the
// arguments' JSON text. Whatever arrives, the call is answered exactly
// once, with JSON text or a refusal's text, and the application goes on.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/bridge.hpp"
#include "desktop/commands.hpp"
#include "desktop/testing/fake_frame.hpp"
#include "desktop/testing/recording_engine.hpp"
#include "desktop/testing/temp_folder.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace desktop;

// One application for the whole run, wired to a temporary home folder, a fake frame and a
// recording engine. The callbacks below capture `this`, so a World must stay at one address while
// they can run.
struct World {
  testing::TempFolder home{"commands-fuzz"};
  testing::FakeFrame frame;
  std::shared_ptr<testing::RecordingEngine::Shared> engine = std::make_shared<testing::RecordingEngine::Shared>();
  std::shared_ptr<app::App> app;
  std::unique_ptr<pool::Pool> pool;
  std::unique_ptr<commands::Commands> commands;

  World() {
    app::Wiring w;
    // Only HOME is set; any other variable reads as absent, so the real environment doesn't reach
    // the application.
    w.env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home.path().string();
      return std::nullopt;
    };
    w.standard_error = [](std::string_view) {};
    w.executable = [this]() -> base::Result<std::filesystem::path, std::string> { return home / "bin/sidewell"; };
    // Each engine started shares the one record held by `engine`, which lets the target clear it
    // from outside.
    w.start_engine = [this](engine::EventSink) -> base::Result<std::unique_ptr<engine::Engine>, engine::StartError> {
      return std::unique_ptr<engine::Engine>(std::make_unique<testing::RecordingEngine>(engine));
    };
    app = app::App::create(frame, app::Startup{{}, std::nullopt, std::chrono::steady_clock::now()}, w);
    app->run_setup();
    (void)app->wait_engine_start(std::chrono::seconds(20));
    // The pool hands its work for the frame to `post`; it runs when the target calls `run_posted`.
    pool = std::make_unique<pool::Pool>(1, [this](std::function<void()> work) { frame.post(std::move(work)); });
    commands::Hooks hooks;
    hooks.notify = [](std::string, std::string) {};
    hooks.open = [](std::string_view) -> base::Result<void, std::string> { return base::ok; };
    hooks.os_info = [] { return app_info::macos_info(std::nullopt); };
    commands = std::make_unique<commands::Commands>(*app, *pool, std::move(hooks));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and never deleted, so application state carries over from one input
  // to the next.
  static World* world = new World();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Without a NUL, `split` is npos: the whole input is the name and the arguments stay {}. With
  // `ab`, NUL, `{}`, split is 2 and the JSON starts at byte 3.
  const auto split = input.find('\0');
  const std::string cmd(input.substr(0, split));
  // The window's own calls, which only record here.
  if (cmd == "show_window") return 0;
  auto args = nlohmann::json::object();
  if (split != std::string_view::npos) {
    auto parsed = desktop::bridge::parse_strict(input.substr(split + 1));
    if (!parsed.ok() || !parsed->is_object()) return 0;
    args = std::move(parsed).value();
  }
  int answers = 0;
  std::optional<desktop::bridge::Answer> got;
  // The reply writes to this call's locals by reference, so the function must not return before
  // the answer has come.
  world->commands->dispatch({cmd, std::move(args)}, desktop::bridge::Reply([&](desktop::bridge::Answer a) {
                              ++answers;
                              got = std::move(a);
                            }));
  // An answer given during dispatch skips the loop; a later one needs the posted work run here.
  while (!got) {
    FUZZ_CHECK(world->frame.wait_for_posted());
    world->frame.run_posted();
  }
  // `got` keeps just the latest answer, so the counter is what reveals a second one.
  FUZZ_CHECK(answers == 1);
  if (got->ok())
    FUZZ_CHECK(!nlohmann::json::parse(**got, nullptr, false).is_discarded());
  else
    FUZZ_CHECK(!got->error().empty());
  {
    // The record outlives this input and would otherwise grow with each one.
    std::lock_guard lock(world->engine->mutex);
    world->engine->calls.clear();
    world->engine->log.clear();
  }
  return 0;
}
