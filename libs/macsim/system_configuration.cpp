// SystemConfiguration's computer names.

#include "macsim/system_configuration.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "macsim/detail/world.hpp"

using namespace macsim::detail;

namespace {

using macsim::NameAnswer;

// The host-name files are a line or a few.
constexpr std::size_t kMaxNameFileBytes = 64 * 1024;

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// Each line of the text that is neither empty nor a comment, trimmed, until
// `take` answers true.
template <class Take>
void each_line(std::string_view text, Take take) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (take(line)) return;
  }
}

// A value of an environment-style file: in double quotes with backslash
// escapes, in single quotes as it stands, or bare.
std::string unquoted(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

// PRETTY_HOSTNAME of /etc/machine-info (the last one given); none when unset
// or empty.
std::optional<std::string> pretty_name(std::string_view text) {
  constexpr std::string_view kKey = "PRETTY_HOSTNAME";
  std::optional<std::string> name;
  each_line(text, [&](std::string_view line) {
    const auto equals = line.find('=');
    if (equals != std::string_view::npos && trimmed(line.substr(0, equals)) == kKey)
      name = unquoted(trimmed(line.substr(equals + 1)));
    return false;
  });
  if (name && name->empty()) return std::nullopt;
  return name;
}

// The first line of /etc/hostname that is neither empty nor a comment.
std::optional<std::string> static_name(std::string_view text) {
  std::optional<std::string> name;
  each_line(text, [&](std::string_view line) {
    name = std::string(line);
    return true;
  });
  return name;
}

std::optional<std::string> answer(const NameAnswer& a, const std::string& path,
                                  std::optional<std::string> (*from_file)(std::string_view)) {
  switch (a.source) {
    case NameAnswer::Source::kGiven:
      return a.text;
    case NameAnswer::Source::kNone:
      return std::nullopt;
    case NameAnswer::Source::kMachine:
      break;
  }
  const auto text = base::read_file(path, kMaxNameFileBytes);
  return text.ok() ? from_file(*text) : std::nullopt;
}

macsim::SystemConfigurationControl settings() {
  World& w = world();
  std::lock_guard lock(w.lock);
  return w.control.system_configuration;
}

// A new string of the name; NULL without one, or when it is not UTF-8.
CFStringRef copied(const char* call, const std::optional<std::string>& name) {
  CFStringRef s = name ? CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(name->data()),
                                                 static_cast<CFIndex>(name->size()), kCFStringEncodingUTF8, 0)
                       : nullptr;
  trace("call", call, {{"name", s ? nlohmann::json(*name) : nlohmann::json()}});
  return s;
}

}  // namespace

extern "C" {

CFStringRef SCDynamicStoreCopyComputerName(SCDynamicStoreRef, CFStringEncoding* name_encoding) {
  const auto sc = settings();
  CFStringRef s = copied("SCDynamicStoreCopyComputerName", answer(sc.computer_name, sc.machine_info, pretty_name));
  if (s && name_encoding) *name_encoding = kCFStringEncodingUTF8;
  return s;
}

CFStringRef SCDynamicStoreCopyLocalHostName(SCDynamicStoreRef) {
  const auto sc = settings();
  return copied("SCDynamicStoreCopyLocalHostName", answer(sc.local_host_name, sc.hostname_file, static_name));
}

}  // extern "C"
