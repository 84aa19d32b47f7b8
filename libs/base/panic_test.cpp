// Fatal errors of our own code: checks, panics and uncaught exceptions all
// end in the panic hook, then in abort().

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "base/check.hpp"
#include "base/panic.hpp"

namespace base {
namespace {

using ::testing::KilledBySignal;

// A hook that prints what it was given, so a death test can match it.
void print_info(const PanicInfo& info) {
  if (info.location != nullptr)
    std::fprintf(stderr, "hook<%.*s> at <%s:%u:%u>\n", static_cast<int>(info.message.size()), info.message.data(),
                 info.location->file_name(), static_cast<unsigned>(info.location->line()),
                 static_cast<unsigned>(info.location->column()));
  else
    std::fprintf(stderr, "hook<%.*s> nowhere\n", static_cast<int>(info.message.size()), info.message.data());
}

void print_text(const char* tag, std::string_view text) {
  std::fprintf(stderr, "%s<%.*s>\n", tag, static_cast<int>(text.size()), text.data());
}

// Raised on known lines (a macro's argument inside EXPECT_EXIT would take
// the line of the EXPECT_EXIT).
constexpr int kCheckLine = __LINE__ + 2;
void broken_check() {
  SW_CHECK(1 + 1 == 3, "arithmetic is broken");
}
constexpr int kPanicLine = __LINE__ + 2;
void fatal_error() {
  panic("boom");
}
std::string at(int line) { return "panic_test.cpp:" + std::to_string(line); }

TEST(PanicDeathTest, TheDefaultHookPrintsTheLineAndAborts) {
  EXPECT_EXIT(broken_check(), KilledBySignal(SIGABRT),
              at(kCheckLine) + ": check failed: 1 \\+ 1 == 3: arithmetic is broken\n$");
  EXPECT_EXIT(fatal_error(), KilledBySignal(SIGABRT), at(kPanicLine) + ": boom\n$");
}

TEST(PanicDeathTest, TheHookGetsTheMessageAndWhereItWasRaised) {
  EXPECT_EXIT(
      {
        set_panic_hook(print_info);
        fatal_error();
      },
      KilledBySignal(SIGABRT), "hook<boom> at <[^>]*" + at(kPanicLine) + ":[0-9]+>");
  EXPECT_EXIT(
      {
        set_panic_hook(print_info);
        broken_check();
      },
      KilledBySignal(SIGABRT), "hook<check failed: 1 \\+ 1 == 3: arithmetic is broken> at <[^>]*" + at(kCheckLine));
}

TEST(PanicDeathTest, TakingTheHookLeavesTheDefault) {
  EXPECT_EXIT(
      {
        set_panic_hook([](const PanicInfo& info) { print_text("first", info.message); });
        PanicHook taken = take_panic_hook();
        // The taken hook is the one set; the process now has the default.
        taken(PanicInfo{"called by hand", nullptr});
        panic("after taking");
      },
      KilledBySignal(SIGABRT), "first<called by hand>\n[^\n]*panic_test.cpp:[0-9]+: after taking\n$");
}

// An exception leaving a noexcept function is uncaught: nothing above it
// (the death test's own catch) sees it.
void uncaught(void (*raise)()) noexcept { raise(); }

TEST(PanicDeathTest, UncaughtExceptionsReachTheHook) {
  struct Case {
    const char* name;
    void (*raise)();
    std::string expected;
  };
  const Case cases[] = {
      {"a std::exception gives its what()", [] { throw std::runtime_error("disk on fire"); }, "hook<disk on fire> nowhere"},
      {"any other type a placeholder", [] { throw 42; }, "hook<" + std::string(kNotAnException) + "> nowhere"},
      {"terminate without an exception", [] { std::terminate(); }, "hook<" + std::string(kNoException) + "> nowhere"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          set_panic_hook(print_info);
          uncaught(c.raise);
        },
        KilledBySignal(SIGABRT), c.expected)
        << c.name;
  }
  // With the default hook in place the exception's text is still printed.
  EXPECT_EXIT(
      {
        set_panic_hook(nullptr);
        uncaught([] { throw std::runtime_error("plain"); });
      },
      KilledBySignal(SIGABRT), "uncaught exception: plain");
}

TEST(PanicDeathTest, APanicInsideTheHookRunsTheHookAgainAndStillEnds) {
  EXPECT_EXIT(
      {
        set_panic_hook([](const PanicInfo& info) {
          print_text("in", info.message);
          panic("again");  // every level panics: the nesting limit ends it
        });
        panic("first");
      },
      KilledBySignal(SIGABRT), "in<first>\nin<again>\nin<again>\nin<again>\n[^\n]*: again\n$");
}

}  // namespace
}  // namespace base
