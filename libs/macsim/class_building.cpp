// Instance variables and protocols for classes a program makes at run time.
// The registry keeps neither: they sit in a table of their own, looked up by
// class, so that a class without them costs nothing.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "macsim/detail/classes.hpp"
#include "macsim/detail/object.hpp"
#include "macsim/objc.hpp"

struct objc_ivar {
  std::string name;
  std::string types;
  std::size_t size = 0;
  std::ptrdiff_t offset = 0;  // from the object's address
};

struct objc_protocol {
  const char* name;
};

namespace macsim::detail {
namespace {

constexpr std::size_t kMaxAlignment = 16;

// An instance of a class with instance variables: the object, then the
// variables' bytes, zeroed, in one allocation.
struct IvarInstance : objc_object {
  struct Extra {
    std::size_t bytes;
  };
  static void* operator new(std::size_t size, Extra extra) {
    return ::operator new(size + extra.bytes, std::align_val_t{kMaxAlignment});
  }
  // Only if the constructor threw.
  static void operator delete(void* p, Extra) { ::operator delete(p, std::align_val_t{kMaxAlignment}); }
  static void operator delete(void* p) { ::operator delete(p, std::align_val_t{kMaxAlignment}); }

  IvarInstance(objc_class* c, std::size_t bytes);
};

constexpr std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }
constexpr std::size_t kStorageOffset = round_up(sizeof(IvarInstance), kMaxAlignment);

IvarInstance::IvarInstance(objc_class* c, std::size_t bytes) : objc_object(c) {
  std::memset(reinterpret_cast<std::byte*>(this) + kStorageOffset, 0, bytes);
}

struct ClassExtras {
  std::vector<std::unique_ptr<objc_ivar>> ivars;
  std::size_t ivar_bytes = 0;  // this class's and its superclasses'
  std::vector<Protocol*> protocols;
};

struct Table {
  std::mutex lock;
  std::unordered_map<const objc_class*, ClassExtras> classes;  // guarded by lock
};

Table& table() {
  static Table* t = new Table;  // objects outlive statics
  return *t;
}

objc_protocol g_protocols[] = {{"NSObject"}, {"SCStreamOutput"}, {"SCStreamDelegate"}};

std::size_t inherited_bytes_locked(Table& t, const objc_class* cls) {
  for (const objc_class* c = cls; c; c = c->superclass) {
    auto it = t.classes.find(c);
    if (it != t.classes.end() && !it->second.ivars.empty()) return it->second.ivar_bytes;
  }
  return 0;
}

objc_ivar* find_ivar_locked(Table& t, const objc_class* cls, std::string_view name) {
  for (const objc_class* c = cls; c; c = c->superclass) {
    auto it = t.classes.find(c);
    if (it == t.classes.end()) continue;
    for (const auto& v : it->second.ivars)
      if (v->name == name) return v.get();
  }
  return nullptr;
}

}  // namespace
}  // namespace macsim::detail

using namespace macsim::detail;

extern "C" {

BOOL class_addIvar(Class cls, const char* name, std::size_t size, std::uint8_t log2_alignment, const char* types) {
  if (!cls || !name || !types || size == 0 || cls->is_meta || cls->registered) return NO;
  const std::size_t alignment = std::size_t{1} << std::min<std::uint8_t>(log2_alignment, 4);
  Table& t = table();
  std::lock_guard lock(t.lock);
  if (find_ivar_locked(t, cls, name)) return NO;
  ClassExtras& extras = t.classes[cls];
  const std::size_t start = extras.ivars.empty() ? inherited_bytes_locked(t, cls->superclass) : extras.ivar_bytes;
  auto ivar = std::make_unique<objc_ivar>();
  ivar->name = name;
  ivar->types = types;
  ivar->size = size;
  const std::size_t at = round_up(start, alignment);
  ivar->offset = static_cast<std::ptrdiff_t>(kStorageOffset + at);
  extras.ivar_bytes = at + size;
  extras.ivars.push_back(std::move(ivar));
  // Unregistered, so nobody makes instances yet.
  cls->make = [](objc_class* c) -> objc_object* {
    std::size_t bytes;
    {
      Table& t = table();
      std::lock_guard lock(t.lock);
      bytes = inherited_bytes_locked(t, c);
    }
    return new (IvarInstance::Extra{bytes}) IvarInstance(c, bytes);
  };
  return YES;
}

Ivar class_getInstanceVariable(Class cls, const char* name) {
  if (!cls || !name) return nullptr;
  Table& t = table();
  std::lock_guard lock(t.lock);
  return find_ivar_locked(t, cls, name);
}

const char* ivar_getName(Ivar ivar) { return ivar ? ivar->name.c_str() : nullptr; }
const char* ivar_getTypeEncoding(Ivar ivar) { return ivar ? ivar->types.c_str() : nullptr; }
std::ptrdiff_t ivar_getOffset(Ivar ivar) { return ivar ? ivar->offset : 0; }

id object_getIvar(id object, Ivar ivar) {
  if (!object || !ivar) return nullptr;
  id value;
  std::memcpy(&value, reinterpret_cast<std::byte*>(object) + ivar->offset, sizeof value);
  return value;
}

void object_setIvar(id object, Ivar ivar, id value) {
  if (!object || !ivar) return;
  std::memcpy(reinterpret_cast<std::byte*>(object) + ivar->offset, &value, sizeof value);
}

Protocol* objc_getProtocol(const char* name) {
  if (!name) return nullptr;
  for (objc_protocol& p : g_protocols)
    if (std::strcmp(p.name, name) == 0) return &p;
  return nullptr;
}

const char* protocol_getName(Protocol* protocol) { return protocol ? protocol->name : nullptr; }

BOOL class_addProtocol(Class cls, Protocol* protocol) {
  if (!cls || !protocol || class_conformsToProtocol(cls, protocol)) return NO;
  Table& t = table();
  std::lock_guard lock(t.lock);
  t.classes[cls].protocols.push_back(protocol);
  return YES;
}

BOOL class_conformsToProtocol(Class cls, Protocol* protocol) {
  if (!cls || !protocol) return NO;
  if (protocol == objc_getProtocol("NSObject")) {
    // Every class under the root adopts the root's protocol.
    for (const objc_class* c = cls; c; c = c->superclass)
      if (!c->superclass && c->name == "NSObject") return YES;
  }
  Table& t = table();
  std::lock_guard lock(t.lock);
  for (const objc_class* c = cls; c; c = c->superclass) {
    auto it = t.classes.find(c);
    if (it == t.classes.end()) continue;
    if (std::find(it->second.protocols.begin(), it->second.protocols.end(), protocol) != it->second.protocols.end())
      return YES;
  }
  return NO;
}

}  // extern "C"
