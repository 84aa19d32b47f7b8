// Foundation's view of the user's language settings: NSLocale's preferred
// languages and the NSGlobalDomain persistent domain of the user defaults.

#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "macsim/detail/classes.hpp"
#include "macsim/detail/foundation.hpp"
#include "macsim/detail/hid.hpp"
#include "macsim/detail/world.hpp"

namespace macsim::detail {
namespace {

using nlohmann::json;

// Far more than a defaults file of the languages and locale holds.
constexpr std::size_t kMaxDefaultsBytes = 1024 * 1024;

LocaleControl settings() {
  World& w = world();
  std::lock_guard lock(w.lock);
  return w.control.locale;
}

// An owned (+1) property-list object for a JSON value; null for JSON null,
// which a property list cannot hold (it is left out).
objc_object* from_json(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return make_string(v.get<std::string>());
    case json::value_t::boolean:
      return object(v.get<bool>() ? kCFBooleanTrue : kCFBooleanFalse);
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
      const std::int64_t n = v.get<std::int64_t>();
      return object(CFNumberCreate(nullptr, kCFNumberSInt64Type, &n));
    }
    case json::value_t::number_float: {
      const double d = v.get<double>();
      return object(CFNumberCreate(nullptr, kCFNumberFloat64Type, &d));
    }
    case json::value_t::array: {
      auto* a = new Array(known_class("NSArray"));
      for (const json& e : v)
        if (objc_object* o = from_json(e)) a->items.push_back(o);
      return a;
    }
    case json::value_t::object: {
      auto* d = new Dictionary(known_class("NSDictionary"));
      for (auto it = v.begin(); it != v.end(); ++it)
        if (objc_object* o = from_json(it.value())) d->entries.emplace_back(make_string(it.key()), o);
      return d;
    }
    default:
      return nullptr;
  }
}

id locale_preferred_languages(id, SEL) {
  std::vector<objc_object*> strings;
  for (const std::string& l : settings().languages) strings.push_back(make_string(l));
  Array* array = make_array(strings);
  for (objc_object* s : strings) release(s);
  return autorelease(array);
}

objc_object* g_standard_defaults = nullptr;

id defaults_standard(id, SEL) { return g_standard_defaults; }

// The file is read at every ask, as the defaults see changes other
// programs make; a file that is missing or not a JSON object is no domain.
id defaults_persistent_domain(id, SEL, id name) {
  if (!name || text_of(name, "-[NSUserDefaults persistentDomainForName:]") != "NSGlobalDomain") return nil;
  const std::string path = settings().defaults_file;
  if (path.empty()) return nil;
  const auto text = base::read_file(path, kMaxDefaultsBytes);
  if (!text.ok()) return nil;
  const json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return nil;
  return autorelease(from_json(doc));
}

}  // namespace

void define_locale_classes() {
  objc_class* locale = define_class("NSLocale", "NSObject");
  add_class_method(locale, "preferredLanguages", imp(&locale_preferred_languages), "@@:");
  objc_class* defaults = define_class("NSUserDefaults", "NSObject");
  add_class_method(defaults, "standardUserDefaults", imp(&defaults_standard), "@@:");
  add_method(defaults, "persistentDomainForName:", imp(&defaults_persistent_domain), "@@:@");
  g_standard_defaults = new objc_object(defaults);
  // One for the process, never freed: not a leftover of any test.
  g_standard_defaults->immortal = true;
  g_standard_defaults->counted = false;
  defaults->live.fetch_sub(1);
}

}  // namespace macsim::detail
