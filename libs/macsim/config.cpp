#include "macsim/config.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace macsim {
namespace {

using nlohmann::json;

std::string in_quotes(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal number without sign, at most `max`.
std::optional<std::uint64_t> parse_uint(std::string_view s, std::uint64_t max) {
  if (!all_digits(s) || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  if (v > max) return std::nullopt;
  return v;
}

// Digits, optionally followed by a point and one to three digits.
std::optional<double> parse_rate(std::string_view s) {
  const std::size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  if (!all_digits(whole) || whole.size() > 6) return std::nullopt;
  double v = static_cast<double>(*parse_uint(whole, 999999));
  if (dot != std::string_view::npos) {
    const std::string_view frac = s.substr(dot + 1);
    if (!all_digits(frac) || frac.size() > 3) return std::nullopt;
    v += static_cast<double>(*parse_uint(frac, 999)) / std::pow(10.0, static_cast<double>(frac.size()));
  }
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

base::Result<DisplaySpec, std::string> parse_display(std::string_view entry) {
  const std::string shown = in_quotes(entry);
  const auto parts = split(entry, ':');
  const auto malformed = [&] {
    return base::Err{shown + " is not ID:WIDTHxHEIGHT@HZ, optionally followed by :hidpi"};
  };
  if (parts.size() < 2 || parts.size() > 3) return malformed();
  DisplaySpec d;
  const auto id = parse_uint(parts[0], std::numeric_limits<std::uint32_t>::max());
  if (!id) return base::Err{shown + ": the display id is not a number from 1 to 4294967295"};
  if (*id == 0) return base::Err{shown + ": the display id must not be 0"};
  d.id = static_cast<std::uint32_t>(*id);
  const std::size_t at = parts[1].find('@');
  const std::size_t x = parts[1].find('x');
  if (at == std::string_view::npos || x == std::string_view::npos || x > at) return malformed();
  const std::string_view w = parts[1].substr(0, x);
  const std::string_view h = parts[1].substr(x + 1, at - x - 1);
  const std::string_view hz = parts[1].substr(at + 1);
  for (std::string_view side : {w, h}) {
    if (!all_digits(side)) return malformed();
    const auto v = parse_uint(side, kMaxSide);
    if (!v || *v == 0)
      return base::Err{fmt::format("{}: a side of {} pixels is outside 1 to {}", shown, side, kMaxSide)};
  }
  d.width = static_cast<std::uint32_t>(*parse_uint(w, kMaxSide));
  d.height = static_cast<std::uint32_t>(*parse_uint(h, kMaxSide));
  const auto rate = parse_rate(hz);
  if (!rate) return malformed();
  if (*rate < 1 || *rate > kMaxRefreshHz)
    return base::Err{fmt::format("{}: a refresh rate of {} Hz is outside 1 to 480", shown, hz)};
  d.refresh_hz = *rate;
  if (parts.size() == 3) {
    if (parts[2] != "hidpi") return base::Err{fmt::format("{}: unknown flag {} (only hidpi)", shown, in_quotes(parts[2]))};
    if (d.width % 2 || d.height % 2) return base::Err{shown + ": a HiDPI display needs even sides"};
    d.hidpi = true;
  }
  return d;
}

// ---- the control file ----

struct Fail {
  std::string message;
};

// Reads one JSON object whose keys must all be known.
class Keys {
 public:
  Keys(const json& object, std::string where) : object_(object), where_(std::move(where)) {}

  template <class F>
  void on(const char* key, F&& read) {
    known_.insert(key);
    auto it = object_.find(key);
    if (it != object_.end()) read(*it, where_ + key);
  }

  // The first unknown key, if any.
  std::optional<std::string> unknown() const {
    for (auto it = object_.begin(); it != object_.end(); ++it)
      if (!known_.count(it.key())) return where_ + it.key();
    return std::nullopt;
  }

 private:
  const json& object_;
  std::string where_;
  std::set<std::string> known_;
};

std::string shown(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

bool read_bool(const json& v, const std::string& key) {
  if (!v.is_boolean()) throw Fail{fmt::format("key {} must be true or false, not {}", in_quotes(key), shown(v))};
  return v.get<bool>();
}

std::int64_t read_int(const json& v, const std::string& key, std::int64_t lo, std::int64_t hi) {
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(hi) && (lo <= 0 || u >= static_cast<std::uint64_t>(lo)))
      return static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    const std::int64_t s = v.get<std::int64_t>();
    if (s >= lo && s <= hi) return s;
  }
  throw Fail{fmt::format("key {} must be a whole number from {} to {}, not {}", in_quotes(key), lo, hi, shown(v))};
}

std::string read_string(const json& v, const std::string& key) {
  if (!v.is_string()) throw Fail{fmt::format("key {} must be a string, not {}", in_quotes(key), shown(v))};
  return v.get<std::string>();
}

// A status code: a signed 32-bit value, or its unsigned pattern (0xE00002C2).
std::optional<std::int32_t> read_status(const json& v, const std::string& key) {
  if (v.is_null()) return std::nullopt;
  const std::int64_t n = read_int(v, key, std::numeric_limits<std::int32_t>::min(), 0xFFFFFFFFll);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
}

template <class E>
E read_word(const json& v, const std::string& key, std::initializer_list<std::pair<const char*, E>> words) {
  std::string list;
  if (v.is_string()) {
    for (const auto& [word, value] : words)
      if (v.get<std::string>() == word) return value;
  }
  for (const auto& [word, value] : words) list += (list.empty() ? "" : ", ") + std::string(word);
  throw Fail{fmt::format("key {} must be one of {}, not {}", in_quotes(key), list, shown(v))};
}

const json& array_of(const json& v, const std::string& key) {
  if (!v.is_array()) throw Fail{fmt::format("key {} must be a list, not {}", in_quotes(key), shown(v))};
  return v;
}

const json& object_of(const json& v, const std::string& key) {
  if (!v.is_object()) throw Fail{fmt::format("key {} must be an object, not {}", in_quotes(key), shown(v))};
  return v;
}

std::uint32_t read_id(const json& v, const std::string& key) {
  return static_cast<std::uint32_t>(read_int(v, key, 1, std::numeric_limits<std::uint32_t>::max()));
}

MethodKey read_method(const json& v, const std::string& key, std::size_t size) {
  if (!v.is_array() || v.size() != size || !v[0].is_string() || !v[1].is_string() || v[0].get<std::string>().empty() ||
      v[1].get<std::string>().empty() || (size == 3 && !v[2].is_string()))
    throw Fail{fmt::format("key {} holds {}, not [\"Class\", \"selector\"{}]", in_quotes(key), shown(v),
                           size == 3 ? ", \"types\"" : "")};
  return MethodKey{v[0].get<std::string>(), v[1].get<std::string>()};
}

void check_unknown(const Keys& keys) {
  if (auto k = keys.unknown()) throw Fail{fmt::format("unknown key {}", in_quotes(*k))};
}

double read_number(const json& v, const std::string& key, double lo, double hi) {
  if (!v.is_number() || !(v.get<double>() >= lo && v.get<double>() <= hi))
    throw Fail{fmt::format("key {} must be a number from {} to {}, not {}", in_quotes(key), lo, hi, shown(v))};
  return v.get<double>();
}

// Pixels as hexadecimal text, or one colour filling the image.
std::vector<std::uint8_t> read_pixels(const json* hex, const json* fill, const std::string& where, std::size_t bytes) {
  if ((hex != nullptr) == (fill != nullptr))
    throw Fail{fmt::format("key {} needs exactly one of \"rgba\" and \"fill\"", in_quotes(where))};
  std::vector<std::uint8_t> out;
  if (fill) {
    const std::string key = where + ".fill";
    if (!fill->is_array() || fill->size() != 4)
      throw Fail{fmt::format("key {} must be [red, green, blue, alpha], not {}", in_quotes(key), shown(*fill))};
    std::uint8_t colour[4];
    for (std::size_t i = 0; i < 4; ++i) colour[i] = static_cast<std::uint8_t>(read_int((*fill)[i], key, 0, 255));
    out.reserve(bytes);
    for (std::size_t i = 0; i < bytes; ++i) out.push_back(colour[i % 4]);
    return out;
  }
  const std::string key = where + ".rgba";
  const std::string text = read_string(*hex, key);
  if (text.size() != bytes * 2)
    throw Fail{fmt::format("key {} must hold {} hexadecimal digits (width x height x 4 bytes), not {}", in_quotes(key),
                           bytes * 2, text.size())};
  const auto digit = [&](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw Fail{fmt::format("key {} holds {}, which is not a hexadecimal digit", in_quotes(key), in_quotes(std::string(1, c)))};
  };
  out.reserve(bytes);
  for (std::size_t i = 0; i < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
  return out;
}

CursorImage read_cursor_image(const json& v, const std::string& where) {
  CursorImage image;
  Keys keys(object_of(v, where), where + ".");
  std::optional<double> point_width, point_height;
  const json* hex = nullptr;
  const json* fill = nullptr;
  const auto side = [&](const json& x, const std::string& k) {
    return static_cast<std::uint32_t>(read_int(x, k, 1, kMaxCursorSide));
  };
  keys.on("width", [&](const json& x, const std::string& k) { image.width = side(x, k); });
  keys.on("height", [&](const json& x, const std::string& k) { image.height = side(x, k); });
  keys.on("point_width", [&](const json& x, const std::string& k) { point_width = read_number(x, k, 0.001, kMaxCursorSide); });
  keys.on("point_height", [&](const json& x, const std::string& k) { point_height = read_number(x, k, 0.001, kMaxCursorSide); });
  keys.on("hot_x", [&](const json& x, const std::string& k) { image.hot_x = read_number(x, k, 0, kMaxCursorSide); });
  keys.on("hot_y", [&](const json& x, const std::string& k) { image.hot_y = read_number(x, k, 0, kMaxCursorSide); });
  keys.on("rgba", [&](const json& x, const std::string&) { hex = &x; });
  keys.on("fill", [&](const json& x, const std::string&) { fill = &x; });
  check_unknown(keys);
  image.point_width = point_width.value_or(image.width);
  image.point_height = point_height.value_or(image.height);
  image.rgba = read_pixels(hex, fill, where, std::size_t{image.width} * image.height * 4);
  return image;
}

void read_input(const json& v, const std::string& where, InputControl& in) {
  Keys keys(object_of(v, where), where + ".");
  keys.on("event_creation_fails", [&](const json& x, const std::string& k) { in.event_creation_fails = read_bool(x, k); });
  keys.on("system_cursor", [&](const json& x, const std::string& k) {
    in.system_cursor = read_word<SystemCursor>(
        x, k, {{"arrow", SystemCursor::kArrow}, {"custom", SystemCursor::kCustom}, {"none", SystemCursor::kNone}});
  });
  keys.on("custom_cursor", [&](const json& x, const std::string& k) { in.custom_cursor = read_cursor_image(x, k); });
  keys.on("cg_image", [&](const json& x, const std::string& k) { in.cg_image = read_bool(x, k); });
  keys.on("cursor_visible", [&](const json& x, const std::string& k) { in.cursor_visible = read_bool(x, k); });
  keys.on("visibility_function", [&](const json& x, const std::string& k) { in.visibility_function = read_bool(x, k); });
  check_unknown(keys);
}

void read_virtual(const json& v, const std::string& where, VirtualDisplayControl& vd) {
  Keys keys(object_of(v, where), where + ".");
  keys.on("available", [&](const json& x, const std::string& k) { vd.available = read_bool(x, k); });
  keys.on("missing_classes", [&](const json& x, const std::string& k) {
    vd.missing_classes.clear();
    for (const json& c : array_of(x, k)) {
      const std::string name = read_string(c, k);
      if (name.empty()) throw Fail{fmt::format("key {} holds an empty class name", in_quotes(k))};
      vd.missing_classes.insert(name);
    }
  });
  keys.on("missing_selectors", [&](const json& x, const std::string& k) {
    vd.missing_selectors.clear();
    for (const json& m : array_of(x, k)) vd.missing_selectors.insert(read_method(m, k, 2));
  });
  keys.on("encodings", [&](const json& x, const std::string& k) {
    vd.encodings.clear();
    for (const json& m : array_of(x, k)) {
      MethodKey key = read_method(m, k, 3);  // checks the size before m[2] is read
      vd.encodings[std::move(key)] = m[2].get<std::string>();
    }
  });
  keys.on("dispatch_queue_only", [&](const json& x, const std::string& k) { vd.dispatch_queue_only = read_bool(x, k); });
  keys.on("termination_handler", [&](const json& x, const std::string& k) { vd.termination_handler = read_bool(x, k); });
  keys.on("online", [&](const json& x, const std::string& k) {
    vd.online = read_word<OnlineRule>(
        x, k, {{"delay", OnlineRule::kAfterDelay}, {"never", OnlineRule::kNever}, {"wake", OnlineRule::kAfterWake}});
  });
  keys.on("online_delay_ms", [&](const json& x, const std::string& k) {
    vd.online_delay = std::chrono::milliseconds(read_int(x, k, 0, 600000));
  });
  keys.on("refuse_settings", [&](const json& x, const std::string& k) { vd.refuse_settings = read_bool(x, k); });
  keys.on("display_id_zero", [&](const json& x, const std::string& k) { vd.display_id_zero = read_bool(x, k); });
  keys.on("hidpi_modes", [&](const json& x, const std::string& k) { vd.hidpi_modes = read_bool(x, k); });
  check_unknown(keys);
}

void read_listing(const json& v, const std::string& where, ListingControl& l) {
  Keys keys(object_of(v, where), where + ".");
  keys.on("answer", [&](const json& x, const std::string& k) {
    l.answer = read_word<ListingAnswer>(x, k,
                                        {{"content", ListingAnswer::kContent},
                                         {"error", ListingAnswer::kError},
                                         {"neither", ListingAnswer::kNeither},
                                         {"hold", ListingAnswer::kHold}});
  });
  keys.on("error_domain", [&](const json& x, const std::string& k) { l.error_domain = read_string(x, k); });
  keys.on("error_code", [&](const json& x, const std::string& k) {
    l.error_code = read_int(x, k, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  });
  keys.on("error_description", [&](const json& x, const std::string& k) { l.error_description = read_string(x, k); });
  check_unknown(keys);
}

std::optional<std::uint64_t> read_frame(const json& v, const std::string& key) {
  if (v.is_null()) return std::nullopt;
  return static_cast<std::uint64_t>(read_int(v, key, 0, std::numeric_limits<std::int64_t>::max()));
}

std::set<std::string> read_names(const json& v, const std::string& key) {
  std::set<std::string> out;
  for (const json& n : array_of(v, key)) {
    std::string name = read_string(n, key);
    if (name.empty()) throw Fail{fmt::format("key {} holds an empty name", in_quotes(key))};
    out.insert(std::move(name));
  }
  return out;
}

void read_stream(const json& v, const std::string& where, StreamControl& st) {
  Keys keys(object_of(v, where), where + ".");
  keys.on("clock", [&](const json& x, const std::string& k) {
    st.clock = read_word<StreamClock>(x, k, {{"real", StreamClock::kReal}, {"driven", StreamClock::kDriven}});
  });
  keys.on("stop_after_frames", [&](const json& x, const std::string& k) { st.stop_after_frames = read_frame(x, k); });
  keys.on("stop_domain", [&](const json& x, const std::string& k) { st.stop_domain = read_string(x, k); });
  keys.on("stop_code", [&](const json& x, const std::string& k) {
    st.stop_code = read_int(x, k, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  });
  keys.on("stop_description", [&](const json& x, const std::string& k) { st.stop_description = read_string(x, k); });
  keys.on("hold_start", [&](const json& x, const std::string& k) { st.hold_start = read_bool(x, k); });
  keys.on("hold_stop", [&](const json& x, const std::string& k) { st.hold_stop = read_bool(x, k); });
  keys.on("add_output_error", [&](const json& x, const std::string& k) {
    if (x.is_null()) {
      st.add_output_error.reset();
    } else {
      st.add_output_error =
          read_int(x, k, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    }
  });
  keys.on("cursor", [&](const json& x, const std::string& k) {
    if (x.is_null()) {
      st.cursor.reset();
      return;
    }
    if (!x.is_array() || x.size() != 2 || !x[0].is_number() || !x[1].is_number())
      throw Fail{fmt::format("key {} must be [x, y] in points or null, not {}", in_quotes(k), shown(x))};
    st.cursor = std::make_pair(x[0].get<double>(), x[1].get<double>());
  });
  check_unknown(keys);
}

void read_pixel_buffers(const json& v, const std::string& where, PixelBufferControl& p) {
  Keys keys(object_of(v, where), where + ".");
  keys.on("create_error", [&](const json& x, const std::string& k) { p.create_error = read_status(x, k); });
  keys.on("lock_error", [&](const json& x, const std::string& k) { p.lock_error = read_status(x, k); });
  keys.on("unlock_error", [&](const json& x, const std::string& k) { p.unlock_error = read_status(x, k); });
  keys.on("short_rows", [&](const json& x, const std::string& k) { p.short_rows = read_bool(x, k); });
  check_unknown(keys);
}

void read_encoder(const json& v, const std::string& where, EncoderControl& e) {
  Keys keys(object_of(v, where), where + ".");
  keys.on("refuse_codecs", [&](const json& x, const std::string& k) {
    e.refuse_codecs = read_names(x, k);
    for (const std::string& c : e.refuse_codecs)
      if (c != "avc1" && c != "hvc1")
        throw Fail{fmt::format("key {} holds {}, not \"avc1\" or \"hvc1\"", in_quotes(k), in_quotes(c))};
  });
  keys.on("refuse_low_latency", [&](const json& x, const std::string& k) { e.refuse_low_latency = read_bool(x, k); });
  keys.on("refuse_properties", [&](const json& x, const std::string& k) { e.refuse_properties = read_names(x, k); });
  keys.on("software", [&](const json& x, const std::string& k) { e.software = read_bool(x, k); });
  keys.on("error_from_frame", [&](const json& x, const std::string& k) { e.error_from_frame = read_frame(x, k); });
  keys.on("error_status", [&](const json& x, const std::string& k) {
    e.error_status = static_cast<std::int32_t>(
        read_int(x, k, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  });
  keys.on("drop_from_frame", [&](const json& x, const std::string& k) { e.drop_from_frame = read_frame(x, k); });
  const auto frames = [](const json& x, const std::string& k) {
    std::set<std::uint64_t> out;
    for (const json& n : array_of(x, k))
      out.insert(static_cast<std::uint64_t>(read_int(n, k, 0, std::numeric_limits<std::int64_t>::max())));
    return out;
  };
  keys.on("drop_frames", [&](const json& x, const std::string& k) { e.drop_frames = frames(x, k); });
  keys.on("drop_at_submit", [&](const json& x, const std::string& k) { e.drop_at_submit = frames(x, k); });
  keys.on("stall_from_frame", [&](const json& x, const std::string& k) { e.stall_from_frame = read_frame(x, k); });
  keys.on("late_callback", [&](const json& x, const std::string& k) { e.late_callback = read_bool(x, k); });
  keys.on("ignore_force", [&](const json& x, const std::string& k) { e.ignore_force = read_bool(x, k); });
  keys.on("nal_length_size", [&](const json& x, const std::string& k) {
    const std::int64_t n = read_int(x, k, 2, 4);
    if (n == 3) throw Fail{fmt::format("key {} must be 2 or 4, not 3", in_quotes(k))};
    e.nal_length_size = static_cast<int>(n);
  });
  keys.on("inline_parameter_sets",
          [&](const json& x, const std::string& k) { e.inline_parameter_sets = read_bool(x, k); });
  keys.on("no_pps", [&](const json& x, const std::string& k) { e.no_pps = read_bool(x, k); });
  keys.on("delay_ms",
          [&](const json& x, const std::string& k) { e.delay = std::chrono::milliseconds(read_int(x, k, 0, 600000)); });
  check_unknown(keys);
}

// A name: a string, or null for none.
NameAnswer read_name(const json& v, const std::string& key) {
  if (v.is_null()) return {NameAnswer::Source::kNone, {}};
  return {NameAnswer::Source::kGiven, read_string(v, key)};
}

void read_system_configuration(const json& v, const std::string& where, SystemConfigurationControl& sc) {
  Keys keys(object_of(v, where), where + ".");
  keys.on("computer_name", [&](const json& x, const std::string& k) { sc.computer_name = read_name(x, k); });
  keys.on("local_host_name", [&](const json& x, const std::string& k) { sc.local_host_name = read_name(x, k); });
  keys.on("machine_info", [&](const json& x, const std::string& k) { sc.machine_info = read_string(x, k); });
  keys.on("hostname_file", [&](const json& x, const std::string& k) { sc.hostname_file = read_string(x, k); });
  check_unknown(keys);
}

void read_keychain(const json& v, const std::string& where, KeychainControl& kc) {
  Keys keys(object_of(v, where), where + ".");
  keys.on("folder", [&](const json& x, const std::string& k) { kc.folder = read_string(x, k); });
  keys.on("read_error", [&](const json& x, const std::string& k) { kc.read_error = read_status(x, k); });
  keys.on("write_error", [&](const json& x, const std::string& k) { kc.write_error = read_status(x, k); });
  check_unknown(keys);
}

void read_locale(const json& v, const std::string& where, LocaleControl& lc) {
  Keys keys(object_of(v, where), where + ".");
  keys.on("languages", [&](const json& x, const std::string& k) {
    lc.languages.clear();
    for (const json& l : array_of(x, k)) {
      std::string language = read_string(l, k);
      if (language.empty()) throw Fail{fmt::format("key {} holds an empty language", in_quotes(k))};
      lc.languages.push_back(std::move(language));
    }
  });
  keys.on("defaults_file", [&](const json& x, const std::string& k) { lc.defaults_file = read_string(x, k); });
  check_unknown(keys);
}

void read_top(const json& doc, ControlFile& out) {
  Control& c = out.control;
  Keys keys(doc, "");
  keys.on("screen_recording", [&](const json& x, const std::string& k) {
    c.screen_recording = read_word<ScreenRecording>(x, k,
                                                    {{"granted", ScreenRecording::kGranted},
                                                     {"denied", ScreenRecording::kDenied},
                                                     {"until-requested", ScreenRecording::kUntilRequested}});
  });
  keys.on("accessibility", [&](const json& x, const std::string& k) { c.accessibility = read_bool(x, k); });
  keys.on("input", [&](const json& x, const std::string& k) { read_input(x, k, c.input); });
  keys.on("displays", [&](const json& x, const std::string& k) {
    auto parsed = parse_displays(read_string(x, k));
    if (!parsed) throw Fail{fmt::format("key {}: {}", in_quotes(k), parsed.error())};
    c.displays = std::move(parsed).value();
  });
  keys.on("displays_asleep", [&](const json& x, const std::string& k) { c.displays_asleep = read_bool(x, k); });
  keys.on("activity", [&](const json& x, const std::string& k) { c.activity = read_bool(x, k); });
  keys.on("no_current_mode", [&](const json& x, const std::string& k) {
    c.no_current_mode.clear();
    for (const json& id : array_of(x, k)) c.no_current_mode.insert(read_id(id, k));
  });
  keys.on("mode_lists", [&](const json& x, const std::string& k) { c.mode_lists = read_bool(x, k); });
  keys.on("online_list_error", [&](const json& x, const std::string& k) { c.online_list_error = read_status(x, k); });
  keys.on("begin_configuration_error",
          [&](const json& x, const std::string& k) { c.begin_configuration_error = read_status(x, k); });
  keys.on("configure_error", [&](const json& x, const std::string& k) { c.configure_error = read_status(x, k); });
  keys.on("complete_configuration_error",
          [&](const json& x, const std::string& k) { c.complete_configuration_error = read_status(x, k); });
  keys.on("assertion_error", [&](const json& x, const std::string& k) { c.assertion_error = read_status(x, k); });
  keys.on("user_activity_error", [&](const json& x, const std::string& k) { c.user_activity_error = read_status(x, k); });
  keys.on("virtual_displays", [&](const json& x, const std::string& k) { read_virtual(x, k, c.virtual_displays); });
  keys.on("listing", [&](const json& x, const std::string& k) { read_listing(x, k, c.listing); });
  keys.on("stream", [&](const json& x, const std::string& k) { read_stream(x, k, c.stream); });
  keys.on("pixel_buffers", [&](const json& x, const std::string& k) { read_pixel_buffers(x, k, c.pixel_buffers); });
  keys.on("encoder", [&](const json& x, const std::string& k) { read_encoder(x, k, c.encoder); });
  keys.on("system_configuration",
          [&](const json& x, const std::string& k) { read_system_configuration(x, k, c.system_configuration); });
  keys.on("keychain", [&](const json& x, const std::string& k) { read_keychain(x, k, c.keychain); });
  keys.on("locale", [&](const json& x, const std::string& k) { read_locale(x, k, c.locale); });
  keys.on("time_scale", [&](const json& x, const std::string& k) {
    if (!x.is_number() || !(x.get<double>() >= 0.001 && x.get<double>() <= 1e6))
      throw Fail{fmt::format("key {} must be a number from 0.001 to 1000000, not {}", in_quotes(k), shown(x))};
    c.time_scale = x.get<double>();
  });
  keys.on("trace", [&](const json& x, const std::string& k) { c.trace = read_bool(x, k); });
  keys.on("direct_string_pointers",
          [&](const json& x, const std::string& k) { c.direct_string_pointers = read_bool(x, k); });
  keys.on("terminate", [&](const json& x, const std::string& k) {
    for (const json& id : array_of(x, k)) out.actions.terminate.push_back(read_id(id, k));
  });
  check_unknown(keys);
}

}  // namespace

base::Result<std::vector<DisplaySpec>, std::string> parse_displays(std::string_view text) {
  if (text.empty()) return base::Err{std::string("no display is listed")};
  std::vector<DisplaySpec> out;
  for (std::string_view entry : split(text, ';')) {
    if (out.size() == kMaxDisplays) return base::Err{fmt::format("more than {} displays are listed", kMaxDisplays)};
    auto d = parse_display(entry);
    if (!d) return base::Err{std::move(d).error()};
    for (const DisplaySpec& seen : out) {
      if (seen.id == d->id) return base::Err{fmt::format("{}: display id {} is listed twice", in_quotes(entry), d->id)};
    }
    out.push_back(*d);
  }
  return out;
}

base::Result<std::vector<std::string>, std::string> parse_languages(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (std::string_view entry : split(text, ',')) {
    if (entry.empty()) return base::Err{fmt::format("{}: an empty language is listed", in_quotes(text))};
    if (!base::utf8::is_valid(entry)) return base::Err{fmt::format("{}: a language is not UTF-8", in_quotes(text))};
    out.emplace_back(entry);
  }
  return out;
}

base::Result<Control, std::string> control_from_environment(
    const std::function<std::optional<std::string>(const char*)>& get) {
  Control c;
  if (auto v = get("SIDEWELL_SIM_KEYCHAIN_DIR")) {
    if (v->empty()) return base::Err{std::string("SIDEWELL_SIM_KEYCHAIN_DIR is empty")};
    c.keychain.folder = *v;
  } else if (auto home = get("HOME"); home && !home->empty()) {
    c.keychain.folder = *home + "/.local/share/sidewell-sim/keychain";
  }
  if (auto v = get("SIDEWELL_SIM_LANGUAGES")) {
    auto languages = parse_languages(*v);
    if (!languages) return base::Err{fmt::format("SIDEWELL_SIM_LANGUAGES={}", languages.error())};
    c.locale.languages = std::move(languages).value();
  }
  if (auto v = get("SIDEWELL_SIM_DEFAULTS")) c.locale.defaults_file = *v;
  if (auto v = get("SIDEWELL_SIM_DISPLAYS")) {
    auto d = parse_displays(*v);
    if (!d) return base::Err{fmt::format("SIDEWELL_SIM_DISPLAYS={}: {}", in_quotes(*v), d.error())};
    c.displays = std::move(d).value();
  }
  if (auto v = get("SIDEWELL_SIM_SCREEN_RECORDING")) {
    if (*v == "granted") {
      c.screen_recording = ScreenRecording::kGranted;
    } else if (*v == "denied") {
      c.screen_recording = ScreenRecording::kDenied;
    } else if (*v == "until-requested") {
      c.screen_recording = ScreenRecording::kUntilRequested;
    } else {
      return base::Err{fmt::format("SIDEWELL_SIM_SCREEN_RECORDING={}: not granted, denied or until-requested", in_quotes(*v))};
    }
  }
  auto on_off = [&](const char* name, bool& field) -> std::optional<std::string> {
    auto v = get(name);
    if (!v) return std::nullopt;
    if (*v == "on") {
      field = true;
    } else if (*v == "off") {
      field = false;
    } else {
      return fmt::format("{}={}: not on or off", name, in_quotes(*v));
    }
    return std::nullopt;
  };
  if (auto e = on_off("SIDEWELL_SIM_ACCESSIBILITY", c.accessibility)) return base::Err{std::move(*e)};
  if (auto e = on_off("SIDEWELL_SIM_VIRTUAL_DISPLAYS", c.virtual_displays.available)) return base::Err{std::move(*e)};
  return c;
}

base::Result<ControlFile, std::string> read_control_file(const Control& base, std::string_view text) {
  // Repeated keys are refused: the parser's callback sees every key of every
  // object, one set of keys per open object.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> repeated;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) open.emplace_back();
    if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (event == json::parse_event_t::key && !open.empty() && !repeated) {
      const std::string key = parsed.get<std::string>();
      if (!open.back().insert(key).second) repeated = key;
    }
    return true;
  };
  const json doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Err{std::string("not valid JSON")};
  if (repeated) return base::Err{fmt::format("key {} is given twice", in_quotes(*repeated))};
  if (!doc.is_object()) return base::Err{std::string("not a JSON object")};
  ControlFile out{base, {}};
  try {
    read_top(doc, out);
  } catch (const Fail& f) {
    return base::Err{f.message};
  }
  return out;
}

}  // namespace macsim
