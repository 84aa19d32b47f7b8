/*
 * Gives input modes their names and reads the shared mode back from its stored number, with
 * unknown values counting as off.
 */
#include "host_core/input.hpp"

namespace host_core::input {

std::string_view to_string(InputMode mode) {
  switch (mode) {
    case InputMode::On: return "on";
    case InputMode::Off: return "off";
    case InputMode::Log: return "log";
  }
  return "off";
}

InputMode InputPolicy::mode() const {
  switch (mode_.load(std::memory_order_relaxed)) {
    case 0: return InputMode::On;
    case 2: return InputMode::Log;
    default: return InputMode::Off;
  }
}

}  // namespace host_core::input
