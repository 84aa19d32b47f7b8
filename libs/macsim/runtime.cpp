// The class registry and the message send.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "macsim/detail/classes.hpp"
#include "macsim/detail/encoding.hpp"
#include "macsim/detail/object.hpp"
#include "macsim/objc.hpp"

#if !defined(__x86_64__)
#error "the stand-in's message send is written for x86-64"
#endif

namespace macsim::detail {
namespace {

struct Registry {
  std::shared_mutex lock;
  std::unordered_map<std::string, objc_class*> classes;                       // guarded by lock
  std::unordered_map<std::string, std::unique_ptr<objc_selector>> selectors;  // guarded by lock
  std::uint64_t next_type_id = 1;                                             // guarded by lock
};

Registry& registry() {
  static Registry* r = new Registry;  // lives as long as the process: objects outlive statics
  return *r;
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "macsim: %s\n", message.c_str());
  std::abort();
}

objc_class* find_class_locked(Registry& r, std::string_view name) {
  auto it = r.classes.find(std::string(name));
  return it == r.classes.end() ? nullptr : it->second;
}

objc_class* make_class_pair(Registry& r, objc_class* superclass, std::string_view name) {
  objc_class* root_meta = nullptr;
  if (objc_class* root = find_class_locked(r, "NSObject")) root_meta = root->isa;
  auto* meta = new objc_class(root_meta, std::string(name), superclass ? superclass->isa : nullptr, true);
  auto* cls = new objc_class(meta, std::string(name), superclass, false);
  if (!root_meta) {
    // The root class: its metaclass is its own metaclass's class, and class
    // methods fall back to the root's instance methods.
    meta->isa = meta;
    meta->superclass = cls;
  }
  cls->type_id = r.next_type_id++;
  meta->type_id = cls->type_id;
  return cls;
}

objc_method* find_method_locked(objc_class* cls, SEL sel) {
  for (objc_class* c = cls; c; c = c->superclass) {
    auto it = c->methods.find(sel);
    if (it != c->methods.end() && !it->second->hidden.load()) return it->second.get();
  }
  return nullptr;
}

void add_method_locked(objc_class* cls, SEL sel, IMP imp, std::string_view types) {
  auto m = std::make_unique<objc_method>();
  m->name = sel;
  m->imp = imp;
  m->types = std::string(types);
  m->original_types = m->types;
  cls->methods[sel] = std::move(m);
}

// ---- NSObject ----

id object_alloc(id self, SEL) {
  auto* cls = static_cast<objc_class*>(self);
  for (objc_class* c = cls; c; c = c->superclass) {
    if (c->make) return c->make(cls);
  }
  fail("+[" + cls->name + " alloc]: the class cannot make instances");
}
id object_init(id self, SEL) { return self; }
id object_new(id self, SEL) {
  id made = object_alloc(self, nullptr);
  return send<id>(made, "init");
}
id object_retain(id self, SEL) { return retain(self); }
void object_release(id self, SEL) { release(self); }
std::uint64_t object_retain_count(id self, SEL) { return static_cast<std::uint64_t>(self->refs.load()); }
id object_class(id self, SEL) { return self->isa; }
id class_class(id self, SEL) { return self; }
BOOL object_responds(id self, SEL, SEL sel) { return class_respondsToSelector(self->isa, sel); }
BOOL object_is_kind(id self, SEL, Class cls) { return is_kind_of(self, cls) ? YES : NO; }
void object_dealloc(id self, SEL) { delete self; }

std::once_flag classes_once;

}  // namespace

