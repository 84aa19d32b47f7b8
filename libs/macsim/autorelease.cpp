// Autorelease pools: a stack of them on each thread.

#include <utility>
#include <vector>

#include "macsim/detail/classes.hpp"
#include "macsim/detail/hid.hpp"
#include "macsim/detail/world.hpp"

namespace macsim::detail {
namespace {

struct Pool {
  objc_object* pool;
  std::vector<objc_object*> objects;
};

// The calling thread's pools, innermost last.
thread_local std::vector<Pool> t_pools;

id pool_init(id self, SEL) {
  t_pools.push_back(Pool{self, {}});
  return self;
}

// Pops this pool and every pool pushed above it, then releases what they
// held; an object released now that autoreleases goes to the pool below.
void pool_drain(id self, SEL) {
  std::size_t at = t_pools.size();
  while (at > 0 && t_pools[at - 1].pool != self) --at;
  if (at == 0) {
    trace("event", "draining a pool that is not in place");
    return;
  }
  std::vector<Pool> popped(std::make_move_iterator(t_pools.begin() + static_cast<std::ptrdiff_t>(at - 1)),
                           std::make_move_iterator(t_pools.end()));
  t_pools.resize(at - 1);
  for (auto it = popped.rbegin(); it != popped.rend(); ++it) {
    for (objc_object* o : it->objects) release(o);
    release(it->pool);
  }
}

id object_autorelease(id self, SEL) { return autorelease(self); }

}  // namespace

objc_object* autorelease(objc_object* object) {
  if (!object) return object;
  if (t_pools.empty()) {
    trace("event", "autorelease with no pool in place", {{"class", object->isa->name}});
    return object;
  }
  t_pools.back().objects.push_back(object);
  return object;
}

void define_autorelease_classes() {
  objc_class* pool = define_class("NSAutoreleasePool", "NSObject", [](objc_class* c) { return new objc_object(c); });
  add_method(pool, "init", imp(&pool_init), "@@:");
  add_method(pool, "drain", imp(&pool_drain), "v@:");
  add_method(pool, "release", imp(&pool_drain), "v@:");
  add_method(pool->superclass, "autorelease", imp(&object_autorelease), "@@:");
}

}  // namespace macsim::detail
