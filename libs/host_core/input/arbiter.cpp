/*
 * Refuses a source only while a different one's last allowed use is younger than the hold; a
 * refusal changes nothing, so asking cannot extend it.
 */
#include "host_core/input/arbiter.hpp"

namespace host_core::input::arbiter {

bool PointerArbiter::allow(std::uintptr_t source, std::uint8_t phase, Clock::time_point now) {
  if (since_ && owner_ != source && now - *since_ < hold_) return false;
  if (phase == kRelease) {
    since_.reset();  // the owner stays
  } else {
    owner_ = source;
    since_ = now;
  }
  return true;
}

void PointerArbiter::let_go(std::uintptr_t source) {
  if (since_ && owner_ == source) since_.reset();
}

}  // namespace host_core::input::arbiter
