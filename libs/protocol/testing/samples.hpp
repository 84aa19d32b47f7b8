#pragma once
// Known-good protocol values for tests, fuzz seeds and benchmarks.

#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "protocol/control.hpp"
#include "protocol/video.hpp"

namespace protocol::testing {

// Bytes from hex digits; spaces and '|' may separate fields. Stops the
// program on any other text: that is a fault of the test itself.
base::Bytes hex(std::string_view text);

// One valid message of each tag, in tag order (tag 1 first).
std::vector<control::ControlMessage> sample_messages();

// One valid datagram of each kind, in kind order. Payloads point into
// storage that lives as long as the program.
std::vector<video::Datagram> sample_datagrams();

}  // namespace protocol::testing
