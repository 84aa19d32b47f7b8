#include "host_app/settings.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "host_app/devices.hpp"
#include "host_app/files.hpp"
#include "usb_host/select.hpp"

namespace host_app::files {
namespace {

using host_core::stream_choice::FrameRateChoice;
using host_core::stream_choice::VideoChoice;
using protocol::orientation::Orientation;

constexpr std::string_view kHeader = "# Sidewell settings, written by the app.";
constexpr std::string_view kDevicePrefix = "device.";
constexpr std::size_t kIdChars = 64;
constexpr std::size_t kDiscoveryIdChars = 16;

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// The id in lower case; none unless exactly 64 hex digits.
std::optional<std::string> device_id(std::string_view text) {
  if (text.size() != kIdChars) return std::nullopt;
  std::string id(text);
  for (char& c : id) {
    if (!hex_digit(c)) return std::nullopt;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return id;
}

std::optional<bool> parse_bool(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

std::optional<std::uint64_t> parse_discovery_id(std::string_view value) {
  if (value.size() != kDiscoveryIdChars) return std::nullopt;
  std::uint64_t id = 0;
  for (const char c : value) {
    const auto digit = hex_digit(c);
    if (!digit) return std::nullopt;
    id = id << 4 | *digit;
  }
  return id;
}

// Every item a codec word, none twice, at least one; else nothing at all.
std::optional<protocol::CodecSet> parse_decoders(std::string_view value) {
  std::uint8_t bits = 0;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view item = base::utf8::trim_white_space(value.substr(0, comma));
    const auto codec = host_core::stream_choice::codec_from_word(item);
    if (!codec) return std::nullopt;
    const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(*codec));
    if (bits & bit) return std::nullopt;
    bits |= bit;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return protocol::CodecSet(bits);
}

std::optional<std::uint64_t> parse_last_connected(std::string_view value) {
  const auto seconds = profiles::parse_digits(value);
  if (!seconds || *seconds < kFirstLastConnected || *seconds > kFinalLastConnected) return std::nullopt;
  return seconds;
}

void apply_orientation_field(orientation::DeviceOrientation& setting, std::string_view field,
                             std::string_view value) {
  if (field == "orientation") {
    if (value == "landscape") setting.orientation = Orientation::Landscape;
    if (value == "portrait") setting.orientation = Orientation::Portrait;
    if (value == "ask") setting.orientation.reset();
  } else if (auto on = parse_bool(value)) {
    setting.follow_rotation = *on;
  }
}

// A field not listed or a value not accepted leaves the profile as it was.
void apply_profile_field(profiles::DeviceProfile& p, std::string_view field, std::string_view value) {
  if (field == "nickname") {
    auto nickname = profiles::parse_nickname(value);
    if (nickname.ok() && nickname->has_value()) p.nickname = std::move(**nickname);
  } else if (field == "favorite") {
    if (auto on = parse_bool(value)) p.favorite = *on;
  } else if (field == "video") {
    if (auto video = VideoChoice::from_word(value)) p.video = *video;
  } else if (field == "frame_rate") {
    if (auto rate = FrameRateChoice::from_word(value)) p.frame_rate = *rate;
  } else if (field == "decoders") {
    if (auto decoders = parse_decoders(value)) p.decoders = decoders;
  } else if (field == "discovery_id") {
    if (auto id = parse_discovery_id(value)) p.discovery_id = id;
  } else if (field == "usb_serial") {
    if (auto serial = usb_host::select::parse_serial(value); serial.ok()) p.usb_serial = std::move(*serial);
  } else if (field == "model") {
    if (auto model = profiles::parse_model(value)) p.model = std::move(*model);
  } else if (field == "panel") {
    if (auto panel = profiles::PanelSize::parse(value)) p.panel = panel;
  } else if (field == "last_connected") {
    if (auto seconds = parse_last_connected(value)) p.last_connected = seconds;
  } else if (field == "last_link") {
    if (auto link = devices::link_from_word(value)) p.last_link = link;
  }
}

void put_line(std::string& out, std::string_view id, std::string_view field, std::string_view value) {
  out.append(kDevicePrefix).append(id).append(".").append(field).append("=").append(value).append("\n");
}

void put_orientation(std::string& out, std::string_view id, const orientation::DeviceOrientation& setting) {
  if (setting.orientation) {
    put_line(out, id, "orientation", orientation::orientation_word(*setting.orientation));
  }
  if (setting.follow_rotation) put_line(out, id, "follow_rotation", "true");
}

void put_profile(std::string& out, std::string_view id, const profiles::DeviceProfile& p) {
  if (p.nickname) put_line(out, id, "nickname", *p.nickname);
  if (p.favorite) put_line(out, id, "favorite", "true");
  if (!p.video.is_auto()) put_line(out, id, "video", p.video.word());
  if (!p.frame_rate.is_auto()) put_line(out, id, "frame_rate", p.frame_rate.word());
  if (p.decoders) put_line(out, id, "decoders", codecs_text(*p.decoders));
  if (p.discovery_id) put_line(out, id, "discovery_id", fmt::format("{:016x}", *p.discovery_id));
  if (p.usb_serial) put_line(out, id, "usb_serial", *p.usb_serial);
  if (!p.model.empty()) put_line(out, id, "model", p.model);
  if (p.panel) put_line(out, id, "panel", p.panel->text());
  if (p.last_connected) put_line(out, id, "last_connected", fmt::format("{}", *p.last_connected));
  if (p.last_link) put_line(out, id, "last_link", devices::link_word(*p.last_link));
}

// The file's bytes, or why they are not settings; a missing file is none.
enum class Unusable : std::uint8_t { No, Missing, Unreadable, TooLarge, NotUtf8 };

struct FileRead {
  Unusable verdict = Unusable::No;
  std::string bytes;
  base::IoError failure;  // Unreadable only
};

FileRead read_settings_file(const std::filesystem::path& path) {
  auto bytes = base::read_file(path, kMaxSettingsBytes);
  if (!bytes.ok()) {
    const int code = bytes.error().os_code;
    // A folder that is missing, or a file where it should be, holds no settings.
    if (code == ENOENT || code == ENOTDIR) return {Unusable::Missing, {}, {}};
    if (bytes.error().kind == base::IoKind::InvalidData) return {Unusable::TooLarge, {}, {}};
    return {Unusable::Unreadable, {}, std::move(bytes).error()};
  }
  if (!base::utf8::is_valid(*bytes)) return {Unusable::NotUtf8, {}, {}};
  return {Unusable::No, std::move(*bytes), {}};
}

}  // namespace

std::string codecs_text(protocol::CodecSet codecs) {
  std::string text;
  for (const protocol::Codec codec : protocol::kAllCodecs) {
    if (!codecs.contains(codec)) continue;
    if (!text.empty()) text += ',';
    text += host_core::stream_choice::codec_word(codec);
  }
  return text;
}

Settings Settings::parse(std::string_view text) {
  Settings settings;
  std::set<std::string, std::less<>> seen;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    line = base::utf8::trim_white_space(line);  // takes a "\r" before the "\n" too
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::utf8::trim_white_space(line.substr(0, eq));
    const std::string_view value = base::utf8::trim_white_space(line.substr(eq + 1));

    if (key == "allow_input") {
      if (auto on = parse_bool(value)) settings.allow_input = *on;
      continue;
    }
    if (!key.starts_with(kDevicePrefix)) continue;
    const std::string_view rest = key.substr(kDevicePrefix.size());
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) continue;
    auto id = device_id(rest.substr(0, dot));
    if (!id) continue;
    const std::string_view field = rest.substr(dot + 1);

