// CoreFoundation and the Foundation classes bridged to it.

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/utf8.hpp"
#include "macsim/core_foundation.hpp"
#include "macsim/detail/classes.hpp"
#include "macsim/detail/foundation.hpp"

namespace macsim::detail {
namespace {

objc_class* g_string = nullptr;
objc_class* g_number = nullptr;
objc_class* g_boolean = nullptr;
objc_class* g_array = nullptr;
objc_class* g_dictionary = nullptr;
objc_class* g_data = nullptr;
objc_class* g_error = nullptr;

// Objects that exist before any class does; their class is set when the
// classes are made.
macsim::detail::BooleanObject g_true(nullptr, true);
macsim::detail::BooleanObject g_false(nullptr, false);
StaticString g_description_key("NSLocalizedDescription");

[[noreturn]] void fail(const char* who, const char* what) {
  std::fprintf(stderr, "macsim: %s: %s\n", who, what);
  std::abort();
}

template <class T>
T* checked(const void* ref, objc_class*& cls, const char* who) {
  if (!ref) fail(who, "NULL reference");
  ensure_classes();
  objc_object* o = object(ref);
  if (!is_kind_of(o, cls)) fail(who, "wrong type of object");
  return static_cast<T*>(o);
}

bool fits_type(const Number& n, CFNumberType type) {
  auto int_fits = [&](auto sample) {
    using T = decltype(sample);
    if (n.is_float) {
      return std::isfinite(n.real) && std::trunc(n.real) == n.real &&
             n.real >= static_cast<double>(std::numeric_limits<T>::min()) &&
             n.real <= static_cast<double>(std::numeric_limits<T>::max());
    }
    return n.integer >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
           n.integer <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
  };
  switch (type) {
    case kCFNumberSInt32Type:
      return int_fits(std::int32_t{});
    case kCFNumberFloat64Type:
      return true;
    default:
      return int_fits(std::int64_t{});
  }
}

template <class T>
void store_as(const Number& n, void* out) {
  T v;
  if constexpr (std::is_floating_point_v<T>) {
    v = n.is_float ? static_cast<T>(n.real) : static_cast<T>(n.integer);
  } else {
    v = n.is_float ? static_cast<T>(n.real) : static_cast<T>(n.integer);
  }
  std::memcpy(out, &v, sizeof v);
}

// ---- Objective-C methods ----
const char* string_utf8(id self, SEL) { return static_cast<String*>(self)->text.c_str(); }
std::uint64_t string_length(id self, SEL) {
  return static_cast<std::uint64_t>(CFStringGetLength(ref<CFStringRef>(self)));
}
BOOL string_equal(id self, SEL, id other) {
  return other && is_kind_of(other, g_string) &&
                 static_cast<String*>(self)->text == static_cast<String*>(other)->text
             ? YES
             : NO;
}
std::uint64_t array_count(id self, SEL) { return static_cast<Array*>(self)->items.size(); }
id array_at(id self, SEL, std::uint64_t i) {
  auto* a = static_cast<Array*>(self);
  if (i >= a->items.size()) fail("-[NSArray objectAtIndex:]", "index beyond bounds");
  return a->items[i];
}
std::uint64_t dictionary_count(id self, SEL) { return static_cast<Dictionary*>(self)->entries.size(); }
id dictionary_object(id self, SEL, id key) {
  return object(CFDictionaryGetValue(ref<CFDictionaryRef>(self), key));
}
long long number_long_long(id self, SEL) {
  std::int64_t v = 0;
  store_as<std::int64_t>(*static_cast<Number*>(self), &v);
  return v;
}
double number_double(id self, SEL) {
  double v = 0;
  store_as<double>(*static_cast<Number*>(self), &v);
  return v;
}
BOOL boolean_value(id self, SEL) { return static_cast<BooleanObject*>(self)->value ? YES : NO; }
id error_domain(id self, SEL) { return object(CFErrorGetDomain(ref<CFErrorRef>(self))); }
long error_code(id self, SEL) { return CFErrorGetCode(ref<CFErrorRef>(self)); }
id error_description(id self, SEL) {
  auto* e = static_cast<Error*>(self);
  if (!e->description_string) e->description_string = make_string(e->description);
  return e->description_string;
}

std::atomic<bool> g_direct_string_pointers{true};

}  // namespace

void set_direct_string_pointers(bool on) { g_direct_string_pointers.store(on); }

Array::~Array() {
  if (retains)
    for (objc_object* o : items) release(o);
}

Dictionary::~Dictionary() {
  for (auto& [k, v] : entries) {
    if (retains_keys) release(k);
    if (retains_values) release(v);
  }
}

Error::~Error() {
  if (domain_string) release(domain_string);
  if (description_string) release(description_string);
}

String* make_string(std::string_view text) {
  ensure_classes();
  return new String(g_string, std::string(text));
}

Error* make_error(std::string_view domain, std::int64_t code, std::string_view description) {
  ensure_classes();
  return new Error(g_error, std::string(domain), code, std::string(description));
}

Array* make_array(const std::vector<objc_object*>& items) {
  ensure_classes();
  auto* a = new Array(g_array);
  for (objc_object* o : items) a->items.push_back(retain(o));
  return a;
}

objc_class* string_class() { return g_string; }

const std::string& text_of(const void* string_ref, const char* who) {
  return checked<String>(string_ref, g_string, who)->text;
}

void define_foundation_classes() {
  g_string = define_class("NSString", "NSObject");
  add_method(g_string, "UTF8String", imp(&string_utf8), "r*@:");
  add_method(g_string, "length", imp(&string_length), "Q@:");
  add_method(g_string, "isEqualToString:", imp(&string_equal), "c@:@");
  g_number = define_class("NSNumber", "NSObject");
  add_method(g_number, "longLongValue", imp(&number_long_long), "q@:");
  add_method(g_number, "doubleValue", imp(&number_double), "d@:");
  g_boolean = define_class("NSBoolean", "NSObject");
  g_true.isa = g_boolean;
  g_false.isa = g_boolean;
  g_description_key.isa = g_string;
  add_method(g_boolean, "boolValue", imp(&boolean_value), "c@:");
  g_array = define_class("NSArray", "NSObject");
  add_method(g_array, "count", imp(&array_count), "Q@:");
  add_method(g_array, "objectAtIndex:", imp(&array_at), "@@:Q");
  g_dictionary = define_class("NSDictionary", "NSObject");
  add_method(g_dictionary, "count", imp(&dictionary_count), "Q@:");
  add_method(g_dictionary, "objectForKey:", imp(&dictionary_object), "@@:@");
  g_data = define_class("NSData", "NSObject");
  g_error = define_class("NSError", "NSObject");
  add_method(g_error, "domain", imp(&error_domain), "@@:");
  add_method(g_error, "code", imp(&error_code), "q@:");
  add_method(g_error, "localizedDescription", imp(&error_description), "@@:");
}

}  // namespace macsim::detail