void ensure_classes() {
  std::call_once(classes_once, [] {
    Registry& r = registry();
    {
      std::unique_lock lock(r.lock);
      objc_class* root = make_class_pair(r, nullptr, "NSObject");
      root->make = [](objc_class* c) { return new objc_object(c); };
      auto sel = [&](const char* n) {
        auto& s = r.selectors[n];
        if (!s) s = std::make_unique<objc_selector>(objc_selector{n});
        return static_cast<SEL>(s.get());
      };
      add_method_locked(root->isa, sel("alloc"), imp(&object_alloc), "@@:");
      add_method_locked(root->isa, sel("new"), imp(&object_new), "@@:");
      add_method_locked(root->isa, sel("class"), imp(&class_class), "#@:");
      add_method_locked(root, sel("init"), imp(&object_init), "@@:");
      add_method_locked(root, sel("retain"), imp(&object_retain), "@@:");
      add_method_locked(root, sel("release"), imp(&object_release), "v@:");
      add_method_locked(root, sel("retainCount"), imp(&object_retain_count), "Q@:");
      add_method_locked(root, sel("class"), imp(&object_class), "#@:");
      add_method_locked(root, sel("respondsToSelector:"), imp(&object_responds), "c@::");
      add_method_locked(root, sel("isKindOfClass:"), imp(&object_is_kind), "c@:#");
      add_method_locked(root, sel("dealloc"), imp(&object_dealloc), "v@:");
      root->registered = true;
      root->isa->registered = true;
      r.classes.emplace("NSObject", root);
    }
    define_foundation_classes();
    define_dispatch_classes();
    define_window_server_classes();
    define_screen_capture_classes();
    define_virtual_display_classes();
    define_core_video_classes();
    define_core_media_classes();
    define_screen_stream_classes();
    define_video_toolbox_classes();
    define_hid_classes();
    define_security_classes();
    define_locale_classes();
  });
}

objc_class* known_class(std::string_view name) {
  ensure_classes();
  Registry& r = registry();
  std::shared_lock lock(r.lock);
  objc_class* c = find_class_locked(r, name);
  if (!c) fail("the stand-in has no class " + std::string(name));
  return c;
}

objc_class* find_class(std::string_view name) {
  ensure_classes();
  Registry& r = registry();
  std::shared_lock lock(r.lock);
  return find_class_locked(r, name);
}

objc_class* define_class(std::string_view name, std::string_view superclass,
                         std::function<objc_object*(objc_class*)> make) {
  Registry& r = registry();
  std::unique_lock lock(r.lock);
  objc_class* super = find_class_locked(r, superclass);
  if (!super) fail("define_class: no superclass " + std::string(superclass));
  if (find_class_locked(r, name)) fail("define_class: " + std::string(name) + " exists");
  objc_class* cls = make_class_pair(r, super, name);
  cls->make = std::move(make);
  cls->registered = true;
  cls->isa->registered = true;
  r.classes.emplace(std::string(name), cls);
  return cls;
}

void add_method(objc_class* cls, std::string_view selector, IMP imp, std::string_view types) {
  SEL sel = sel_registerName(std::string(selector).c_str());
  std::unique_lock lock(registry().lock);
  add_method_locked(cls, sel, imp, types);
}

void add_class_method(objc_class* cls, std::string_view selector, IMP imp, std::string_view types) {
  add_method(cls->isa, selector, imp, types);
}

objc_method* own_method(objc_class* cls, std::string_view selector) {
  SEL sel = sel_registerName(std::string(selector).c_str());
  std::shared_lock lock(registry().lock);
  auto it = cls->methods.find(sel);
  return it == cls->methods.end() ? nullptr : it->second.get();
}

void set_method_types(objc_method* m, std::string types) {
  std::unique_lock lock(registry().lock);
  m->types = std::move(types);
}

bool is_kind_of(const objc_object* object, const objc_class* cls) {
  for (const objc_class* c = object->isa; c; c = c->superclass) {
    if (c == cls) return true;
  }
  return false;
}

objc_object* retain(objc_object* object) {
  if (!object) fail("retain of NULL");
  if (!object->immortal) object->refs.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void release(objc_object* object) {
  if (!object) fail("release of NULL");
  if (object->immortal) return;
  if (object->isa->main_thread_only.load() && !on_main_thread())
    note_violation("release", object->isa, nullptr);
  const std::int64_t left = object->refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left < 0) fail("-[" + object->isa->name + " release]: released once too often");
  if (left == 0) {
    // Straight to the implementation: the release itself was checked above.
    static const SEL dealloc = sel_registerName("dealloc");
    IMP imp;
    {
      std::shared_lock lock(registry().lock);
      imp = find_method_locked(object->isa, dealloc)->imp;
    }
    reinterpret_cast<void (*)(id, SEL)>(imp)(object, dealloc);
  }
}

std::unordered_map<std::string, std::int64_t> live_counts() {
  std::unordered_map<std::string, std::int64_t> out;
  Registry& r = registry();
  std::shared_lock lock(r.lock);
  for (const auto& [name, cls] : r.classes) {
    if (std::int64_t n = cls->live.load()) out[name] = n;
  }
  return out;
}

}  // namespace macsim::detail

using namespace macsim::detail;

objc_object::objc_object(objc_class* cls) : isa(cls) {
  if (cls) {
    counted = true;
    cls->live.fetch_add(1, std::memory_order_relaxed);
  }
}

