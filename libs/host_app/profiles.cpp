/*
 * Checks free text, numbers and panel sizes, and keeps a map of device profiles keyed by the hex
 * form of the public key. The setters go through `change`, which edits a copy, compares it with
 * the old profile and then stores or erases the entry. The two authentication methods first take
 * the identifier away from the other profiles with `take_from_others`, then record it with
 * `change`. Bad input comes back as a value: an empty optional, or a refusal that can describe
 * itself.
 */
#include "host_app/profiles.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "base/utf8.hpp"

namespace host_app::profiles {
namespace {

using transport::secure::keys::PublicKey;

// How a trimmed free text fails the rules for names, if it does.
std::optional<NicknameRefused::Kind> check_text(std::string_view text, std::size_t max_chars) {
  // Counts code points, not bytes: 40 two-byte letters fill 80 bytes and still pass a limit of 40.
  std::size_t chars = 0;
  base::utf8::Cursor cursor(text);
  while (auto cp = cursor.next()) {
    if (!cp->valid) return NicknameRefused::Kind::NotText;
    if (base::utf8::is_control(cp->value)) return NicknameRefused::Kind::ControlCharacter;
    ++chars;
  }
  // Tested after the whole text was read, so a long text that also holds a tab is refused for the
  // tab, not for its length.
  if (chars > max_chars) return NicknameRefused::Kind::TooLong;
  return std::nullopt;
}

std::optional<std::uint16_t> parse_side(std::string_view text) {
  const auto value = parse_digits(text);
  // The range is tested on the 64-bit value, before the cast: in sixteen bits 65537 would become 1
  // and pass.
  if (!value || *value < 1 || *value > kMaxPanelSide) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

// ---- texts ----

std::string NicknameRefused::text() const {
  switch (kind) {
    case Kind::TooLong:
      return fmt::format("a nickname has at most {} characters", kMaxNicknameChars);
    case Kind::ControlCharacter:
      return "a nickname cannot hold control characters";
    case Kind::NotText:
      return "a nickname must be UTF-8 text";
  }
  return "a nickname cannot be read";
}

base::Result<std::optional<std::string>, NicknameRefused> parse_nickname(std::string_view text) {
  const std::string_view kept = base::utf8::trim_white_space(text);
  if (kept.empty()) return std::optional<std::string>();
  if (auto refused = check_text(kept, kMaxNicknameChars)) return base::Err{NicknameRefused{*refused}};
  return std::optional<std::string>(std::string(kept));
}

std::optional<std::string> parse_model(std::string_view text) {
  const std::string_view kept = base::utf8::trim_white_space(text);
  // A value from `check_text` means the text broke a rule; which rule is not passed on.
  if (kept.empty() || check_text(kept, kMaxModelChars)) return std::nullopt;
  return std::string(kept);
}

bool same_usb_serial(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit 5
    // gives exactly the maximum and passes, while for 6 the bound drops to 1844674407370955160 and
    // the text is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<PanelSize> PanelSize::parse(std::string_view text) {
  // Splits at the first 'x'. A second one lands in the height, as in "2048x1", where
  // `parse_digits` refuses it; a missing side is an empty text and is refused too.
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto width = parse_side(text.substr(0, x));
  const auto height = parse_side(text.substr(x + 1));
  if (!width || !height) return std::nullopt;
  return PanelSize{*width, *height};
}

std::string PanelSize::text() const { return fmt::format("{}x{}", width, height); }

// ---- the book ----

ProfileBook::ProfileBook(ProfileMap profiles) : profiles_(std::move(profiles)) {
  // Loaded entries do not pass through `change`, so the rule against default profiles has to be
  // established here.
  std::erase_if(profiles_, [](const auto& entry) { return entry.second.is_default(); });
}

DeviceProfile ProfileBook::profile(const PublicKey& key) const {
  auto it = profiles_.find(key.to_hex());
  return it == profiles_.end() ? DeviceProfile{} : it->second;
}

bool ProfileBook::forget(const PublicKey& key) { return profiles_.erase(key.to_hex()) > 0; }

// Runs `apply` on a copy, starting from a default profile when the device has none. Marking an
// unknown device as not favourite thus compares two defaults, returns false and inserts nothing.
template <class Change>
bool ProfileBook::change(const PublicKey& key, Change apply) {
  std::string id = key.to_hex();
  auto it = profiles_.find(id);
  const DeviceProfile old = it == profiles_.end() ? DeviceProfile{} : it->second;
  DeviceProfile updated = old;
  apply(updated);
  if (updated == old) return false;
  // The entry is sure to exist here: `updated` differs from `old`, so `old` was not the default.
  if (updated.is_default()) {
    profiles_.erase(id);
  } else {
    profiles_.insert_or_assign(std::move(id), std::move(updated));
  }
  return true;
}

template <class Holds, class Clear>
bool ProfileBook::take_from_others(const std::string& id, Holds holds, Clear clear) {
  bool changed = false;
  for (auto it = profiles_.begin(); it != profiles_.end();) {
    // The device's own entry is skipped, so authenticating again with the same value is not
    // reported as a change.
    if (it->first != id && holds(it->second)) {
      clear(it->second);
      changed = true;
      if (it->second.is_default()) {
        // `erase` returns the following entry, so the increment below must be skipped or that
        // entry would go unchecked.
        it = profiles_.erase(it);
        continue;
      }
    }
    ++it;
  }
  return changed;
}

bool ProfileBook::set_favorite(const PublicKey& key, bool favorite) {
  return change(key, [&](DeviceProfile& p) { p.favorite = favorite; });
}

bool ProfileBook::set_nickname(const PublicKey& key, std::optional<std::string> nickname) {
  return change(key, [&](DeviceProfile& p) { p.nickname = std::move(nickname); });
}

bool ProfileBook::set_video(const PublicKey& key, host_core::stream_choice::VideoChoice video) {
  return change(key, [&](DeviceProfile& p) { p.video = video; });
}

bool ProfileBook::set_frame_rate(const PublicKey& key, host_core::stream_choice::FrameRateChoice frame_rate) {
  return change(key, [&](DeviceProfile& p) { p.frame_rate = frame_rate; });
}

bool ProfileBook::started_streaming(const PublicKey& key, const SessionFacts& facts, std::uint64_t unix_seconds) {
  return change(key, [&](DeviceProfile& p) {
    // A refused model leaves the earlier one in place.
    if (auto model = parse_model(facts.model)) p.model = std::move(*model);
    if (facts.panel) p.panel = facts.panel;
    if (facts.decoders) p.decoders = facts.decoders;
    p.last_connected = unix_seconds;
    p.last_link = facts.link;
  });
}

bool ProfileBook::authenticated_on_usb(const PublicKey& key, std::string_view serial) {
  // Both steps run as separate statements; joined in one `||`, a successful take would skip
  // storing the serial.
  const bool taken = take_from_others(
      key.to_hex(),
      [&](const DeviceProfile& p) { return p.usb_serial && same_usb_serial(*p.usb_serial, serial); },
      [](DeviceProfile& p) { p.usb_serial.reset(); });
  // `change` compares the stored text exactly, so the same serial in other letter case counts as a
  // change and replaces the old spelling.
  const bool set = change(key, [&](DeviceProfile& p) { p.usb_serial = std::string(serial); });
  return taken || set;
}

bool ProfileBook::authenticated_on_network(const PublicKey& key, std::uint64_t discovery_id) {
  const bool taken = take_from_others(
      key.to_hex(), [&](const DeviceProfile& p) { return p.discovery_id == discovery_id; },
      [](DeviceProfile& p) { p.discovery_id.reset(); });
  const bool set = change(key, [&](DeviceProfile& p) { p.discovery_id = discovery_id; });
  return taken || set;
}

}  // namespace host_app::profiles
