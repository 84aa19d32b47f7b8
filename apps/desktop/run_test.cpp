#include "desktop/run.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/startup_message.hpp"
#include "desktop/testing/temp_folder.hpp"

namespace desktop {
namespace {

using testing::TempFolder;

struct Ran {
  std::string err;
  bool built = false;
  bool ran = false;
  std::optional<app::Startup> startup;
  int code = -1;
};

Ran run_with(std::vector<std::string> words, bool development,
             std::function<base::Result<GeneratedContext, std::string>()> build,
             std::function<base::Result<int, std::string>()> loop) {
  Ran r;
  Program program;
  program.development = development;
  program.build_context = [&] {
    r.built = true;
    return build();
  };
  program.run_application = [&](GeneratedContext context, app::Startup startup) -> base::Result<int, std::string> {
    EXPECT_EQ(context.identifier, "com.farrowgate.kivora");
    r.ran = true;
    r.startup = std::move(startup);
    return loop();
  };
  program.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  program.standard_error = [&](std::string_view text) { r.err += text; };
  r.code = run(words, program);
  return r;
}

base::Result<GeneratedContext, std::string> plain() { return GeneratedContext{}; }
base::Result<int, std::string> ends_with(int code) { return code; }

TEST(RunTest, ExitCodes) {
  TempFolder dir("run");
  const std::string state_file = (dir / "state.json").string();
  std::ofstream(state_file) << R"({"hostName":"Demo"})";
  const std::string not_json = (dir / "bad.json").string();
  std::ofstream(not_json) << "{";
  const std::string fixed(startup_message::kFixedText);
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool development;
    std::function<base::Result<GeneratedContext, std::string>()> build;
    std::function<base::Result<int, std::string>()> loop;
    int code;
    std::string err;
    bool ran;
  };
  const Case cases[] = {
      {"a normal end", {}, false, plain, [] { return ends_with(0); }, 0, "", true},
      {"--demo is refused before anything exists", {"--quit", "--demo", state_file}, false, plain,
       [] { return ends_with(0); }, 2, "sidewell: --demo is for development builds only\n", false},
      {"--probe-test-folder is refused", {"--probe-test-folder"}, false, plain, [] { return ends_with(0); }, 2,
       "sidewell: --probe-test-folder is for development builds only\n", false},
      {"a loop's code above 255 is 1", {}, false, plain, [] { return ends_with(300); }, 1, "", true},
      {"a negative code is 1", {}, false, plain, [] { return ends_with(-1); }, 1, "", true},
      {"a loop's own code", {}, false, plain, [] { return ends_with(7); }, 7, "", true},
      {"the application cannot be built", {}, false, plain,
       []() -> base::Result<int, std::string> { return base::Err{std::string("no display")}; }, 1,
       "app: cannot start: cannot start: no display\nKIVORA: " + fixed + "\n\ncannot start: no display\n", true},
      {"the context builder panics", {}, false,
       []() -> base::Result<GeneratedContext, std::string> { throw 1; }, [] { return ends_with(0); }, 101,
       "sidewell: the window framework's generated context panicked during creation\n", false},
      {"the context cannot be built", {}, false,
       []() -> base::Result<GeneratedContext, std::string> { return base::Err{std::string("no bundle")}; },
       [] { return ends_with(0); }, 101,
       "sidewell: the window framework's generated context panicked during creation: no bundle\n", false},
      {"development: the probe", {"--probe-test-folder"}, true, plain, [] { return ends_with(0); }, 2,
       "sidewell: SW_APP_DATA_DIR is not set: this start would use the app's own folder, not a test folder\n", false},
      {"development: --demo without its file", {"--demo"}, true, plain, [] { return ends_with(0); }, 2,
       "sidewell: --demo needs a state file: --demo <state.json>\n", false},
      {"development: a demo file that is missing", {"--demo", state_file + ".gone"}, true, plain,
       [] { return ends_with(0); }, 2,
       "sidewell: cannot read " + state_file + ".gone: No such file or directory\n", false},
      {"development: a demo file that is not JSON", {"--demo", not_json}, true, plain, [] { return ends_with(0); }, 2,
       "", false},
      {"development: --quit skips the demo file", {"--quit", "--demo", state_file + ".gone"}, true, plain,
       [] { return ends_with(0); }, 0, "", true},
  };
  for (const auto& c : cases) {
    const Ran r = run_with(c.words, c.development, c.build, c.loop);
    EXPECT_EQ(r.code, c.code) << c.name;
    if (c.name == std::string("development: a demo file that is not JSON")) {
      EXPECT_TRUE(r.err.starts_with("sidewell: " + not_json + " is not JSON: ")) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
    EXPECT_EQ(r.ran, c.ran) << c.name;
  }
}

TEST(RunTest, TheSetupGetsTheParsedLineAndTheDemoState) {
  TempFolder dir("run");
  const std::string state_file = (dir / "state.json").string();
  std::ofstream(state_file) << R"({"hostName":"Demo"})";
  const Ran r = run_with({"--background", "extra", "--demo", state_file}, true, plain, [] { return ends_with(0); });
  ASSERT_TRUE(r.startup);
  EXPECT_TRUE(r.startup->launch.background);
  EXPECT_EQ(r.startup->launch.ignored, std::vector<std::string>{"extra"});
  EXPECT_EQ(r.startup->demo_state, R"({"hostName":"Demo"})");
}

TEST(RunTest, TheContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  const Ran r = run_with({}, false,
                         [&]() -> base::Result<GeneratedContext, std::string> {
                           pthread_attr_t attr;
                           pthread_getattr_np(pthread_self(), &attr);
                           pthread_attr_getstacksize(&attr, &stack);
                           pthread_attr_destroy(&attr);
                           return GeneratedContext{};
                         },
                         [] { return ends_with(0); });
  EXPECT_TRUE(r.built);
  EXPECT_GE(stack, kContextStackBytes);
}

}  // namespace
}  // namespace desktop
