#pragma once
// The stand-in's Foundation objects as C++ types, for the stand-in's own code.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "macsim/core_foundation.hpp"
#include "macsim/detail/object.hpp"

namespace macsim::detail {

struct String : objc_object {
  String(objc_class* c, std::string t) : objc_object(c), text(std::move(t)) {}
  std::string text;  // UTF-8
};

// A string of static storage (a constant key); its class is set by the
// module's define function through string_class().
struct StaticString : String {
  explicit StaticString(const char* t) : String(nullptr, t) { immortal = true; }
};

struct Number : objc_object {
  Number(objc_class* c, CFNumberType t) : objc_object(c), type(t) {}
  CFNumberType type;
  bool is_float = false;
  std::int64_t integer = 0;
  double real = 0;
};

struct BooleanObject : objc_object {
  BooleanObject(objc_class* c, bool v) : objc_object(c), value(v) { immortal = true; }
  bool value;
};

struct Array : objc_object {
  explicit Array(objc_class* c) : objc_object(c) {}
  ~Array() override;
  std::vector<objc_object*> items;
  bool retains = true;
};

struct Dictionary : objc_object {
  explicit Dictionary(objc_class* c) : objc_object(c) {}
  ~Dictionary() override;
  std::vector<std::pair<objc_object*, objc_object*>> entries;
  bool retains_keys = true;
  bool retains_values = true;
};

struct Data : objc_object {
  Data(objc_class* c, std::vector<std::uint8_t> b) : objc_object(c), bytes(std::move(b)) {}
  std::vector<std::uint8_t> bytes;
};

struct Error : objc_object {
  Error(objc_class* c, std::string d, std::int64_t n, std::string desc)
      : objc_object(c), domain(std::move(d)), code(n), description(std::move(desc)) {}
  std::string domain;
  std::int64_t code;
  std::string description;
  String* domain_string = nullptr;       // made on first ask, kept with the error
  String* description_string = nullptr;  // likewise
  ~Error() override;
};

// Owned (+1) objects for the stand-in's answers.
String* make_string(std::string_view text);
Error* make_error(std::string_view domain, std::int64_t code, std::string_view description);
// Retains every element.
Array* make_array(const std::vector<objc_object*>& items);

// NSString, once define_foundation_classes has run.
objc_class* string_class();

// The text of a string object; aborts for anything else (a caller's bug).
const std::string& text_of(const void* string_ref, const char* who);

// Whether CFStringGetCStringPtr answers with the string's own text (the
// control's direct_string_pointers, put in force with the control).
void set_direct_string_pointers(bool on);

}  // namespace macsim::detail
