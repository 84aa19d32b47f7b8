#pragma once
// The Mac's monotonic clock, as the stand-in keeps it. Ticks are nanoseconds
// of the stand-in's clock, which runs at the speed of the steady clock times
// the control's time_scale: a program that measures and sleeps with these
// calls (and with dispatch_time) waits seconds of its own time in a few
// milliseconds when a test speeds the clock up.

#include <cstdint>

extern "C" {

typedef int kern_return_t;
enum : kern_return_t { KERN_SUCCESS = 0 };

struct mach_timebase_info {
  std::uint32_t numer;
  std::uint32_t denom;
};
typedef struct mach_timebase_info mach_timebase_info_data_t;
typedef struct mach_timebase_info* mach_timebase_info_t;

std::uint64_t mach_absolute_time(void);
kern_return_t mach_timebase_info(mach_timebase_info_t info);
// Sleeps until mach_absolute_time() reaches the deadline.
kern_return_t mach_wait_until(std::uint64_t deadline);

}  // extern "C"
