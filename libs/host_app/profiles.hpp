#pragma once
// What the user chose for each paired device and what the app learned about
// it, keyed by the device's public key in 64 lower-case hex digits. The book
// belongs to the control loop's thread; other threads get copies.
//
// A profile equal to the default is never kept: every change that would
// leave one removes the entry instead, and reports whether anything changed
// so the caller saves the settings only then.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "host_app/devices.hpp"
#include "host_core/stream_choice.hpp"
#include "protocol/protocol.hpp"
#include "transport/secure/keys.hpp"

namespace host_app::profiles {

inline constexpr std::size_t kMaxNicknameChars = 40;
inline constexpr std::size_t kMaxModelChars = 80;
inline constexpr std::uint16_t kMaxPanelSide = 8192;

struct PanelSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  // "2732x2048": decimal digits only, each side 1 to 8192; no sign, space or
  // trimming.
  static std::optional<PanelSize> parse(std::string_view text);
  std::string text() const;

  friend bool operator==(const PanelSize&, const PanelSize&) = default;
};

struct DeviceProfile {
  std::optional<std::string> nickname;  // 1 to 40 characters, no control character
  bool favorite = false;
  host_core::stream_choice::VideoChoice video;
  host_core::stream_choice::FrameRateChoice frame_rate;
  std::optional<protocol::CodecSet> decoders;  // as of the last streaming session
  std::optional<std::uint64_t> discovery_id;    // as of the last network authentication
  std::optional<std::string> usb_serial;        // as of the last cable authentication
  std::string model;                            // empty until known
  std::optional<PanelSize> panel;
  std::optional<std::uint64_t> last_connected;  // Unix seconds of the last streaming start
  std::optional<devices::Link> last_link;

  bool is_default() const { return *this == DeviceProfile{}; }
  friend bool operator==(const DeviceProfile&, const DeviceProfile&) = default;
};

// What the first frame of a session tells about the device.
struct SessionFacts {
  std::string model;  // as the device reported it; kept only when parse_model accepts it
  std::optional<PanelSize> panel;
  std::optional<protocol::CodecSet> decoders;
  devices::Link link = devices::Link::Wifi;
};

using ProfileMap = std::map<std::string, DeviceProfile, std::less<>>;

class ProfileBook {
 public:
  // The profiles read from the settings; default ones are dropped.
  explicit ProfileBook(ProfileMap profiles = {});

  // A copy, or the default profile.
  DeviceProfile profile(const transport::secure::keys::PublicKey& key) const;
  const ProfileMap& profiles() const { return profiles_; }

  // True when there was a profile.
  bool forget(const transport::secure::keys::PublicKey& key);

  // Each returns whether the book changed.
  bool set_favorite(const transport::secure::keys::PublicKey& key, bool favorite);
  // `nickname` has passed parse_nickname; none clears it.
  bool set_nickname(const transport::secure::keys::PublicKey& key, std::optional<std::string> nickname);
  bool set_video(const transport::secure::keys::PublicKey& key, host_core::stream_choice::VideoChoice video);
  bool set_frame_rate(const transport::secure::keys::PublicKey& key,
                      host_core::stream_choice::FrameRateChoice frame_rate);
  // The first frame went out: the model when parse_model accepts it, the
  // panel and decoders when present, and always the time and link.
  bool started_streaming(const transport::secure::keys::PublicKey& key, const SessionFacts& facts,
                         std::uint64_t unix_seconds);
  // A serial (compared ignoring ASCII case) or a discovery id belongs to one
  // profile at most: the device that authenticated with it last. The serial
  // is stored as given.
  bool authenticated_on_usb(const transport::secure::keys::PublicKey& key, std::string_view serial);
  bool authenticated_on_network(const transport::secure::keys::PublicKey& key, std::uint64_t discovery_id);

 private:
  template <class Change>
  bool change(const transport::secure::keys::PublicKey& key, Change apply);
  // Clears the field in every other profile whose value `holds` matches.
  template <class Holds, class Clear>
  bool take_from_others(const std::string& id, Holds holds, Clear clear);

  ProfileMap profiles_;  // never holds a default profile
};

struct NicknameRefused {
  enum class Kind : std::uint8_t { TooLong, ControlCharacter, NotText };
  Kind kind = Kind::TooLong;
  std::string text() const;
  bool operator==(const NicknameRefused&) const = default;
};

// A nickname the user typed, trimmed: none when nothing is left (clear the
// nickname), the nickname when it has at most 40 characters and no control
// character, refused otherwise.
base::Result<std::optional<std::string>, NicknameRefused> parse_nickname(std::string_view text);

// A model a device reported, trimmed: 1 to 80 characters, no control
// character.
std::optional<std::string> parse_model(std::string_view text);

// Whether two USB serials name one device: equal ignoring ASCII case.
bool same_usb_serial(std::string_view a, std::string_view b);

// ASCII digits only (leading zeros allowed) whose value fits 64 bits.
std::optional<std::uint64_t> parse_digits(std::string_view text);

}  // namespace host_app::profiles
