#pragma once
// Grand Central Dispatch of the stand-in: serial queues, each with a thread of
// its own; the main queue, which runs only when the main thread pumps it
// (macsim::pump_main_queue, or an event loop watching macsim::main_queue_fd);
// semaphores; and dispatch_time on the stand-in's clock. A synchronous call to
// the main queue from another thread blocks until the main thread pumps, as it
// blocks on a Mac until the run loop turns; from the main thread itself, or
// to a queue from its own thread, it would deadlock and stops the program.
// Queues and semaphores are objects: dispatch_retain and dispatch_release
// count them, and they may be passed where an id is expected.

#include <cstdint>

extern "C" {

typedef struct macsim_dispatch_queue* dispatch_queue_t;
typedef struct macsim_dispatch_queue_attr* dispatch_queue_attr_t;
typedef struct macsim_dispatch_semaphore* dispatch_semaphore_t;
typedef void* dispatch_object_t;
typedef void (*dispatch_function_t)(void* context);
typedef std::uint64_t dispatch_time_t;

#define DISPATCH_QUEUE_SERIAL ((dispatch_queue_attr_t)0)
#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
#define NSEC_PER_SEC 1000000000ull
#define NSEC_PER_MSEC 1000000ull
#define NSEC_PER_USEC 1000ull

dispatch_queue_t dispatch_get_main_queue(void);
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
const char* dispatch_queue_get_label(dispatch_queue_t queue);

void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);

void dispatch_retain(dispatch_object_t object);
void dispatch_release(dispatch_object_t object);

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta_ns);
dispatch_semaphore_t dispatch_semaphore_create(long value);
// Non-zero when a thread was woken.
long dispatch_semaphore_signal(dispatch_semaphore_t semaphore);
// 0 once signalled, non-zero when the time-out passed first.
long dispatch_semaphore_wait(dispatch_semaphore_t semaphore, dispatch_time_t timeout);

}  // extern "C"