objc_object::~objc_object() {
  if (counted) isa->live.fetch_sub(1, std::memory_order_relaxed);
}

objc_class::objc_class(objc_class* meta, std::string n, objc_class* super, bool meta_class)
    : objc_object(nullptr), name(std::move(n)), superclass(super), is_meta(meta_class) {
  isa = meta;
  immortal = true;
}

extern "C" {

IMP macsim_objc_lookup(id self, SEL sel);
void macsim_objc_nil(void);

// Finds the method for objc_msgSend, or stops the program as an unanswered
// message does on a Mac.
IMP macsim_objc_lookup(id self, SEL sel) {
  if (!self) return &macsim_objc_nil;
  objc_class* cls = self->isa;
  if (cls->main_thread_only.load() && !on_main_thread()) {
    note_violation("message", cls, sel->name.c_str());
  }
  {
    std::shared_lock lock(registry().lock);
    if (objc_method* m = find_method_locked(cls, sel)) return m->imp;
  }
  const bool to_class = cls->is_meta;
  fail(std::string(to_class ? "+[" : "-[") + cls->name + " " + sel->name +
       "]: unrecognized selector sent to " + (to_class ? "class" : "instance"));
}

}  // extern "C"

// Saves the argument registers, asks the registry for the implementation and
// jumps to it with the arguments as they came, so any signature passes
// through. 7 general registers and 8 vector registers: 184 bytes keep the
// stack 16-byte aligned for the call.
asm(R"(
  .pushsection .text
  .globl objc_msgSend
  .type objc_msgSend, @function
  .p2align 4
objc_msgSend:
  .cfi_startproc
  endbr64
  subq $184, %rsp
  .cfi_adjust_cfa_offset 184
  movq %rdi, 0(%rsp)
  movq %rsi, 8(%rsp)
  movq %rdx, 16(%rsp)
  movq %rcx, 24(%rsp)
  movq %r8, 32(%rsp)
  movq %r9, 40(%rsp)
  movq %rax, 48(%rsp)
  movdqu %xmm0, 56(%rsp)
  movdqu %xmm1, 72(%rsp)
  movdqu %xmm2, 88(%rsp)
  movdqu %xmm3, 104(%rsp)
  movdqu %xmm4, 120(%rsp)
  movdqu %xmm5, 136(%rsp)
  movdqu %xmm6, 152(%rsp)
  movdqu %xmm7, 168(%rsp)
  call macsim_objc_lookup@PLT
  movq %rax, %r11
  movq 0(%rsp), %rdi
  movq 8(%rsp), %rsi
  movq 16(%rsp), %rdx
  movq 24(%rsp), %rcx
  movq 32(%rsp), %r8
  movq 40(%rsp), %r9
  movq 48(%rsp), %rax
  movdqu 56(%rsp), %xmm0
  movdqu 72(%rsp), %xmm1
  movdqu 88(%rsp), %xmm2
  movdqu 104(%rsp), %xmm3
  movdqu 120(%rsp), %xmm4
  movdqu 136(%rsp), %xmm5
  movdqu 152(%rsp), %xmm6
  movdqu 168(%rsp), %xmm7
  addq $184, %rsp
  .cfi_adjust_cfa_offset -184
  jmp *%r11
  .cfi_endproc
  .size objc_msgSend, .-objc_msgSend

  .globl macsim_objc_nil
  .type macsim_objc_nil, @function
  .p2align 4
macsim_objc_nil:
  .cfi_startproc
  endbr64
  xorl %eax, %eax
  xorl %edx, %edx
  pxor %xmm0, %xmm0
  pxor %xmm1, %xmm1
  ret
  .cfi_endproc
  .size macsim_objc_nil, .-macsim_objc_nil
  .popsection
)");

