#pragma once
// How the account service and the fake backend start their worker threads.
// Workers are detached: nobody joins them, and they may outlive the object
// that started them, so each holds what it needs itself.
//
// The starter is a value the caller may replace, so tests can watch every
// thread start and end, or make a start fail.

#include <functional>
#include <string>
#include <string_view>

namespace account::threads {

// Starts `body` on a new detached thread named `name`; false when no thread
// could be started (the body is then dropped without running).
using Starter = std::function<bool(std::string_view name, std::function<void()> body)>;

// The real starter: a std::thread, named with base::set_thread_name before
// the body runs, then detached. A start the system refuses
// (std::system_error) answers false.
bool start_detached(std::string_view name, std::function<void()> body);

}  // namespace account::threads
