#pragma once
// A peer written in Python under the system interpreter, talking lines over
// its standard input and output: for tests against independent Debian
// implementations. Every read is bounded; the process is killed and reaped
// when the peer is dropped.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transport::testing {

class PythonPeer {
 public:
  // Whether `python` can import `module` (false also when it cannot run).
  static bool has_module(const std::string& python, const std::string& module);

  // Starts `python script args...`; nothing when it cannot be started.
  static std::optional<PythonPeer> start(const std::string& python, const std::string& script,
                                         const std::vector<std::string>& args);

  PythonPeer(PythonPeer&& other) noexcept;
  PythonPeer& operator=(PythonPeer&&) = delete;
  PythonPeer(const PythonPeer&) = delete;
  ~PythonPeer();

  bool write_line(std::string_view line);
  // One line without its newline; nothing at end of output or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Closes the peer's input and waits (bounded) for its exit status; -1 when
  // it was killed or did not end in time.
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  PythonPeer(pid_t pid, int to_child, int from_child) : pid_(pid), to_(to_child), from_(from_child) {}

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// Runs `python script args...` to the end; its whole output, or nothing when
// it fails or exits non-zero.
std::optional<std::string> run_python(const std::string& python, const std::string& script,
                                      const std::vector<std::string>& args);

// Runs `argv` (argv[0] a path) to the end with its input and output on
// /dev/null; whether it exited 0.
bool run_quietly(const std::vector<std::string>& argv);

}  // namespace transport::testing
