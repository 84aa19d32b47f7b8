#pragma once
// XML property lists: a value model, a strict reader over pugixml and a writer.
//
// The reader takes exactly one <plist> element holding exactly one value and
// refuses anything it cannot represent faithfully: an integer that does not
// fit in sign and 64-bit magnitude, text after a number, a duplicate key, text
// that is not UTF-8, nesting deeper than kMaxDepth. Entities are never
// expanded; only the five predefined ones and character references are read.
// The writer produces the standard document (XML declaration, plist DOCTYPE,
// version 1.0 root) with dictionary keys in insertion order.
//
// Everything here is pure and may be called from any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace usbmux::plist {

// Sign and magnitude, so both -2^63 and 2^64 - 1 are representable.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;

  static Integer of(std::int64_t v);
  static Integer of_unsigned(std::uint64_t v) { return {false, v}; }
  bool operator==(const Integer&) const = default;
};

struct Data {
  base::Bytes bytes;
  bool operator==(const Data&) const = default;
};

// A <date>, whole seconds in UTC as written ("2024-01-31T12:00:00Z").
struct Date {
  std::chrono::sys_seconds time{};
  bool operator==(const Date&) const = default;
};

struct Value;
struct Entry;
using Array = std::vector<Value>;

// Keys in insertion order; a key appears at most once.
class Dictionary {
 public:
  // Adds the key at the end, or replaces the value of an existing key in place.
  Dictionary& set(std::string key, Value value);
  // Adds a key the caller knows is not there yet, without looking (the
  // reader checks for duplicates with a hash set of its own).
  Dictionary& append(std::string key, Value value);
  const Value* find(std::string_view key) const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const;
  bool operator==(const Dictionary&) const;

 private:
  std::vector<Entry> entries_;
};

struct Value {
  std::variant<std::string, Integer, bool, double, Data, Date, Array, Dictionary> v;

  // Defined below Entry, where every alternative is complete.
  Value();
  Value(std::string s);
  Value(const char* s);
  Value(Integer i);
  Value(bool b);
  Value(double d);
  Value(Data d);
  Value(Date d);
  Value(Array a);
  Value(Dictionary d);

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
  bool operator==(const Value&) const = default;
};

struct Entry {
  std::string key;
  Value value;
  bool operator==(const Entry&) const = default;
};

inline std::size_t Dictionary::size() const { return entries_.size(); }
inline Value::Value() : v(std::string()) {}
inline Value::Value(std::string s) : v(std::move(s)) {}
inline Value::Value(const char* s) : v(std::string(s)) {}
inline Value::Value(Integer i) : v(i) {}
inline Value::Value(bool b) : v(b) {}
inline Value::Value(double d) : v(d) {}
inline Value::Value(Data d) : v(std::move(d)) {}
inline Value::Value(Date d) : v(d) {}
inline Value::Value(Array a) : v(std::move(a)) {}
inline Value::Value(Dictionary d) : v(std::move(d)) {}

inline constexpr int kMaxDepth = 64;

// The value of one XML property-list document, or a one-line complaint.
base::Result<Value, std::string> read(std::string_view xml);

// The standard XML document for the value, or a complaint about a value XML
// cannot carry (text that is not UTF-8 or holds a character XML forbids).
base::Result<std::string, std::string> write(const Value& value);

}  // namespace usbmux::plist