extern "C" {

Class objc_getClass(const char* name) {
  if (!name) return nullptr;
  ensure_classes();
  Registry& r = registry();
  std::shared_lock lock(r.lock);
  objc_class* c = find_class_locked(r, name);
  if (!c || !c->registered || c->hidden.load()) return nullptr;
  return c;
}

Class object_getClass(id object) { return object ? object->isa : nullptr; }
const char* class_getName(Class cls) { return cls ? cls->name.c_str() : "nil"; }
const char* object_getClassName(id object) { return object ? object->isa->name.c_str() : "nil"; }
Class class_getSuperclass(Class cls) { return cls ? cls->superclass : nullptr; }

BOOL class_respondsToSelector(Class cls, SEL sel) {
  if (!cls || !sel) return NO;
  std::shared_lock lock(registry().lock);
  return find_method_locked(cls, sel) ? YES : NO;
}

SEL sel_registerName(const char* name) {
  Registry& r = registry();
  {
    std::shared_lock lock(r.lock);
    auto it = r.selectors.find(name);
    if (it != r.selectors.end()) return it->second.get();
  }
  std::unique_lock lock(r.lock);
  auto& s = r.selectors[name];
  if (!s) s = std::make_unique<objc_selector>(objc_selector{name});
  return s.get();
}

SEL sel_getUid(const char* name) { return sel_registerName(name); }
const char* sel_getName(SEL sel) { return sel ? sel->name.c_str() : "<null selector>"; }

Method class_getInstanceMethod(Class cls, SEL sel) {
  if (!cls || !sel) return nullptr;
  std::shared_lock lock(registry().lock);
  return find_method_locked(cls, sel);
}

Method class_getClassMethod(Class cls, SEL sel) {
  if (!cls) return nullptr;
  return class_getInstanceMethod(cls->is_meta ? cls : cls->isa, sel);
}

SEL method_getName(Method m) { return m ? m->name : nullptr; }
IMP method_getImplementation(Method m) { return m ? m->imp : nullptr; }

const char* method_getTypeEncoding(Method m) {
  if (!m) return nullptr;
  // Stable while the method lives; a control that changes it does so before
  // anyone reads, between tests.
  std::shared_lock lock(registry().lock);
  return m->types.c_str();
}

}  // extern "C"

namespace {
std::vector<std::string> encodings_of(Method m) {
  std::shared_lock lock(registry().lock);
  return split_encodings(m->types);
}
char* copy_text(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (!out) std::abort();
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}
void copy_into(const std::string& s, char* dst, std::size_t dst_len) {
  if (!dst || dst_len == 0) return;
  const std::size_t n = std::min(s.size(), dst_len - 1);
  std::memcpy(dst, s.data(), n);
  dst[n] = '\0';
}
}  // namespace

extern "C" {

unsigned int method_getNumberOfArguments(Method m) {
  if (!m) return 0;
  const auto e = encodings_of(m);
  return e.empty() ? 0 : static_cast<unsigned int>(e.size() - 1);
}

char* method_copyArgumentType(Method m, unsigned int index) {
  if (!m) return nullptr;
  const auto e = encodings_of(m);
  if (static_cast<std::size_t>(index) + 1 >= e.size()) return nullptr;
  return copy_text(e[index + 1]);
}

char* method_copyReturnType(Method m) {
  if (!m) return nullptr;
  const auto e = encodings_of(m);
  return copy_text(e.empty() ? std::string() : e[0]);
}

void method_getArgumentType(Method m, unsigned int index, char* dst, std::size_t dst_len) {
  std::string s;
  if (m) {
    const auto e = encodings_of(m);
    if (static_cast<std::size_t>(index) + 1 < e.size()) s = e[index + 1];
  }
  copy_into(s, dst, dst_len);
}

void method_getReturnType(Method m, char* dst, std::size_t dst_len) {
  std::string s;
  if (m) {
    const auto e = encodings_of(m);
    if (!e.empty()) s = e[0];
  }
  copy_into(s, dst, dst_len);
}

Class objc_allocateClassPair(Class superclass, const char* name, std::size_t extra_bytes) {
  if (!name || extra_bytes != 0) return nullptr;  // indexed ivars are not kept here
  ensure_classes();
  Registry& r = registry();
  std::unique_lock lock(r.lock);
  if (find_class_locked(r, name)) return nullptr;
  objc_class* cls = make_class_pair(r, superclass, name);
  r.classes.emplace(name, cls);
  return cls;
}

void objc_registerClassPair(Class cls) {
  if (!cls) return;
  std::unique_lock lock(registry().lock);
  cls->registered = true;
  cls->isa->registered = true;
}

BOOL class_addMethod(Class cls, SEL name, IMP imp, const char* types) {
  if (!cls || !name || !imp || !types) return NO;
  std::unique_lock lock(registry().lock);
  if (cls->methods.count(name)) return NO;
  add_method_locked(cls, name, imp, types);
  return YES;
}

id objc_retain(id object) { return object ? retain(object) : nullptr; }
void objc_release(id object) {
  if (object) release(object);
}

}  // extern "C"
