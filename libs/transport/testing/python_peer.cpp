/*
 * Runs child processes with posix_spawn and exchanges lines with them through pipes. A started
 * PythonPeer owns the child's pid and the parent's two pipe ends; finish closes the input first,
 * so that a child reading to end of file can exit, and then collects the status. A pid of -1 marks
 * a child already reaped or moved to another object, which keeps the destructor from signalling
 * it. The helpers that only need an exit code wait for it without a time limit.
 */
#include "transport/testing/python_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace transport::testing {
namespace {

constexpr int kPollStepMs = 50;

// argv must not be empty and argv[0] must be a path, because posix_spawn does not search PATH. A
// negative descriptor leaves that stream as inherited from the parent.
std::optional<pid_t> spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd,
                           int stderr_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies that dup2 makes in the child do not carry close-on-exec, so they survive the exec
  // while the originals, opened with O_CLOEXEC, are closed by it.
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  // These pointers refer to the strings in argv, which outlive the call, and the list must end
  // with a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return pid;
}

// Blocks until the child ends, retrying when a signal interrupts the wait. A child ended by a
// signal gives -1, as does a failed wait.
int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> command(const std::string& python, const std::string& script,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> argv{python, script};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

bool PythonPeer::has_module(const std::string& python, const std::string& module) {
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Python exits with a non-zero status when the import raises, so the exit code is the answer and
  // the traceback can be discarded.
  auto pid = spawn({python, "-c", "import " + module}, -1, null_fd, null_fd);
  if (null_fd >= 0) close(null_fd);
  return pid && wait_exit(*pid) == 0;
}

std::optional<PythonPeer> PythonPeer::start(const std::string& python, const std::string& script,
                                            const std::vector<std::string>& args) {
  int in[2];
  int out[2];
  // Close-on-exec keeps children from inheriting the parent's ends. A child holding a copy of
  // in[1] would keep its own input from ever reaching end of file.
  if (pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return std::nullopt;
  }
  auto pid = spawn(command(python, script, args), in[0], out[1]);
  // The parent drops the child's ends whether or not the spawn worked. While it held out[1],
  // reading out[0] could not reach end of file after the child exits.
  close(in[0]);
  close(out[1]);
  if (!pid) {
    close(in[1]);
    close(out[0]);
    return std::nullopt;
  }
  return PythonPeer(*pid, in[1], out[0]);
}

// The source is left with -1 values, so its destructor closes and kills nothing. start relies on
// this when it moves the new peer into the optional.
PythonPeer::PythonPeer(PythonPeer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      to_(std::exchange(other.to_, -1)),
      from_(std::exchange(other.from_, -1)),
      buffer_(std::move(other.buffer_)) {}

PythonPeer::~PythonPeer() {
  if (to_ >= 0) close(to_);
  if (from_ >= 0) close(from_);
  if (pid_ > 0) {
    // SIGKILL cannot be caught or ignored, so the unbounded wait after it can be relied on to reap
    // the child.
    kill(pid_, SIGKILL);
    wait_exit(pid_);
  }
}

bool PythonPeer::write_line(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  std::size_t sent = 0;
  // A pipe may accept only part of the data, so each pass continues from what was sent.
  while (sent < data.size()) {
    const ssize_t n = write(to_, data.data() + sent, data.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> PythonPeer::read_line(std::chrono::milliseconds timeout) {
  auto left = timeout.count();
  for (;;) {
    // One read may bring several lines or part of one. Looking in the buffer before checking the
    // time returns a line that has already arrived even when the time-out is zero.
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (left <= 0) return std::nullopt;
    pollfd p{from_, POLLIN, 0};
    const int ready = poll(&p, 1, kPollStepMs);
    left -= kPollStepMs;
    if (ready <= 0) continue;
    char chunk[512];
    const ssize_t n = read(from_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

int PythonPeer::finish(std::chrono::milliseconds timeout) {
  // Storing -1 keeps the destructor from closing the same number again, when it may already belong
  // to another file.
  if (to_ >= 0) close(std::exchange(to_, -1));
  if (pid_ <= 0) return -1;
  // Checks without blocking and sleeps one step between checks, using poll with no descriptors as
  // the sleep; a time-out of 200 ms gives up to four checks.
  for (auto left = timeout.count(); left > 0; left -= kPollStepMs) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (done < 0 && errno != EINTR) break;
    poll(nullptr, 0, kPollStepMs);
  }
  // pid_ is kept when time runs out, so the destructor still kills and reaps the child.
  return -1;
}

std::optional<std::string> run_python(const std::string& python, const std::string& script,
                                      const std::vector<std::string>& args) {
  auto peer = PythonPeer::start(python, script, args);
  if (!peer) return std::nullopt;
  // Output is read before finish is called, because a child blocked on a full pipe could not exit.
  // Its input stays open during that time, so the script must not wait for end of input.
  std::string all;
  while (auto line = peer->read_line()) all += *line + "\n";
  if (peer->finish() != 0) return std::nullopt;
  return all;
}

bool run_quietly(const std::vector<std::string>& argv) {
  const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto pid = spawn(argv, null_in, null_out, null_out);
  if (null_in >= 0) close(null_in);
  if (null_out >= 0) close(null_out);
  return pid && wait_exit(*pid) == 0;
}

}  // namespace transport::testing
