// The settings from outside: the environment at first use, and the control
// file while a program runs. Each runs in a fresh process (a death test in
// the thread-safe style re-runs the binary), since the environment is read
// once per process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "macsim/application_services.hpp"
#include "macsim/control.hpp"
#include "macsim/core_graphics.hpp"

namespace macsim {
namespace {

using namespace std::chrono_literals;

class FromOutside : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void fail_child(const char* why) {
  std::fprintf(stderr, "child: %s\n", why);
  std::exit(1);
}

TEST_F(FromOutside, ABadEnvironmentStopsTheProgramAtFirstUse) {
  EXPECT_EXIT(
      {
        ::setenv("SIDEWELL_SIM_DISPLAYS", "1:1920x1080@60;1:800x600@60", 1);
        (void)control().get();
      },
      ::testing::ExitedWithCode(2),
      "macsim: SIDEWELL_SIM_DISPLAYS=\"1:1920x1080@60;1:800x600@60\": \"1:800x600@60\": display id 1 is listed twice");
}

TEST_F(FromOutside, TheEnvironmentGivesTheStartingSettings) {
  EXPECT_EXIT(
      {
        ::setenv("SIDEWELL_SIM_DISPLAYS", "3:2880x1800@120:hidpi", 1);
        ::setenv("SIDEWELL_SIM_ACCESSIBILITY", "off", 1);
        if (AXIsProcessTrusted()) fail_child("accessibility");
        control().change([](Control& c) { c.accessibility = true; });
        control().reset();  // back to the environment's
        if (AXIsProcessTrusted()) fail_child("accessibility after reset");
        const auto d = displays();
        if (d.size() != 1 || d[0].id != 3 || d[0].width != 1440 || d[0].refresh_hz != 120) fail_child("displays");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A running program follows the control file: each change within 100 ms; a
// bad file is reported once and ignored until it changes.
TEST_F(FromOutside, TheControlFileDrivesARunningProgram) {
  const auto path = std::filesystem::temp_directory_path() / ("macsim-control-" + std::to_string(::getpid()) + ".json");
  EXPECT_EXIT(
      {
        auto write = [&](const char* text) {
          const auto temp = path.string() + ".new";
          std::ofstream(temp) << text;
          std::filesystem::rename(temp, path);
        };
        auto read_count = [&](const char* event) {
          int n = 0;
          for (const auto& e : trace())
            if (e.name == event) ++n;
          return n;
        };
        // Waits for the count-th entry of this name.
        auto wait_for = [&](const char* event, int count) {
          int seen = 0;
          return wait_for_trace([&](const TraceEntry& e) { return e.name == event && ++seen >= count; }, 5s)
              .has_value();
        };
        write(R"({"accessibility": false})");
        ::setenv("SIDEWELL_SIM_CONTROL", path.c_str(), 1);
        if (AXIsProcessTrusted()) fail_child("the file at start");
        write(R"({"accessibility": true, "listing": {"answer": "hold"}})");
        if (!wait_for("control file read", 2)) fail_child("no re-read");  // the first at start
        if (!AXIsProcessTrusted() || control().get().listing.answer != ListingAnswer::kHold) fail_child("change");
        write(R"({"accessibility": false, "typo": 1})");
        if (!wait_for("control file refused", 1)) fail_child("not refused");
        write(R"({"accessibility": false, "typo": 2})");
        if (!wait_for("control file refused", 2)) fail_child("a second bad file not refused");
        if (!AXIsProcessTrusted()) fail_child("the bad file was applied");
        write("{}");
        if (!wait_for("control file read", 3)) fail_child("no re-read after the fix");
        // Each bad file once, however often it was looked at meanwhile.
        if (read_count("control file refused") != 2) fail_child("a bad file reported more than once");
        if (control().get().listing.answer != ListingAnswer::kContent) fail_child("keys absent go back to the base");
        std::filesystem::remove(path);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "macsim: SIDEWELL_SIM_CONTROL .*: unknown key \"typo\"; ignored until it changes");
  std::filesystem::remove(path);
}

TEST_F(FromOutside, TheTraceAsJsonLines) {
  // The child runs this body again with a pid of its own: it takes the
  // parent's path from the environment it inherits.
  const char* inherited = std::getenv("SIDEWELL_SIM_TRACE");
  const std::string path = inherited ? std::string(inherited)
                                     : (std::filesystem::temp_directory_path() /
                                        ("macsim-trace-" + std::to_string(::getpid()) + ".jsonl"))
                                           .string();
  ::setenv("SIDEWELL_SIM_TRACE", path.c_str(), 1);
  EXPECT_EXIT(
      {
        control().change([](Control& c) { c.trace = false; });  // to the file only
        (void)CGMainDisplayID();
        (void)CGPreflightScreenCaptureAccess();
        if (!trace().empty()) fail_child("kept in memory");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("SIDEWELL_SIM_TRACE");
  std::ifstream in(path);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["name"], "CGMainDisplayID");
  EXPECT_EQ(lines[1]["name"], "CGPreflightScreenCaptureAccess");
  EXPECT_EQ(lines[1]["kind"], "call");
  EXPECT_EQ(lines[1]["main"], false);
  EXPECT_EQ(lines[1]["detail"], (nlohmann::json{{"granted", true}}));
  EXPECT_LT(lines[0]["seq"], lines[1]["seq"]);
  std::filesystem::remove(path);
}

TEST_F(FromOutside, ABadControlFileAtStartStopsTheProgram) {
  // A committed file: the death test's child runs this body again, so a file it wrote would outlive it.
  const auto path = std::filesystem::path(SIDEWELL_SOURCE_DIR) / "libs/macsim/testdata/bad_control.json";
  EXPECT_EXIT(
      {
        ::setenv("SIDEWELL_SIM_CONTROL", path.c_str(), 1);
        (void)control().get();
      },
      ::testing::ExitedWithCode(2), "key \"time_scale\" must be a number from 0.001 to 1000000, not \"fast\"");
}

}  // namespace
}  // namespace macsim
