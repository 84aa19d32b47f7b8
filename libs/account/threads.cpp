#include "account/threads.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "base/thread.hpp"

namespace account::threads {

bool start_detached(std::string_view name, std::function<void()> body) {
  try {
    base::start_named(std::string(name), std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace account::threads
