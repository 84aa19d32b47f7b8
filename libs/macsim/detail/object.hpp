#pragma once
// What an object of the stand-in is inside: a C++ object whose first base is
// objc_object, so one pointer serves as id, as a CoreFoundation reference
// (the types are bridged toll-free, as on a Mac) and as the C++ object.
// Every class keeps a count of its live instances for the fixtures.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "macsim/objc.hpp"

struct objc_selector {
  std::string name;
};

struct objc_method {
  SEL name = nullptr;
  IMP imp = nullptr;
  std::string types;           // guarded by the registry lock (a control may change it)
  std::string original_types;  // as registered
  std::atomic<bool> hidden{false};
};

struct objc_object {
  // Counts the instance in cls's live count; class objects pass none.
  explicit objc_object(objc_class* cls);
  objc_object(const objc_object&) = delete;
  objc_object& operator=(const objc_object&) = delete;
  virtual ~objc_object();

  objc_class* isa;
  std::atomic<std::int64_t> refs{1};
  bool immortal = false;  // class objects, constant strings, the booleans, the main queue
  bool counted = false;
};

struct objc_class : objc_object {
  objc_class(objc_class* meta, std::string name, objc_class* superclass, bool is_meta);

  std::string name;
  objc_class* superclass;
  bool is_meta;
  bool registered = false;
  std::atomic<bool> hidden{false};           // objc_getClass answers nil (a control)
  std::atomic<bool> main_thread_only{false};  // a message off the main thread is a violation
  std::atomic<std::int64_t> live{0};
  std::uint64_t type_id = 0;
  // Makes an uninitialised instance for +alloc; inherited when unset.
  std::function<objc_object*(objc_class*)> make;
  std::unordered_map<SEL, std::unique_ptr<objc_method>> methods;  // guarded by the registry lock
};

namespace macsim::detail {

// Looks a class up by name whether or not a control hides it; aborts when it
// does not exist (a class of the stand-in's own, so a bug).
objc_class* known_class(std::string_view name);

// Looks a class up by name whether or not a control hides it; null when none.
objc_class* find_class(std::string_view name);

// Defines a class of the stand-in (registered) under `superclass`.
objc_class* define_class(std::string_view name, std::string_view superclass,
                         std::function<objc_object*(objc_class*)> make = {});
void add_method(objc_class* cls, std::string_view selector, IMP imp, std::string_view types);
void add_class_method(objc_class* cls, std::string_view selector, IMP imp, std::string_view types);

template <class F>
IMP imp(F* f) {
  return reinterpret_cast<IMP>(f);
}

// The method a control looks at, whether hidden or not; null when absent.
objc_method* own_method(objc_class* cls, std::string_view selector);
void set_method_types(objc_method* m, std::string types);

bool is_kind_of(const objc_object* object, const objc_class* cls);

// Reference counting shared by objc_retain, CFRetain and -retain.
objc_object* retain(objc_object* object);
void release(objc_object* object);

template <class T>
T* as(const void* ref) {
  return static_cast<T*>(static_cast<objc_object*>(const_cast<void*>(ref)));
}
inline objc_object* object(const void* ref) {
  return static_cast<objc_object*>(const_cast<void*>(ref));
}
template <class R>
R ref(const objc_object* o) {
  return reinterpret_cast<R>(const_cast<objc_object*>(o));
}

// Messages from inside the stand-in (to a glue-defined observer, say).
template <class R, class... A>
R send(objc_object* receiver, const char* selector, A... args) {
  using Fn = R (*)(id, SEL, A...);
  return reinterpret_cast<Fn>(&objc_msgSend)(receiver, sel_registerName(selector), args...);
}

// Every live instance of every class, by class name (only those above zero).
std::unordered_map<std::string, std::int64_t> live_counts();

bool on_main_thread();

}  // namespace macsim::detail
