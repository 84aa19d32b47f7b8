#include "desktop/testing/wakeups.hpp"

#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>

namespace desktop::testing {

namespace {

struct Task {
  std::string name;
  char state = '?';
  std::uint64_t switches = 0;
};

// Each thread's line of /proc/<pid>/task/<tid>/status that we read; threads
// that ended while they were read are left out.
template <class F>
void for_each_task(pid_t pid, F f) {
  namespace fs = std::filesystem;
  const fs::path tasks = pid == 0 ? fs::path("/proc/self/task") : fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tasks, ec)) {
    std::ifstream status(entry.path() / "status");
    Task task;
    bool seen = false;
    constexpr std::string_view kName = "Name:\t", kState = "State:\t", kSwitches = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(kName)) task.name = line.substr(kName.size());
      if (line.starts_with(kState) && line.size() > kState.size()) task.state = line[kState.size()];
      if (line.starts_with(kSwitches)) {
        task.switches = std::stoull(line.substr(kSwitches.size()));
        seen = true;
      }
    }
    if (seen) f(task);
  }
}

}  // namespace

Wakeups wakeups(pid_t pid) {
  Wakeups out;
  for_each_task(pid, [&](const Task& task) {
    out.total += task.switches;
    out.by_thread[task.name] += task.switches;
  });
  return out;
}

bool asleep(const std::string& name, std::size_t count, pid_t pid) {
  std::size_t sleeping = 0, named = 0;
  for_each_task(pid, [&](const Task& task) {
    if (task.name != name) return;
    ++named;
    if (task.state == 'S') ++sleeping;
  });
  return named == count && sleeping == count;
}

Wakeups wakeups_between(const Wakeups& earlier, const Wakeups& later) {
  // Added up by name, so that a thread (or process) that ended meanwhile
  // takes nothing from the others.
  Wakeups out;
  for (const auto& [name, count] : later.by_thread) {
    const auto before = earlier.by_thread.find(name);
    const std::uint64_t was = before == earlier.by_thread.end() ? 0 : before->second;
    if (count <= was) continue;
    out.by_thread[name] = count - was;
    out.total += count - was;
  }
  return out;
}

std::string describe(const Wakeups& woken) {
  std::string out;
  for (const auto& [name, count] : woken.by_thread) {
    if (!out.empty()) out += ", ";
    out += name + " " + std::to_string(count);
  }
  return out;
}

Wakeups woken_while_asleep(const std::string& name, std::size_t count, std::chrono::milliseconds span) {
  while (!asleep(name, count)) std::this_thread::yield();
  const Wakeups before = wakeups();
  std::this_thread::sleep_for(span);
  return wakeups_between(before, wakeups());
}

}  // namespace desktop::testing