using namespace macsim::detail;

namespace {

const void* retain_callback(CFAllocatorRef, const void* v) { return CFRetain(v); }
void release_callback(CFAllocatorRef, const void* v) { CFRelease(v); }
Boolean equal_callback(const void* a, const void* b) { return CFEqual(a, b); }
CFHashCode hash_callback(const void* v) { return CFHash(v); }

struct ConstantStrings {
  std::mutex lock;
  std::unordered_map<std::string, String*> strings;  // guarded by lock
};

bool valid_encoding(CFStringEncoding e) { return e == kCFStringEncodingUTF8 || e == 0x0600; }

bool ascii_only(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) > 0x7F) return false;
  return true;
}

}  // namespace

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;

const CFArrayCallBacks kCFTypeArrayCallBacks = {0, &retain_callback, &release_callback, nullptr,
                                                &equal_callback};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {
    0, &retain_callback, &release_callback, nullptr, &equal_callback, &hash_callback};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {
    0, &retain_callback, &release_callback, nullptr, &equal_callback};

CFTypeRef CFRetain(CFTypeRef o) {
  if (!o) fail("CFRetain", "NULL reference");
  return retain(object(o));
}

void CFRelease(CFTypeRef o) {
  if (!o) fail("CFRelease", "NULL reference");
  release(object(o));
}

