#include "base/file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include "base/testing/failing_fsync.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;
using testing::FailingFsync;

class TempFolder {
 public:
  TempFolder() {
    std::string folder = (fs::temp_directory_path() / "sidewell-base-file-XXXXXX").string();
    if (mkdtemp(folder.data()) != nullptr) path_ = folder;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

TEST(ReadFile, ARegularFileUpToItsLimitOrAClearError) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& path)> make;  // empty: nothing there
    std::size_t max_bytes;
    std::optional<std::string> bytes;  // none: refused
    IoKind kind;                      // when refused
    std::string_view text;            // when refused
  };
  const std::string binary("a\0b\xff\r\n", 6);
  const Case kCases[] = {
      {"the bytes as they are", [&](const fs::path& p) { put(p, binary); }, 6, binary, {}, {}},
      {"an empty file", [](const fs::path& p) { put(p, ""); }, 6, "", {}, {}},
      {"one byte too many", [&](const fs::path& p) { put(p, binary); }, 5, std::nullopt, IoKind::InvalidData,
       "larger than 5 bytes"},
      {"a missing file", {}, 6, std::nullopt, IoKind::NotFound, "No such file or directory"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, 6, std::nullopt, IoKind::Other,
       "Is a directory"},
      {"a pipe without a writer is not waited on", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       6, std::nullopt, IoKind::InvalidInput, "not a regular file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TempFolder folder;
    const fs::path path = folder.path() / "f";
    if (c.make) c.make(path);
    const auto got = read_file(path, c.max_bytes);
    if (c.bytes) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *c.bytes);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, c.kind) << got.error();
    EXPECT_EQ(got.error().text, c.text);
  }
}

TEST(WriteReplacing, EachStepThatFailsKeepsTheOldFileAndOnlyTheFolderFlushIsForgiven) {
  struct Case {
    const char* name;
    std::optional<FailingFsync::Which> failing;
    bool rename_fails;  // a folder with a file in it stands at the path
    bool ok;
    int error_number;  // of the failed step
    std::string_view after;  // what the path holds (the kept file's, when the rename fails)
    std::size_t notes;       // lines told of the folder
  };
  const Case kCases[] = {
      {"every step succeeds", std::nullopt, false, true, 0, "new", 0},
      {"the file's flush fails", FailingFsync::Which::Files, false, false, EIO, "old", 0},
      {"the folder's flush fails after the rename", FailingFsync::Which::Folders, false, true, 0, "new", 1},
      {"the rename fails", std::nullopt, true, false, EISDIR, "old", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TempFolder folder;
    const fs::path path = folder.path() / "desktop-app.ini";
    if (c.rename_fails) {
      fs::create_directory(path);
      put(path / "kept", "old");
    } else {
      put(path, "old");
    }
    std::vector<std::string> notes;
    std::optional<FailingFsync> failing;
    if (c.failing) failing.emplace(*c.failing);
    const auto written = write_replacing(path, as_bytes("new"), [&](std::string_view text) { notes.emplace_back(text); });
    if (failing) {
      EXPECT_EQ(failing->failed(), 1);
    }
    failing.reset();

    EXPECT_EQ(written.ok(), c.ok);
    if (!written.ok()) {
      EXPECT_EQ(written.error().os_code, c.error_number) << written.error();
    }
    EXPECT_EQ(read(c.rename_fails ? path / "kept" : path), c.after);
    EXPECT_FALSE(fs::exists(folder.path() / "desktop-app.ini.new")) << "no temporary file stays";
    ASSERT_EQ(notes.size(), c.notes);
    if (c.notes > 0) {
      EXPECT_EQ(notes[0], path.string() + " is written, but its folder could not be flushed to the disk "
                                          "(Input/output error)");
    }
  }
}

TEST(WriteReplacing, NamesAndFolders) {
  struct Case {
    const char* name;
    const char* file;  // under the case's folder
    std::string_view contents;
    std::function<void(const fs::path& dir)> before;
    int error_number;  // 0: written
    std::function<void(const fs::path& dir)> after;
  };
  const Case kCases[] = {
      {"missing folders are made", "a/b/c/usage-id", "x", {}, 0,
       [](const fs::path& dir) { EXPECT_EQ(read(dir / "a/b/c/usage-id"), "x"); }},
      {"empty contents", "usage-queue.jsonl", "", [](const fs::path& dir) { put(dir / "usage-queue.jsonl", "{}\n"); },
       0,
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
       0,
       [](const fs::path& dir) {
         EXPECT_EQ(read(dir / "crash-reports-today.txt"), "20438 9");
         EXPECT_FALSE(fs::exists(dir / "crash-reports-today.txt.new"));
         EXPECT_EQ(read(dir / "crash-reports-today.new"), "someone else's");
       }},
      {"a pipe in the file's place is replaced", "usage-state.ini", "opened=2026-01-01\n",
       [](const fs::path& dir) { ASSERT_EQ(::mkfifo((dir / "usage-state.ini").c_str(), 0600), 0); }, 0,
       [](const fs::path& dir) { EXPECT_EQ(read(dir / "usage-state.ini"), "opened=2026-01-01\n"); }},
      {"the parent is a plain file", "plain/usage-id", "x", [](const fs::path& dir) { put(dir / "plain", "a file"); },
       ENOTDIR, [](const fs::path& dir) { EXPECT_EQ(read(dir / "plain"), "a file"); }},
      {"the temporary path cannot be written", "usage-state.ini", "opened=2026-01-01\n",
       [](const fs::path& dir) {
         put(dir / "usage-state.ini", "opened=2025-12-31\n");
         fs::create_directory(dir / "usage-state.ini.new");
       },
       EISDIR,
       [](const fs::path& dir) {
         EXPECT_EQ(read(dir / "usage-state.ini"), "opened=2025-12-31\n");
         EXPECT_TRUE(fs::is_directory(dir / "usage-state.ini.new")) << "what stood there is left alone";
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TempFolder folder;
    const fs::path& dir = folder.path();
    if (c.before) c.before(dir);
    const auto result = write_replacing(dir / c.file, as_bytes(c.contents), {});
    EXPECT_EQ(result.ok(), c.error_number == 0);
    if (!result.ok()) {
      EXPECT_EQ(result.error().os_code, c.error_number) << result.error();
    }
    c.after(dir);
  }

  // An empty path names no file: nothing lands in the working folder.
  const TempFolder dir;
  const auto here = fs::current_path();
  fs::current_path(dir.path());
  const auto result = write_replacing("", as_bytes("x"), {});
  fs::current_path(here);
  EXPECT_FALSE(result.ok());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace base
