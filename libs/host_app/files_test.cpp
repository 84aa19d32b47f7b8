/*
 * Checks folder lookup, timestamps, the log and the instance lock against the real environment,
 * file system and processes. Most tests run a table of cases, and those that touch files work in a
 * temporary folder of their own. Log tests pass in a fixed clock, so a line's bytes and length are
 * known in advance and whole files can be compared with built strings. Rotation and locking are
 * judged from outside, by what the files hold afterwards and by whether another open or another
 * process gets the lock. The environment is shared by the whole process, so tests that change a
 * variable put it back or unset it before they end.
 */
#include "host_app/files.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "host_app/testing/files.hpp"

// Handed to posix_spawn below, so the spawned child gets this process's environment.
extern char** environ;

namespace host_app::files {
namespace {

using host_app::testing::read_file;
using host_app::testing::TempFolder;
using host_app::testing::write_file;
using namespace std::chrono_literals;

// ---- folders ----

TEST(Folders, SystemEnvGivesNoneForUnsetEmptyAndNonUtf8Values) {
  struct Case {
    const char* name;
    std::optional<std::string> set;  // none: unset
    std::optional<std::string> want;
  };
  // The byte 0xFF occurs nowhere in valid UTF-8, so that value must read as none, while C3 A9 is a
  // well-formed two-byte letter. The value with spaces pins that nothing is trimmed.
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "/home/\xFF", std::nullopt},
      {"kept unchanged, spaces included", " /home/ana ", " /home/ana "},
      {"UTF-8", "/home/ren\xC3\xA9", "/home/ren\xC3\xA9"},
  };
  constexpr const char* kName = "SIDEWELL_FILES_TEST_VALUE";
  for (const auto& c : cases) {
    if (c.set) {
      ::setenv(kName, c.set->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
    EXPECT_EQ(system_env(kName), c.want) << c.name;
  }
  ::unsetenv(kName);
}

TEST(Folders, BothFormsStandOnTheirVariable) {
  const std::map<std::string, std::string> env = {{"HOME", "/Users/ana"}, {"LOCALAPPDATA", "C:/Users/ana/AppData"}};
  // Holds `env` by reference, so the map must outlive the reader. A name not in the map gives
  // none, as an unset variable would.
  const EnvReader reader = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const EnvReader empty = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };

  EXPECT_EQ(app_dir(true, reader), std::filesystem::path("/Users/ana/Library/Application Support/Sidewell"));
  EXPECT_EQ(log_dir(true, reader), std::filesystem::path("/Users/ana/Library/Logs/Sidewell"));
  EXPECT_EQ(app_dir(false, reader), std::filesystem::path("C:/Users/ana/AppData/Sidewell"));
  EXPECT_EQ(log_dir(false, reader), std::filesystem::path("C:/Users/ana/AppData/Sidewell/logs"));
  for (bool mac : {true, false}) {
    EXPECT_EQ(app_dir(mac, empty), std::nullopt);
    EXPECT_EQ(log_dir(mac, empty), std::nullopt);
  }

  // The system's reader: an empty HOME leaves the app without folders.
  const std::optional<std::string> home = system_env("HOME");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(app_dir(true, system_env), std::nullopt);
  EXPECT_EQ(log_dir(true, system_env), std::nullopt);
  // The checks above are EXPECT and not ASSERT, so a failure still reaches this restore. A HOME
  // that was empty at the start also read as none and therefore ends unset.
  if (home) {
    ::setenv("HOME", home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// ---- timestamps ----

TEST(Timestamp, WholeSecondsInUtc) {
  struct Case {
    std::uint64_t seconds;
    const char* want;
  };
  // 951'782'400 is midnight on 29 February 2000, and 3'723 adds 1 h, 2 min and 3 s. 45'296 is 12
  // h, 34 min and 56 s past the first second of year 10000. The largest 64-bit count leaves 25'215
  // when divided by 86'400, which is 07:00:15.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {86'399, "1970-01-01T23:59:59Z"},
      {86'400, "1970-01-02T00:00:00Z"},
      {951'782'400 + 3'723, "2000-02-29T01:02:03Z"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      // Past 9999 the date stays at its last day; the time of day is computed.
      {253'402'300'800 + 45'296, "9999-12-31T12:34:56Z"},
      {18'446'744'073'709'551'615u, "9999-12-31T07:00:15Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_timestamp(c.seconds), c.want) << c.seconds;
}

// ---- the log ----

constexpr std::string_view kEpochStamp = "1970-01-01T00:00:00Z ";

// Each call gives the same moment, so the stamp does not depend on when the test runs.
LogFile::SystemNow clock_at(std::chrono::system_clock::time_point at) {
  return [at] { return at; };
}

// The default clock stands at the epoch, which makes each stamp equal kEpochStamp. A failed open
// is recorded here and gives null, so callers must stop with ASSERT_TRUE before using the log.
std::shared_ptr<LogFile> open_log(const std::filesystem::path& folder, std::uint64_t max_bytes,
                                  LogFile::SystemNow now = clock_at({})) {
  auto log = LogFile::open_named(folder, {"test.log", "test.old.log", max_bytes}, std::move(now));
  EXPECT_TRUE(log.ok()) << (log.ok() ? "" : log.error().text);
  return log.ok() ? *log : nullptr;
}

TEST(LogFile, LinesAreStampedOneLineEachAndLoseOnlyTrailingWhiteSpace) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view body;  // what follows the stamp, line feed included
  };
  // Each break character becomes one space, so "\r\n" leaves two. E2 80 83 and E3 80 80 are the
  // wide spaces U+2003 and U+3000, dropped at the end like plain ones, while a byte that decodes
  // to nothing is kept.
  const Case cases[] = {
      {"a trailing space and two line feeds", "engine up \n\n", "engine up\n"},
      {"only white space", " \t\r\n", "\n"},
      {"leading space stays, inner breaks become spaces", "  a\nb\r\nc\vd\fe", "  a b  c d e\n"},
      {"Unicode white space at the end", "caf\xC3\xA9\xE2\x80\x83\xE3\x80\x80", "caf\xC3\xA9\n"},
      {"an invalid byte at the end stays", "x\xFF", "x\xFF\n"},
  };
  TempFolder folder;
  auto log = open_log(folder.path(), kAppLog.max_bytes,
                      clock_at(std::chrono::system_clock::time_point(-1'000'000s)));
  ASSERT_TRUE(log);
  // The cases go into one log, so `want` grows line by line and the single comparison also proves
  // order and that nothing else was written.
  std::string want;
  for (const auto& c : cases) {
    log->write_line(c.text);
    want.append(kEpochStamp).append(c.body);
  }
  // A clock before 1970 stamps the epoch.
  EXPECT_EQ(read_file(log->path()), want);

  // The folder "dated" does not exist yet, so opening has to create it. The extra 900 ms must be
  // cut off: rounding would stamp 01:02:04.
  auto dated = open_log(folder / "dated", kAppLog.max_bytes,
                        clock_at(std::chrono::system_clock::time_point(951'782'400s + 3'723s + 900ms)));
  ASSERT_TRUE(dated);
  dated->write_line("leap day");
  EXPECT_EQ(read_file(dated->path()), "2000-02-29T01:02:03Z leap day\n");
  EXPECT_EQ(dated->path(), folder / "dated" / "test.log");
}

// The written line for `body`: the epoch stamp, the body and a line feed,
// `bytes` long in all.
std::string body_for(std::size_t bytes, char fill) {
  // `bytes` must be at least 22, the 21-byte stamp and the line feed, or the unsigned subtraction
  // wraps to a huge length. 30 gives 8 fill characters and 22 gives an empty text.
  return std::string(bytes - kEpochStamp.size() - 1, fill);
}
std::string line_of(std::size_t bytes, char fill) {
  return std::string(kEpochStamp) + body_for(bytes, fill) + "\n";
}

TEST(LogFile, RotationEdges) {
  constexpr std::uint64_t kLimit = 100;
  struct Step {
    std::string write;  // a line's text, when `act` is empty
    std::function<void(const std::filesystem::path& folder)> act;
  };
  // A rename cannot put a file in a folder's place, so this makes each rotation fail until
  // unblock_old removes it.
  const auto block_old = [](const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "test.old.log" / "in-the-way");
  };
  const auto unblock_old = [](const std::filesystem::path& folder) {
    std::filesystem::remove_all(folder / "test.old.log");
  };
  // The log still has its file open when the folder goes. The loss shows at the next line that
  // needs a rotation, since 90 + 30 is over 100.
  const auto remove_folder = [](const std::filesystem::path& folder) { std::filesystem::remove_all(folder); };
  const auto make_folder = [](const std::filesystem::path& folder) { std::filesystem::create_directories(folder); };
  struct Case {
    const char* name;
    std::optional<std::string> live_before;
    std::optional<std::string> old_before;
    std::vector<Step> steps;
    std::optional<std::string> live_after;
    std::optional<std::string> old_after;
  };
  const std::string ninety(90, 'p');
  const std::string hundred(100, 'p');
  // The shortest line is a stamp and a line feed: 22 bytes.
  const std::string seventy_eight(78, 'p');
  // A line rotates only when it would pass the limit: 78 + 22 is exactly 100 and stays, then 30
  // more moves those 100 bytes aside. In the second case 50 + 150 moves the 50 bytes, and the next
  // line replaces them with the 150-byte file. An empty live file is not rotated, or the old copy
  // would be lost for nothing. After a failure "a" and "b" are gone, and "c" goes through once its
  // rotation works.
  const Case cases[] = {
      {"78 + 22 reaches the limit and stays; the next line rotates",
       seventy_eight, std::nullopt,
       {{"", {}}, {body_for(30, 'b'), {}}},
       line_of(30, 'b'), seventy_eight + line_of(22, 'a')},
      {"an over-long line goes whole into a fresh file; the next line rotates again",
       std::string(50, 'p'), std::nullopt,
       {{body_for(150, 'a'), {}}, {body_for(30, 'b'), {}}},
       line_of(30, 'b'), line_of(150, 'a')},
      {"an over-long line into an empty live file keeps the old copy",
       std::nullopt, "older\n",
       {{body_for(150, 'a'), {}}},
       line_of(150, 'a'), "older\n"},
      {"opening at the limit moves the file aside, replacing an older copy",
       hundred, "older\n",
       {{body_for(30, 'a'), {}}},
       line_of(30, 'a'), hundred},
      {"opening below the limit appends",
       std::string(60, 'p'), "older\n",
       {{body_for(30, 'a'), {}}},
       std::string(60, 'p') + line_of(30, 'a'), "older\n"},
      {"a failed rename loses lines until a retry succeeds",
       ninety, std::nullopt,
       {{"", block_old}, {body_for(30, 'a'), {}}, {body_for(30, 'b'), {}}, {"", unblock_old},
        {body_for(30, 'c'), {}}},
       line_of(30, 'c'), ninety},
      {"a failed reopen loses lines until the folder is back",
       ninety, std::nullopt,
       {{"", remove_folder}, {body_for(30, 'a'), {}}, {body_for(30, 'b'), {}}, {"", make_folder},
        {body_for(30, 'c'), {}}, {body_for(30, 'd'), {}}},
       line_of(30, 'c') + line_of(30, 'd'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const auto live = folder / "test.log";
    const auto old = folder / "test.old.log";
    // Both files must be in place before the log opens, because opening itself decides whether the
    // live file is moved aside.
    if (c.live_before) write_file(live, *c.live_before);
    if (c.old_before) write_file(old, *c.old_before);
    auto log = open_log(folder.path(), kLimit);
    ASSERT_TRUE(log);
    for (const auto& step : c.steps) {
      // The act decides and not the text: a step with neither writes an empty line, the 22-byte
      // one of the first case.
      if (step.act) {
        step.act(folder.path());
      } else {
        log->write_line(step.write);
      }
    }
    // The log is still open here, so the reads also show that lines reach the file without a
    // close.
    EXPECT_EQ(read_file(live), c.live_after);
    EXPECT_EQ(read_file(old), c.old_after);
  }
}

TEST(LogFile, OpeningFailsWithTheFirstStepThatFails) {
  TempFolder folder;
  write_file(folder / "a-file", "x");
  // A folder cannot be created beneath a regular file, so opening stops before it gets to any log
  // file.
  EXPECT_FALSE(LogFile::open_named(folder / "a-file" / "logs", {"test.log", "test.old.log", 100}).ok());

  // The live file is at its limit and its old name is taken by a folder.
  write_file(folder / "test.log", std::string(100, 'p'));
  std::filesystem::create_directories(folder / "test.old.log" / "in-the-way");
  auto blocked = LogFile::open_named(folder.path(), {"test.log", "test.old.log", 100});
  ASSERT_FALSE(blocked.ok());
  EXPECT_FALSE(blocked.error().text.empty());
  // The failed move must leave the live file with all its 100 bytes.
  EXPECT_EQ(read_file(folder / "test.log"), std::string(100, 'p'));
}

TEST(LogFile, LinesFromManyThreadsStayWholeAcrossRotations) {
  struct Case {
    const char* name;
    std::uint64_t limit;
  };
  // A line here is 81 bytes: 21 of stamp, 59 of text and the line feed. All 2,000 come to 162,000
  // bytes, far below the first limit, while 4,096 holds 50 lines and so rotates again and again.
  const Case cases[] = {{"no rotation", kAppLog.max_bytes}, {"rotating often", 4'096}};
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    auto log = open_log(folder.path(), c.limit);
    ASSERT_TRUE(log);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is copied because the loop changes it while threads run. The rest is taken by
      // reference and lives until the joins.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          log->write_line(fmt::format("thread {} line {:04} {}", t, i, std::string(40, 'x')));
        }
      });
    }
    for (auto& thread : threads) thread.join();

    std::size_t lines = 0;
    // Without a rotation there is no old copy, which counts as empty text.
    for (const auto& path : {folder / "test.old.log", folder / "test.log"}) {
      const std::string text = read_file(path).value_or("");
      // Holds for both files because no single line here is longer than the limit.
      EXPECT_LE(text.size(), c.limit);
      std::size_t start = 0;
      while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // Must stop the test: with `end` at npos, `end + 1` wraps to 0 and the loop would start
        // over without end.
        ASSERT_NE(end, std::string::npos);
        // The expression has to match the whole line, so text of two threads mixed in one line, or
        // a line cut by a rotation, fails here.
        EXPECT_THAT(text.substr(start, end - start),
                    ::testing::MatchesRegex("1970-01-01T00:00:00Z thread [0-3] line [0-9]{4} x{40}"));
        start = end + 1;
        ++lines;
      }
    }
    // Checked only without rotation, because each rotation replaces the old copy and drops the
    // lines it held.
    if (c.limit == kAppLog.max_bytes) {
      EXPECT_EQ(lines, std::size_t{kThreads * kLines});
    }
  }
}

// ---- the instance lock ----

// 0: the child took the lock; 1: already running; 2: another failure.
int acquire_in_child(const std::filesystem::path& path) {
  std::fflush(nullptr);  // the child must not print the parent's buffered output again
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child shares the parent's open files, but acquire opens the path anew, and flock refuses
    // that second open while the first holds the lock. A lock taken here ends with the child.
    auto lock = SingleInstance::acquire(path);
    ::_exit(lock.ok() ? 0 : lock.error().kind == InstanceError::Kind::AlreadyRunning ? 1 : 2);
  }
  int status = 0;
  // -1 stands for a fork or wait that failed and for a child ended by a signal, apart from the
  // three answers 0 to 2.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(SingleInstance, ASecondHolderIsRefusedUntilTheFirstIsDropped) {
  TempFolder folder;
  const auto path = folder / "app" / "instance.lock";
  std::filesystem::create_directories(path.parent_path());
  write_file(path, "left by an older version");

  // An optional, so that the lock can be dropped in the middle of the test.
  std::optional<SingleInstance> first;
  {
    auto taken = SingleInstance::acquire(path);
    ASSERT_TRUE(taken.ok()) << taken.error().text();
    // `taken` is destroyed at the end of this block after being moved from. The refusals below
    // show that the lock moved along and was not released with it.
    first.emplace(std::move(*taken));
  }
  auto again = SingleInstance::acquire(path);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "KIVORA is already running");
  EXPECT_EQ(acquire_in_child(path), 1);

  first.reset();
  // The child has exited by the time this returns, so its own lock is gone before the next
  // acquire.
  EXPECT_EQ(acquire_in_child(path), 0);
  auto after = SingleInstance::acquire(path);
  EXPECT_TRUE(after.ok());
  // Taking the lock several times must leave the file's contents as they were.
  EXPECT_EQ(read_file(path), "left by an older version");
}

TEST(SingleInstance, AFileWhereTheFolderShouldBeIsAnIoError) {
  TempFolder folder;
  write_file(folder / "app", "not a folder");
  auto taken = SingleInstance::acquire(folder / "app" / "instance.lock");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().kind, InstanceError::Kind::Io);
  EXPECT_THAT(taken.error().text(), ::testing::StartsWith("cannot take the single-instance lock: "));
  // The text has to go on past the fixed prefix, so the cause is really filled in.
  EXPECT_GT(taken.error().text().size(), std::string_view("cannot take the single-instance lock: ").size());
}

TEST(SingleInstance, AChildProcessHoldsNeitherTheLockNorTheLog) {
  TempFolder folder;
  const auto lock_path = folder / "instance.lock";
  auto lock = std::make_optional(SingleInstance::acquire(lock_path));
  ASSERT_TRUE(lock->ok());
  auto log = open_log(folder.path(), kAppLog.max_bytes);
  ASSERT_TRUE(log);

  // A child that waits on its standard input until the test closes it.
  int input[2];
  // Both ends close on exec. If the child kept a copy of the write end, its input would never end
  // and the wait at the bottom would hang.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made as descriptor 0 does not carry the close-on-exec flag, so this end alone
  // survives into the child.
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  char cat[] = "/bin/cat";
  char* argv[] = {cat, nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, cat, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);

  // posix_spawn returns after the exec, so the child's descriptors are final.
  std::vector<std::filesystem::path> held;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", child))) {
    // A descriptor whose link cannot be read is skipped.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec) held.push_back(target);
  }
  EXPECT_THAT(held, ::testing::Not(::testing::Contains(lock_path)));
  EXPECT_THAT(held, ::testing::Not(::testing::Contains(log->path())));

  // The child is still running here. An inherited descriptor would share the parent's flock and
  // keep it held after this reset.
  lock.reset();
  EXPECT_TRUE(SingleInstance::acquire(lock_path).ok()) << "the child kept the lock";

  ::close(input[1]);
  // Closing the write end just above gives the child its end of input. In the other order the wait
  // would never return.
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
}

}  // namespace
}  // namespace host_app::files
