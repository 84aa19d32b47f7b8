#pragma once
// The platform layer's standard-error lines ("host: ...", "session 7: ...").
// Every line of the layer goes through `write`, which hands it to one
// process-wide sink: standard error unless a test put another in its place
// (capturing file descriptor 2 would race with the layer's threads).
//
// Any thread may write at any time. A sink is called without a lock held and
// may be called from several threads at once; the default one writes each
// line with its newline in a single write(2), so lines never interleave.

#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <utility>

namespace macos_host::lines {

// Takes one line, without its newline.
using Sink = std::function<void(std::string_view line)>;

void write(std::string_view line);

template <class... Args>
void writef(fmt::format_string<Args...> format, Args&&... args) {
  write(fmt::format(format, std::forward<Args>(args)...));
}

// Puts `sink` in place (an empty one restores standard error) and gives back
// the sink it replaced. A line already being written finishes on the old one.
Sink set_sink(Sink sink);

// The default sink: the line and a newline to file descriptor 2.
void write_to_stderr(std::string_view line);

// A sink in place for this object's lifetime; the earlier one comes back
// when it is dropped. Scopes are meant to nest, not to overlap.
class ScopedSink {
 public:
  explicit ScopedSink(Sink sink) : previous_(set_sink(std::move(sink))) {}
  ~ScopedSink() { set_sink(std::move(previous_)); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  Sink previous_;
};

}  // namespace macos_host::lines
