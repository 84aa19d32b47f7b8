#pragma once
// The log sink every component takes: one line of text, without a newline.
// A sink never throws and never blocks for long.

#include <functional>
#include <string_view>

namespace base {

using LogSink = std::function<void(std::string_view line)>;

// A sink that drops everything, for callers that want no log.
inline LogSink discard_log() {
  return [](std::string_view) {};
}

}  // namespace base
