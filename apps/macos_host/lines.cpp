#include "macos_host/lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

namespace macos_host::lines {

namespace {

struct State {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink;  // guarded by mutex; none: standard error
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void write_to_stderr(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::string_view rest = whole;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write(std::string_view line) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(state().mutex);
    sink = state().sink;
  }
  if (sink) {
    (*sink)(line);
  } else {
    write_to_stderr(line);
  }
}

Sink set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::shared_ptr<const Sink> previous;
  {
    std::lock_guard lock(state().mutex);
    previous = std::exchange(state().sink, std::move(next));
  }
  return previous ? *previous : Sink{};
}

}  // namespace macos_host::lines
