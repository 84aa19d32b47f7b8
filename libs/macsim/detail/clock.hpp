#pragma once
// The stand-in's own time: nanoseconds that pass time_scale times as fast as
// the steady clock's. Every timed behaviour of the stand-in (a display coming
// online after 30 ms, a listing answered late) and every wait a program makes
// through mach_wait_until, dispatch_time or dispatch_semaphore_wait use it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace macsim::detail {

std::uint64_t sim_now_ns();
void set_time_scale(double scale);

// The steady-clock time in which `sim_ns` of the stand-in's time pass now,
// at most 50 ms so that a change of scale is seen soon.
std::chrono::nanoseconds real_slice(std::uint64_t sim_ns);

// Waits on `cv` until `ready()` or the stand-in's clock reaches `deadline`
// (UINT64_MAX: no deadline). Answers ready().
template <class Ready>
bool wait_until_sim(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    std::uint64_t deadline, Ready ready) {
  while (!ready()) {
    const std::uint64_t now = sim_now_ns();
    if (now >= deadline) return false;
    cv.wait_for(lock, real_slice(deadline - now));
  }
  return true;
}

}  // namespace macsim::detail
