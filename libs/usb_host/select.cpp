/*
 * Decides for each listed device whether the host takes it, and checks serial numbers that a
 * person typed. A call to select first drops memory of devices that left the bus, then refreshes
 * the ports of matching phones, and gives its verdicts last, so an accessory is judged against
 * up-to-date ports. An accessory that is taken is remembered by its key, which later calls
 * consult.
 */
#include "usb_host/select.hpp"

#include <algorithm>
#include <unordered_set>

namespace usb_host::select {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Forgets the keys that are absent from the current listing, so a device that is plugged in again
// starts afresh. The views in listed point into the caller's entries and are valid during the
// call.
template <class Set>
void keep_listed(Set& set, const std::unordered_set<std::string_view>& listed) {
  std::erase_if(set, [&](const std::string& key) { return !listed.contains(key); });
}

}  // namespace

// Without a list everything matches, even a device with no serial; with a list, a missing serial
// never does. The device's serial is trimmed and case is ignored, so " ABC123 " matches a listed
// "abc123".
bool Selector::matches(const std::optional<std::string>& serial) const {
  const auto* listed = std::get_if<Serials>(&selection_);
  if (!listed) return true;
  if (!serial) return false;
  const auto mine = devices::trim(*serial);
  return std::any_of(listed->serials.begin(), listed->serials.end(),
                     [&](const std::string& wanted) { return equal_ignoring_case(mine, wanted); });
}

std::vector<Verdict> Selector::select(const std::vector<Seen>& seen, Instant now) {
  using devices::DeviceKind;
  std::unordered_set<std::string_view> listed;
  for (const Seen& s : seen) listed.insert(s.key);
  keep_listed(taken_, listed);
  keep_listed(reported_, listed);

  // The time is renewed at each listing that shows the phone, so the port's memory counts from the
  // last sighting, not the first.
  for (const Seen& s : seen)
    if (s.kind == DeviceKind::Android && s.location && matches(s.serial)) taken_locations_[*s.location] = now;
  // The limit itself is already too late: a phone last seen at 0 s still holds its port at 14 s,
  // but not at 15 s.
  std::erase_if(taken_locations_, [&](const auto& entry) { return now - entry.second >= kPortMemory; });

  std::vector<Verdict> verdicts;
  verdicts.reserve(seen.size());
  for (const Seen& s : seen) {
    bool take = false;
    switch (s.kind) {
      case DeviceKind::Other: verdicts.push_back(Verdict::Ignore); continue;
      case DeviceKind::Android: take = matches(s.serial); break;
      case DeviceKind::Accessory:
        take = std::holds_alternative<All>(selection_) || taken_.contains(s.key) || matches(s.serial) ||
               (s.location && taken_locations_.contains(*s.location));
        // Keeps the accessory taken after its port's memory has run out, for as long as it stays
        // listed.
        if (take) taken_.insert(s.key);
        break;
    }
    if (take) {
      // A device that is taken now and refused later is reported as left alone again.
      reported_.erase(s.key);
      verdicts.push_back(Verdict::Take);
    } else if (reported_.insert(s.key).second) {
      verdicts.push_back(Verdict::LeftAlone);
    } else {
      verdicts.push_back(Verdict::Ignore);
    }
  }
  return verdicts;
}

std::string SerialError::text() const {
  switch (kind) {
    case Kind::Empty: return "a USB serial number cannot be empty";
    case Kind::TooLong: return fmt::format("a USB serial number has at most {} characters", kMaxSerialBytes);
    case Kind::NotPrintable: return "a USB serial number is printable ASCII without spaces (as `adb devices` lists it)";
  }
  return "a USB serial number is not valid";
}

base::Result<std::string, SerialError> parse_serial(std::string_view text) {
  const auto serial = devices::trim(text);
  if (serial.empty()) return base::Err{SerialError{SerialError::Kind::Empty}};
  if (serial.size() > kMaxSerialBytes) return base::Err{SerialError{SerialError::Kind::TooLong}};
  for (const char c : serial) {
    const auto byte = static_cast<unsigned char>(c);
    // The accepted range runs from '!' to '~'. It shuts out the space (0x20), control characters,
    // DEL (0x7F) and the bytes of non-ASCII UTF-8 characters.
    if (byte < 0x21 || byte > 0x7E) return base::Err{SerialError{SerialError::Kind::NotPrintable}};
  }
  return std::string(serial);
}

}  // namespace usb_host::select