CFIndex CFGetRetainCount(CFTypeRef o) {
  if (!o) fail("CFGetRetainCount", "NULL reference");
  return static_cast<CFIndex>(object(o)->refs.load());
}

CFTypeID CFGetTypeID(CFTypeRef o) {
  if (!o) fail("CFGetTypeID", "NULL reference");
  return object(o)->isa->type_id;
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (!a || !b) fail("CFEqual", "NULL reference");
  if (a == b) return 1;
  ensure_classes();
  objc_object* x = object(a);
  objc_object* y = object(b);
  if (is_kind_of(x, g_string) && is_kind_of(y, g_string))
    return static_cast<String*>(x)->text == static_cast<String*>(y)->text;
  if (is_kind_of(x, g_number) && is_kind_of(y, g_number)) {
    auto* m = static_cast<Number*>(x);
    auto* n = static_cast<Number*>(y);
    if (!m->is_float && !n->is_float) return m->integer == n->integer;
    const double p = m->is_float ? m->real : static_cast<double>(m->integer);
    const double q = n->is_float ? n->real : static_cast<double>(n->integer);
    return p == q;
  }
  if (is_kind_of(x, g_data) && is_kind_of(y, g_data))
    return static_cast<Data*>(x)->bytes == static_cast<Data*>(y)->bytes;
  return 0;
}

CFHashCode CFHash(CFTypeRef o) {
  if (!o) fail("CFHash", "NULL reference");
  ensure_classes();
  objc_object* x = object(o);
  if (is_kind_of(x, g_string)) return std::hash<std::string>{}(static_cast<String*>(x)->text);
  if (is_kind_of(x, g_number)) {
    auto* n = static_cast<Number*>(x);
    return std::hash<double>{}(n->is_float ? n->real : static_cast<double>(n->integer));
  }
  return std::hash<const void*>{}(o);
}

CFTypeID CFStringGetTypeID(void) {
  ensure_classes();
  return g_string->type_id;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
  if (!text || !valid_encoding(encoding)) return nullptr;
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text),
                                 static_cast<CFIndex>(std::strlen(text)), encoding, 0);
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean) {
  if ((!bytes && length) || length < 0 || !valid_encoding(encoding)) return nullptr;
  std::string_view s(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  if (!base::utf8::is_valid(s) || (encoding != kCFStringEncodingUTF8 && !ascii_only(s))) return nullptr;
  return ref<CFStringRef>(make_string(s));
}

CFIndex CFStringGetLength(CFStringRef s) {
  const std::string& t = text_of(s, "CFStringGetLength");
  CFIndex units = 0;
  base::utf8::Cursor cursor(t);
  while (auto cp = cursor.next()) units += cp->value >= 0x10000 ? 2 : 1;
  return units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding) { return length * 3; }

Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex size, CFStringEncoding encoding) {
  const std::string& t = text_of(s, "CFStringGetCString");
  if (!buffer || size <= 0 || !valid_encoding(encoding)) return 0;
  if (encoding != kCFStringEncodingUTF8 && !ascii_only(t)) return 0;
  if (static_cast<CFIndex>(t.size()) + 1 > size) return 0;
  std::memcpy(buffer, t.c_str(), t.size() + 1);
  return 1;
}

const char* CFStringGetCStringPtr(CFStringRef s, CFStringEncoding encoding) {
  const std::string& t = text_of(s, "CFStringGetCStringPtr");
  return encoding == kCFStringEncodingUTF8 && g_direct_string_pointers.load() ? t.c_str() : nullptr;
}

CFStringRef macsim_constant_string(const char* text) {
  static ConstantStrings* constants = new ConstantStrings;
  std::lock_guard lock(constants->lock);
  String*& s = constants->strings[text];
  if (!s) {
    s = make_string(text);
    s->immortal = true;
    s->counted = false;
    s->isa->live.fetch_sub(1);
  }
  return ref<CFStringRef>(s);
}

