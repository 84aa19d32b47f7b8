#pragma once
// "settings.ini", the application service's own settings: whether touch and
// pen input is applied, and each paired device's orientation and profile, one
// "device.<id>.<field>=<value>" line per value that is not the default.
//
// The file is read once at start and rewritten whole after every saved
// change. Reading never fails: a line it cannot use is skipped. Part of the
// app's file services (host_app::files).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "host_app/orientation.hpp"
#include "host_app/profiles.hpp"
#include "protocol/protocol.hpp"

namespace host_app::files {

inline constexpr std::string_view kSettingsFileName = "settings.ini";
// At most this many devices are read from a file.
inline constexpr std::size_t kMaxSettingsDevices = 256;
// Far above what the app writes (256 devices of a dozen short lines); a
// larger file is not the app's.
inline constexpr std::uint64_t kMaxSettingsBytes = 16 * 1024 * 1024;
// Accepted "last_connected" values: 2020-01-01 to 2100-01-01, 00:00:00 UTC.
inline constexpr std::uint64_t kFirstLastConnected = 1'577'836'800;
inline constexpr std::uint64_t kFinalLastConnected = 4'102'444'800;

// A settings file start-up moved out of the way.
struct SetAside {
  std::filesystem::path kept_as;
  std::string log_line;  // "app: cannot read the settings in ..."
};

struct SetAsideError {
  std::filesystem::path path;
  std::string reason;      // why the file is unusable
  base::IoError failure;   // why it could not be moved
  // "cannot read the settings in {} ({}), and cannot keep them aside ({})"
  std::string text() const;
};

struct Settings {
  bool allow_input = true;
  orientation::OrientationMap orientations;  // no default entries after reading
  profiles::ProfileMap profiles;             // no default entries after reading

  // The file's settings; the defaults when it is missing, cannot be read,
  // is not UTF-8 or is larger than kMaxSettingsBytes. Reports nothing.
  static Settings load(const std::filesystem::path& path);
  static Settings parse(std::string_view text);
  // The whole file; the same settings give the same bytes.
  std::string to_text() const;

  // A file that exists but cannot be read, is not UTF-8 or is too large is
  // renamed to "<path>.bad" (replacing an older one), so that the next save
  // of defaults does not erase it. None when the file is missing or usable.
  // Start-up calls it before load; when it fails the caller must not save
  // over the file.
  static base::Result<std::optional<SetAside>, SetAsideError> set_aside_unusable(
      const std::filesystem::path& path);

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The codec words of a set in the order H.264, HEVC, AV1, joined by ",".
std::string codecs_text(protocol::CodecSet codecs);

}  // namespace host_app::files
