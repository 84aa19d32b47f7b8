#pragma once
// The marker an update's installer leaves in the application folder,
// "update-started.ini": lines "from=", "to=" and "at=" naming the version it
// updates from, the one it installs and when it started. The app only reads
// it; every rule here is a pure function of the file's bytes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace host_app::update {

inline constexpr std::size_t kMaxMarkerBytes = 512;

struct StartedUpdate {
  std::string from;  // a valid version
  std::string to;    // a valid version
  std::uint64_t at = 0;  // as the installer wrote it

  // None when the file is missing, unreadable, over 512 bytes, not UTF-8 or
  // rejected by parse. Never writes or removes it.
  static std::optional<StartedUpdate> load(const std::filesystem::path& path);
  // The first line of each key decides, even when its value is invalid.
  static std::optional<StartedUpdate> parse(std::string_view text);

  friend bool operator==(const StartedUpdate&, const StartedUpdate&) = default;
};

// 1 to 64 bytes of ASCII letters, digits, ".", "-" and "+", whose part before
// the first "-" or "+" is three runs of digits joined by two dots.
bool is_version(std::string_view text);

struct StartResult {
  enum class Kind : std::uint8_t { Updated, NotInstalled };
  Kind kind = Kind::Updated;
  std::string version;  // the marker's `to`

  friend bool operator==(const StartResult&, const StartResult&) = default;
};

// Updated when the running version is the marker's `to`, NotInstalled when
// it is still its `from`, none otherwise; compared byte for byte.
std::optional<StartResult> result_at_start(const StartedUpdate& started, std::string_view running);

}  // namespace host_app::update