CFTypeID CFNumberGetTypeID(void) {
  ensure_classes();
  return g_number->type_id;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) {
  if (!value) return nullptr;
  ensure_classes();
  auto* n = new Number(g_number, type);
  auto load = [&](auto sample) {
    decltype(sample) v;
    std::memcpy(&v, value, sizeof v);
    return v;
  };
  switch (type) {
    case kCFNumberSInt32Type:
      n->integer = load(std::int32_t{});
      break;
    case kCFNumberFloat64Type:
      n->is_float = true;
      n->real = load(double{});
      break;
    case kCFNumberSInt64Type:
      n->integer = load(std::int64_t{});
      break;
    default:
      delete n;
      return nullptr;
  }
  return ref<CFNumberRef>(n);
}

CFNumberType CFNumberGetType(CFNumberRef n) { return checked<Number>(n, g_number, "CFNumberGetType")->type; }

Boolean CFNumberIsFloatType(CFNumberRef n) {
  return checked<Number>(n, g_number, "CFNumberIsFloatType")->is_float;
}

Boolean CFNumberGetValue(CFNumberRef ref_, CFNumberType type, void* value) {
  const Number& n = *checked<Number>(ref_, g_number, "CFNumberGetValue");
  if (!value) return 0;
  switch (type) {
    case kCFNumberSInt32Type:
      store_as<std::int32_t>(n, value);
      break;
    case kCFNumberFloat64Type:
      store_as<double>(n, value);
      break;
    default:
      store_as<std::int64_t>(n, value);
      break;
  }
  return fits_type(n, type);
}

CFTypeID CFBooleanGetTypeID(void) {
  ensure_classes();
  return g_boolean->type_id;
}

Boolean CFBooleanGetValue(CFBooleanRef b) {
  return checked<macsim::detail::BooleanObject>(b, g_boolean, "CFBooleanGetValue")->value;
}

CFTypeID CFArrayGetTypeID(void) {
  ensure_classes();
  return g_array->type_id;
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count,
                         const CFArrayCallBacks* callbacks) {
  if (count < 0 || (count > 0 && !values)) return nullptr;
  if (callbacks && callbacks != &kCFTypeArrayCallBacks) fail("CFArrayCreate", "only the standard callbacks");
  ensure_classes();
  auto* a = new Array(g_array);
  a->retains = callbacks != nullptr;
  for (CFIndex i = 0; i < count; ++i) {
    objc_object* o = object(values[i]);
    a->items.push_back(a->retains ? retain(o) : o);
  }
  return ref<CFArrayRef>(a);
}

