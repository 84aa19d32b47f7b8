#pragma once
// A developer program run as a process by its tests: standard input as a
// pipe, standard output and standard error read line by line. A program a
// test leaves running is killed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tools::testing {

class Program {
 public:
  Program(std::string path, std::vector<std::string> args) {
    int in[2];
    int out[2];
    int err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> argv;
    args.insert(args.begin(), path);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_.fd = out[0];
    log_.fd = err[0];
  }

  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_.fd, log_.fd}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }

  // Writes one line to the program's standard input.
  bool send_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next line of standard output that starts with `prefix`.
  std::optional<std::string> line_starting(std::string_view prefix, std::chrono::milliseconds limit) {
    return out_.next([&](const std::string& line) { return line.starts_with(prefix); }, limit);
  }
  // The next line of standard output that `wanted` accepts.
  std::optional<std::string> line_where(const std::function<bool(const std::string&)>& wanted,
                                        std::chrono::milliseconds limit) {
    return out_.next(wanted, limit);
  }
  // The next log line that holds `part`.
  std::optional<std::string> log_holding(std::string_view part, std::chrono::milliseconds limit) {
    return log_.next([&](const std::string& line) { return line.find(part) != std::string::npos; }, limit);
  }
  // The lines left until the stream ends (the program has exited), or
  // until `limit` passed.
  std::vector<std::string> rest_of_output(std::chrono::milliseconds limit) { return out_.rest(limit); }
  std::vector<std::string> rest_of_log(std::chrono::milliseconds limit) { return log_.rest(limit); }
  // Every line of standard output taken so far, in order, the ones passed
  // over included.
  const std::vector<std::string>& output_taken() const { return out_.taken; }

  // Closes the reading end of the program's standard output, as a reader
  // that ends early does (`| head -1`).
  void close_output() {
    if (out_.fd >= 0) ::close(out_.fd);
    out_.fd = -1;
  }

  // Sends `signal` (0: none) and waits for the exit; none when it did not end
  // within `limit`.
  std::optional<int> stop(int signal, std::chrono::milliseconds limit) {
    if (signal != 0) ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(5000);
    }
    return std::nullopt;
  }

 private:
  struct Lines {
    int fd = -1;
    std::string buffer;
    std::vector<std::string> taken;

    std::optional<std::string> next(const std::function<bool(const std::string&)>& wanted,
                                    std::chrono::milliseconds limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      for (;;) {
        for (auto newline = buffer.find('\n'); newline != std::string::npos; newline = buffer.find('\n')) {
          std::string line = buffer.substr(0, newline);
          buffer.erase(0, newline + 1);
          taken.push_back(line);
          if (wanted(line)) return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50))) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
    }

    std::vector<std::string> rest(std::chrono::milliseconds limit) {
      std::vector<std::string> lines;
      (void)next(
          [&](const std::string& line) {
            lines.push_back(line);
            return false;
          },
          limit);
      return lines;
    }
  };

  pid_t pid_ = -1;
  int in_ = -1;
  Lines out_;
  Lines log_;
};

}  // namespace tools::testing
