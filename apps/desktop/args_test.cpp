#include "desktop/args.hpp"

#include <gtest/gtest.h>

namespace desktop::args {
namespace {

using Words = std::vector<std::string>;

TEST(ArgsTest, ParsesTheFirstStart) {
  struct Case {
    const char* name;
    Words words;
    bool development;
    std::optional<Launch> launch;  // none: refused with `error`
    ArgError error = ArgError::DemoOnlyInDevelopment;
  };
  const Case cases[] = {
      {"no words", {}, false, Launch{}},
      {"background and quit", {"--background", "--quit"}, false, Launch{{}, {}, true, true, false}},
      {"repeated options are harmless", {"--quit", "--quit"}, false, Launch{{}, {}, false, true, false}},
      {"other words are kept in order",
       {"-psn_0_123", "--Quit", "--background=1", "x"},
       false,
       Launch{{"-psn_0_123", "--Quit", "--background=1", "x"}, {}, false, false, false}},
      {"--demo alone is refused as development-only", {"--demo"}, false, std::nullopt,
       ArgError::DemoOnlyInDevelopment},
      {"the first refusal ends the parse, --quit before it too",
       {"--quit", "--demo", "state.json", "--probe-test-folder"}, false, std::nullopt,
       ArgError::DemoOnlyInDevelopment},
      {"--probe-test-folder is refused", {"a", "--probe-test-folder", "--demo"}, false, std::nullopt,
       ArgError::ProbeOnlyInDevelopment},
      {"development: --demo takes the next word, the last one wins",
       {"--demo", "a.json", "--demo", "--quit"}, true, Launch{{}, "--quit", false, false, false}},
      {"development: --demo as the last word", {"--background", "--demo"}, true, std::nullopt,
       ArgError::DemoWithoutFile},
      {"development: the probe", {"--probe-test-folder"}, true, Launch{{}, {}, false, false, true}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.words, c.development);
    if (c.launch) {
      ASSERT_TRUE(parsed.ok()) << c.name;
      EXPECT_EQ(*parsed, *c.launch) << c.name;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.name;
      EXPECT_EQ(parsed.error(), c.error) << c.name;
    }
  }
}

TEST(ArgsTest, ErrorTexts) {
  EXPECT_EQ(text(ArgError::DemoOnlyInDevelopment), "--demo is for development builds only");
  EXPECT_EQ(text(ArgError::DemoWithoutFile), "--demo needs a state file: --demo <state.json>");
  EXPECT_EQ(text(ArgError::ProbeOnlyInDevelopment), "--probe-test-folder is for development builds only");
}

TEST(ArgsTest, SecondStartDecides) {
  struct Case {
    const char* name;
    Words argv;
    SecondStart expected;
  };
  const Case cases[] = {
      {"no words", {"/usr/bin/sidewell"}, SecondStart::Show},
      {"nothing at all", {}, SecondStart::Show},
      {"a word that is not an option", {"sidewell", "hello"}, SecondStart::Show},
      {"--quit", {"sidewell", "--quit"}, SecondStart::Quit},
      {"--quit with --background", {"sidewell", "--background", "--quit"}, SecondStart::Quit},
      {"--background", {"sidewell", "--background"}, SecondStart::Nothing},
      {"--demo as the last word", {"sidewell", "--demo"}, SecondStart::Show},
      {"--demo with a file, which is not read", {"sidewell", "--demo", "/nonexistent.json"}, SecondStart::Show},
      {"the probe is not refused", {"sidewell", "--probe-test-folder", "--background"}, SecondStart::Nothing},
      {"the program path is never a word", {"--quit"}, SecondStart::Show},
  };
  for (const auto& c : cases) EXPECT_EQ(second_start(c.argv), c.expected) << c.name;
}

TEST(ArgsTest, WordsAreTextWithoutTheProgramPath) {
  const char* argv[] = {"/usr/bin/sidewell", "--quit", "caf\xc3\xa9", "bad\xff"};
  EXPECT_EQ(words_of(4, argv), (Words{"--quit", "caf\xc3\xa9", "bad\xef\xbf\xbd"}));
}

}  // namespace
}  // namespace desktop::args