    // Every well-formed id counts toward the limit, whatever its field.
    if (!seen.contains(*id)) {
      if (seen.size() >= kMaxSettingsDevices) continue;
      seen.insert(*id);
    }
    if (field == "orientation" || field == "follow_rotation") {
      apply_orientation_field(settings.orientations[std::move(*id)], field, value);
    } else {
      apply_profile_field(settings.profiles[std::move(*id)], field, value);
    }
  }
  std::erase_if(settings.orientations, [](const auto& entry) { return entry.second.is_default(); });
  std::erase_if(settings.profiles, [](const auto& entry) { return entry.second.is_default(); });
  return settings;
}

std::string Settings::to_text() const {
  std::string out;
  out.append(kHeader).append("\n");
  out.append("allow_input=").append(allow_input ? "true" : "false").append("\n");
  // The union of both maps' ids in ascending order.
  auto o = orientations.begin();
  auto p = profiles.begin();
  while (o != orientations.end() || p != profiles.end()) {
    const bool take_o = o != orientations.end() && (p == profiles.end() || o->first <= p->first);
    const bool take_p = p != profiles.end() && (o == orientations.end() || p->first <= o->first);
    const std::string& id = take_o ? o->first : p->first;
    if (take_o) put_orientation(out, id, (o++)->second);
    if (take_p) put_profile(out, id, (p++)->second);
  }
  return out;
}

Settings Settings::load(const std::filesystem::path& path) {
  FileRead read = read_settings_file(path);
  if (read.verdict != Unusable::No) return Settings{};
  return parse(read.bytes);
}

std::string SetAsideError::text() const {
  return fmt::format("cannot read the settings in {} ({}), and cannot keep them aside ({})", path.string(),
                     reason, failure.text);
}

base::Result<std::optional<SetAside>, SetAsideError> Settings::set_aside_unusable(
    const std::filesystem::path& path) {
  FileRead read = read_settings_file(path);
  std::string reason;
  switch (read.verdict) {
    case Unusable::No:
    case Unusable::Missing:
      return std::optional<SetAside>();
    case Unusable::Unreadable:
      reason = read.failure.text;
      break;
    case Unusable::TooLarge:
      reason = fmt::format("it is larger than {} MiB", kMaxSettingsBytes / (1024 * 1024));
      break;
    case Unusable::NotUtf8:
      reason = "it is not UTF-8 text";
      break;
  }
  std::filesystem::path kept = path;
  kept += ".bad";
  if (::rename(path.c_str(), kept.c_str()) != 0) {
    base::IoError failure = base::IoError::last_os_error();
    return base::Err{SetAsideError{path, std::move(reason), std::move(failure)}};
  }
  std::string line = fmt::format(
      "app: cannot read the settings in {} ({}); they are kept as {}, and the app starts with default settings",
      path.string(), reason, kept.string());
  return std::optional<SetAside>(SetAside{std::move(kept), std::move(line)});
}

}  // namespace host_app::files
