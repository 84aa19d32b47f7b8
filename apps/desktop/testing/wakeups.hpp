#pragma once
// How often a process's threads went to sleep and were woken: the sum of
// "voluntary_ctxt_switches" over /proc/<pid>/task, per thread as well, so
// an idle program that keeps waking shows which of its threads does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>

namespace desktop::testing {

struct Wakeups {
  std::uint64_t total = 0;
  // By thread name ("comm"), the threads of one name added up.
  std::map<std::string, std::uint64_t> by_thread;
};

// Of the process `pid` (this one with 0); threads that ended meanwhile are
// not counted.
Wakeups wakeups(pid_t pid = 0);

// Whether `count` threads named `name` run in the process `pid` (this one
// with 0) and all of them sleep now.
bool asleep(const std::string& name, std::size_t count, pid_t pid = 0);

// What `later` woke up more than `earlier`, by thread name; names whose
// count did not grow are left out.
Wakeups wakeups_between(const Wakeups& earlier, const Wakeups& later);

// "name count, …" of the threads that woke, for a failure message.
std::string describe(const Wakeups& woken);

// What this process's threads woke up during `span`, measured once the
// `count` threads named `name` all sleep (waited for first).
Wakeups woken_while_asleep(const std::string& name, std::size_t count, std::chrono::milliseconds span);

}  // namespace desktop::testing
