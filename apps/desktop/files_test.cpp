#include "desktop/files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>

#include "desktop/testing/temp_folder.hpp"

namespace desktop::files {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void put(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(WriteReplacing, EdgeCases) {
  struct Case {
    const char* name;
    const char* file;  // under the case's folder
    std::string_view contents;
    std::function<void(const fs::path& dir)> before;
    bool ok;
    int error_number;  // errno of the failed step, when !ok
    std::function<void(const fs::path& dir)> after;
  };
  const Case kCases[] = {
      {"missing folders are made", "a/b/c/usage-id", "x", {}, true, 0,
       [](const fs::path& dir) { EXPECT_EQ(read(dir / "a/b/c/usage-id"), "x"); }},
      {"an old file is replaced", "desktop-app.ini", "new",
       [](const fs::path& dir) { put(dir / "desktop-app.ini", "old contents"); }, true, 0,
       [](const fs::path& dir) {
         EXPECT_EQ(read(dir / "desktop-app.ini"), "new");
         EXPECT_FALSE(fs::exists(dir / "desktop-app.ini.new"));
       }},
      {"empty contents", "usage-queue.jsonl", "",
       [](const fs::path& dir) { put(dir / "usage-queue.jsonl", "{}\n"); }, true, 0,
       [](const fs::path& dir) {
         EXPECT_TRUE(fs::exists(dir / "usage-queue.jsonl"));
         EXPECT_EQ(fs::file_size(dir / "usage-queue.jsonl"), 0u);
       }},
      // The name is kept whole: crash-reports-today.txt.new, never
      // crash-reports-today.new, which stays untouched.
      {"a stale temporary file is overwritten and gone", "crash-reports-today.txt", "20438 9",
       [](const fs::path& dir) {
         put(dir / "crash-reports-today.txt.new", "stale stale stale");
         put(dir / "crash-reports-today.new", "someone else's");
       },
       true, 0,
       [](const fs::path& dir) {
         EXPECT_EQ(read(dir / "crash-reports-today.txt"), "20438 9");
         EXPECT_FALSE(fs::exists(dir / "crash-reports-today.txt.new"));
         EXPECT_EQ(read(dir / "crash-reports-today.new"), "someone else's");
       }},
      {"the parent is a plain file", "plain/usage-id", "x",
       [](const fs::path& dir) { put(dir / "plain", "I am a file"); }, false, ENOTDIR,
       [](const fs::path& dir) {
         EXPECT_EQ(read(dir / "plain"), "I am a file");
         EXPECT_FALSE(fs::exists(dir / "plain.new"));
       }},
      {"the temporary path cannot be written", "usage-state.ini", "opened=2026-01-01\n",
       [](const fs::path& dir) {
         put(dir / "usage-state.ini", "opened=2025-12-31\n");
         fs::create_directory(dir / "usage-state.ini.new");
       },
       false, EISDIR,
       [](const fs::path& dir) { EXPECT_EQ(read(dir / "usage-state.ini"), "opened=2025-12-31\n"); }},
      {"the target is a folder", "usage-id", "x",
       [](const fs::path& dir) { fs::create_directories(dir / "usage-id/inside"); }, false,
       EISDIR,
       [](const fs::path& dir) {
         EXPECT_TRUE(fs::is_directory(dir / "usage-id/inside"));
         EXPECT_FALSE(fs::exists(dir / "usage-id.new"));
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const desktop::testing::TempFolder folder("files");
    const fs::path& dir = folder.path();
    if (c.before) c.before(dir);
    const auto result = write_replacing(dir / c.file, base::as_bytes(c.contents));
    EXPECT_EQ(result.ok(), c.ok);
    if (!result.ok()) {
      EXPECT_FALSE(result.error().text.empty());
      EXPECT_EQ(result.error().os_code, c.error_number) << result.error().text;
    }
    if (c.after) c.after(dir);
  }
}

TEST(WriteReplacing, EmptyPathWritesNothing) {
  const desktop::testing::TempFolder dir("files");
  const auto here = fs::current_path();
  fs::current_path(dir.path());
  const auto result = write_replacing("", base::as_bytes("x"));
  fs::current_path(here);
  EXPECT_FALSE(result.ok());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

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
