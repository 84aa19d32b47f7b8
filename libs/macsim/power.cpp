// IOKit power assertions.

#include "macsim/detail/foundation.hpp"
#include "macsim/detail/world.hpp"
#include "macsim/iokit.hpp"

using namespace macsim::detail;

namespace {

std::string text_or_empty(CFStringRef s) { return s ? text_of(s, "IOPMAssertion") : std::string(); }

IOReturn add_locked(World& w, std::string type, std::string name, IOPMAssertionLevel level, IOPMAssertionID* out) {
  const IOPMAssertionID id = w.next_assertion_id++;
  w.assertions.push_back(macsim::PowerAssertion{id, std::move(type), std::move(name), level});
  *out = id;
  return kIOReturnSuccess;
}

}  // namespace

extern "C" {

IOReturn IOPMAssertionCreateWithName(CFStringRef type, IOPMAssertionLevel level, CFStringRef name,
                                     IOPMAssertionID* assertion) {
  if (!type || !name || !assertion) return kIOReturnBadArgument;
  const std::string type_text = text_or_empty(type);
  const std::string name_text = text_or_empty(name);
  World& w = world();
  IOReturn r;
  {
    std::lock_guard lock(w.lock);
    if (w.control.assertion_error) {
      r = *w.control.assertion_error;
    } else {
      r = add_locked(w, type_text, name_text, level, assertion);
      ++w.power.created;
    }
  }
  trace("call", "IOPMAssertionCreateWithName",
        {{"type", type_text}, {"name", name_text}, {"level", level}, {"result", r},
         {"id", r == kIOReturnSuccess ? *assertion : 0}});
  return r;
}

IOReturn IOPMAssertionRelease(IOPMAssertionID assertion) {
  World& w = world();
  IOReturn r = kIOReturnNotFound;
  {
    std::lock_guard lock(w.lock);
    for (auto it = w.assertions.begin(); it != w.assertions.end(); ++it) {
      if (it->id != assertion) continue;
      w.assertions.erase(it);
      ++w.power.released;
      r = kIOReturnSuccess;
      break;
    }
  }
  trace("call", "IOPMAssertionRelease", {{"id", assertion}, {"result", r}});
  return r;
}

IOReturn IOPMAssertionDeclareUserActivity(CFStringRef name, IOPMUserActiveType type, IOPMAssertionID* assertion) {
  if (!name || !assertion || type > kIOPMUserActiveRemote) return kIOReturnBadArgument;
  const std::string name_text = text_or_empty(name);
  World& w = world();
  IOReturn r;
  {
    Leftovers out;
    std::lock_guard lock(w.lock);
    if (w.control.user_activity_error) {
      r = *w.control.user_activity_error;
    } else {
      r = add_locked(w, "UserIsActive", name_text, kIOPMAssertionLevelOn, assertion);
      ++w.power.user_activity;
      wake_locked(w, out);
    }
  }
  trace("call", "IOPMAssertionDeclareUserActivity",
        {{"name", name_text}, {"type", type}, {"result", r}, {"id", r == kIOReturnSuccess ? *assertion : 0}});
  return r;
}

}  // extern "C"
