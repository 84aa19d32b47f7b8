#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "macsim/detail/clock.hpp"
#include "macsim/mach_time.hpp"

namespace macsim::detail {
namespace {

using Steady = std::chrono::steady_clock;

struct SimClock {
  std::mutex lock;
  Steady::time_point real_anchor = Steady::now();  // guarded by lock
  double sim_anchor_ns = 1e9;                      // guarded by lock; a clock that never reads 0
  double scale = 1.0;                              // guarded by lock
};

SimClock& sim_clock() {
  static SimClock* c = new SimClock;
  return *c;
}

double now_locked(const SimClock& c) {
  const double real_ns = std::chrono::duration<double, std::nano>(Steady::now() - c.real_anchor).count();
  return c.sim_anchor_ns + real_ns * c.scale;
}

}  // namespace

std::uint64_t sim_now_ns() {
  SimClock& c = sim_clock();
  std::lock_guard lock(c.lock);
  return static_cast<std::uint64_t>(now_locked(c));
}

void set_time_scale(double scale) {
  SimClock& c = sim_clock();
  std::lock_guard lock(c.lock);
  c.sim_anchor_ns = now_locked(c);
  c.real_anchor = Steady::now();
  c.scale = scale;
}

std::chrono::nanoseconds real_slice(std::uint64_t sim_ns) {
  double scale;
  {
    SimClock& c = sim_clock();
    std::lock_guard lock(c.lock);
    scale = c.scale;
  }
  const double real = static_cast<double>(sim_ns) / scale;
  const double capped = std::min(real, 50e6);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(capped) + 1);
}

}  // namespace macsim::detail

extern "C" {

std::uint64_t mach_absolute_time(void) { return macsim::detail::sim_now_ns(); }

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  if (info) *info = {1, 1};
  return KERN_SUCCESS;
}

kern_return_t mach_wait_until(std::uint64_t deadline) {
  for (;;) {
    const std::uint64_t now = macsim::detail::sim_now_ns();
    if (now >= deadline) return KERN_SUCCESS;
    std::this_thread::sleep_for(macsim::detail::real_slice(deadline - now));
  }
}

}  // extern "C"
