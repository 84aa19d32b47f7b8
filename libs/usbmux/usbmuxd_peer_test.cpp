// Talks to Debian's usbmuxd, an independent implementation of the service.
// The daemon runs in a private mount namespace with a tmpfs on /run, so it
// listens on its usual path without touching the machine's, and another on
// /var/lib/lockdown, so daemons of tests running side by side never race for
// their one shared folder; the test reaches the socket through /proc/<pid>/root.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "usbmux/codec.hpp"
#include "usbmux/watcher.hpp"

extern char** environ;

namespace usbmux {
namespace {

using std::chrono::milliseconds;

constexpr const char* kDaemon = "/usr/sbin/usbmuxd";
// Run in the daemon's mount namespace before it starts.
constexpr const char* kPrivateMounts =
    "mount -t tmpfs tmpfs /run && mkdir -p /var/lib/lockdown && mount -t tmpfs tmpfs /var/lib/lockdown";

// Runs argv with stdout and stderr appended to `log`; the child's pid or -1.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit status of a child that ends within the time-out, else none.
std::optional<int> wait_exit(pid_t pid, milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 || std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class UsbmuxdPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kDaemon, X_OK) != 0) GTEST_SKIP() << "usbmuxd is not installed (" << kDaemon << ")";
    char folder[] = "/tmp/usbmuxd-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    log_ = folder_ + "/usbmuxd.log";

    // Can this process make a private mount namespace with its own /run?
    pid_t probe = spawn({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", kPrivateMounts},
                        folder_ + "/probe.log");
    std::optional<int> probed = probe > 0 ? wait_exit(probe, milliseconds(10'000)) : std::nullopt;
    if (probed != 0) {
      GTEST_SKIP() << "skipped: `unshare -m` with a tmpfs on /run and /var/lib/lockdown is not permitted here ("
                   << trim_end(read_file(folder_ + "/probe.log")) << ")";
    }

    // exec keeps one pid from unshare to the daemon, so /proc/<pid>/root is its view.
    pid_ = spawn({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                  std::string(kPrivateMounts) + " && exec " + kDaemon + " --foreground --disable-hotplug --user root"},
                 log_);
    ASSERT_GT(pid_, 0);
    path_ = "/proc/" + std::to_string(pid_) + "/root/run/usbmuxd";
    struct stat st {};
    for (int i = 0; i < 500 && ::stat(path_.c_str(), &st) != 0; ++i) {
      ASSERT_FALSE(wait_exit(pid_, milliseconds(0)).has_value()) << "usbmuxd ended: " << read_file(log_);
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(S_ISSOCK(st.st_mode)) << "usbmuxd made no socket: " << read_file(log_);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(pid_, milliseconds(5000))) {
        ::kill(pid_, SIGKILL);
        wait_exit(pid_, milliseconds(5000));
      }
    }
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  socket::Socket connect() {
    auto sock = socket::ServiceAddress::unix_path(path_).connect(milliseconds(3000));
    EXPECT_TRUE(sock.ok()) << sock.error().text;
    EXPECT_TRUE(sock->set_read_timeout(milliseconds(3000)).ok());
    return std::move(sock).value();
  }

  std::string folder_;
  std::string log_;
  std::string path_;
  pid_t pid_ = -1;
};

TEST_F(UsbmuxdPeer, AnswersListenAndConnect) {
  auto listen = connect();
  ASSERT_TRUE(codec::write_request(listen, codec::Request::Listen{}, 1).ok());
  auto listened = codec::read_reply(listen);
  ASSERT_TRUE(listened.ok()) << listened.error() << "\n" << read_file(log_);
  EXPECT_EQ(listened->reply, codec::Reply(codec::Reply::Result{0}));
  EXPECT_EQ(listened->tag, 1u);

  auto dial = connect();
  ASSERT_TRUE(codec::write_request(dial, codec::Request::Connect{424242, watcher::kDevicePort}, 2).ok());
  auto dialled = codec::read_reply(dial);
  ASSERT_TRUE(dialled.ok()) << dialled.error() << "\n" << read_file(log_);
  EXPECT_EQ(dialled->reply, codec::Reply(codec::Reply::Result{2})) << "no such device";
  EXPECT_EQ(dialled->tag, 2u);
}

TEST_F(UsbmuxdPeer, WatcherListens) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;  // guarded by mutex
  watcher::UsbmuxConfig config;
  config.service = socket::ServiceAddress::unix_path(path_);
  auto w = watcher::UsbmuxWatcher::start(
      config, [](const std::string&, transport::stream::BoxedStream) { return true; },
      [](const std::vector<watcher::UsbmuxDevice>&) {},
      [&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
        cv.notify_all();
      });
  ASSERT_TRUE(w.ok());
  const std::string watching = "usbmux: watching " + path_ + " for iPads and iPhones on the cable";
  std::unique_lock lock(mutex);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] {
    return std::find(lines.begin(), lines.end(), watching) != lines.end();
  })) << ::testing::PrintToString(lines) << "\n" << read_file(log_);
}

}  // namespace
}  // namespace usbmux