CFIndex CFArrayGetCount(CFArrayRef a) {
  return static_cast<CFIndex>(checked<Array>(a, g_array, "CFArrayGetCount")->items.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef a, CFIndex i) {
  auto* array = checked<Array>(a, g_array, "CFArrayGetValueAtIndex");
  if (i < 0 || static_cast<std::size_t>(i) >= array->items.size())
    fail("CFArrayGetValueAtIndex", "index beyond bounds");
  return array->items[static_cast<std::size_t>(i)];
}

CFTypeID CFDictionaryGetTypeID(void) {
  ensure_classes();
  return g_dictionary->type_id;
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks* key_callbacks,
                                   const CFDictionaryValueCallBacks* value_callbacks) {
  if (count < 0 || (count > 0 && (!keys || !values))) return nullptr;
  if ((key_callbacks && key_callbacks != &kCFTypeDictionaryKeyCallBacks) ||
      (value_callbacks && value_callbacks != &kCFTypeDictionaryValueCallBacks))
    fail("CFDictionaryCreate", "only the standard callbacks");
  ensure_classes();
  auto* d = new Dictionary(g_dictionary);
  d->retains_keys = key_callbacks != nullptr;
  d->retains_values = value_callbacks != nullptr;
  for (CFIndex i = 0; i < count; ++i) {
    objc_object* k = object(keys[i]);
    objc_object* v = object(values[i]);
    if (!k || !v) fail("CFDictionaryCreate", "NULL key or value");
    // A repeated key keeps its last value, as the Mac's dictionaries do.
    bool replaced = false;
    for (auto& e : d->entries) {
      if (CFEqual(e.first, k)) {
        if (d->retains_values) {
          retain(v);
          release(e.second);
        }
        e.second = v;
        replaced = true;
        break;
      }
    }
    if (!replaced) d->entries.emplace_back(d->retains_keys ? retain(k) : k, d->retains_values ? retain(v) : v);
  }
  return ref<CFDictionaryRef>(d);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef d) {
  return static_cast<CFIndex>(checked<Dictionary>(d, g_dictionary, "CFDictionaryGetCount")->entries.size());
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef d, const void* key, const void** value) {
  auto* dict = checked<Dictionary>(d, g_dictionary, "CFDictionaryGetValueIfPresent");
  if (!key) return 0;
  for (auto& [k, v] : dict->entries) {
    if (CFEqual(k, key)) {
      if (value) *value = v;
      return 1;
    }
  }
  return 0;
}

const void* CFDictionaryGetValue(CFDictionaryRef d, const void* key) {
  const void* v = nullptr;
  return CFDictionaryGetValueIfPresent(d, key, &v) ? v : nullptr;
}

void CFDictionaryGetKeysAndValues(CFDictionaryRef d, const void** keys, const void** values) {
  auto* dict = checked<Dictionary>(d, g_dictionary, "CFDictionaryGetKeysAndValues");
  for (std::size_t i = 0; i < dict->entries.size(); ++i) {
    if (keys) keys[i] = dict->entries[i].first;
    if (values) values[i] = dict->entries[i].second;
  }
}

CFTypeID CFDataGetTypeID(void) {
  ensure_classes();
  return g_data->type_id;
}

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
  if (length < 0 || (length > 0 && !bytes)) return nullptr;
  ensure_classes();
  return ref<CFDataRef>(new Data(g_data, std::vector<std::uint8_t>(bytes, bytes + length)));
}

CFIndex CFDataGetLength(CFDataRef d) {
  return static_cast<CFIndex>(checked<Data>(d, g_data, "CFDataGetLength")->bytes.size());
}

const UInt8* CFDataGetBytePtr(CFDataRef d) { return checked<Data>(d, g_data, "CFDataGetBytePtr")->bytes.data(); }

const CFStringRef kCFErrorLocalizedDescriptionKey = ref<CFStringRef>(&g_description_key);
const CFBooleanRef kCFBooleanTrue = ref<CFBooleanRef>(&g_true);
const CFBooleanRef kCFBooleanFalse = ref<CFBooleanRef>(&g_false);

CFTypeID CFErrorGetTypeID(void) {
  ensure_classes();
  return g_error->type_id;
}

CFErrorRef CFErrorCreate(CFAllocatorRef, CFStringRef domain, CFIndex code, CFDictionaryRef user_info) {
  std::string description;
  if (user_info) {
    if (const void* d = CFDictionaryGetValue(user_info, kCFErrorLocalizedDescriptionKey))
      description = text_of(d, "CFErrorCreate");
  }
  return ref<CFErrorRef>(make_error(text_of(domain, "CFErrorCreate"), code, description));
}

CFStringRef CFErrorGetDomain(CFErrorRef e) {
  auto* error = checked<Error>(e, g_error, "CFErrorGetDomain");
  if (!error->domain_string) error->domain_string = make_string(error->domain);
  return ref<CFStringRef>(error->domain_string);
}

CFIndex CFErrorGetCode(CFErrorRef e) { return checked<Error>(e, g_error, "CFErrorGetCode")->code; }

CFStringRef CFErrorCopyDescription(CFErrorRef e) {
  return ref<CFStringRef>(make_string(checked<Error>(e, g_error, "CFErrorCopyDescription")->description));
}

}  // extern "C"

