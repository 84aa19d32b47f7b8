#include "desktop/files.hpp"

#include <gtest/gtest.h>

namespace desktop::files {
namespace {

namespace fs = std::filesystem;

TEST(FoldersTest, Resolve) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::optional<fs::path> override_dir;
    std::optional<Folders> expected;
  };
  const Case cases[] = {
      {"HOME", "/Users/alice", std::nullopt,
       Folders{"/Users/alice/Library/Application Support/Sidewell", "/Users/alice/Library/Logs/Sidewell",
               "/Users/alice/Library/Application Support/Sidewell/metrics"}},
      {"no HOME", std::nullopt, std::nullopt, std::nullopt},
      {"an empty HOME", "", std::nullopt, std::nullopt},
      {"an override needs no HOME", std::nullopt, fs::path("/tmp/SidewellDemo"),
       Folders{"/tmp/SidewellDemo", "/tmp/SidewellDemo/logs", "/tmp/SidewellDemo/metrics"}},
  };
  for (const auto& c : cases) {
    const auto env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME" && c.home && !c.home->empty()) return c.home;
      return std::nullopt;
    };
    EXPECT_EQ(Folders::resolve(c.override_dir, env), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace desktop::files
