#pragma once
// The application's facts for the page (version, build, operating system,
// folders, flags) and the operating system's facts they carry, worked out
// once per process.
//
// Plain values: any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/files.hpp"

namespace desktop::app_info {

inline constexpr std::string_view kVersion = "0.1.2";
inline constexpr std::uint32_t kBuild = 879;
// The page accepts this word alone.
inline constexpr std::string_view kOsName = "macos";

struct OsInfo {
  std::string text = "macOS";             // "macOS 14.5", or "macOS" without a version
  std::optional<std::string> language;   // the computer's interface language tag
  std::optional<std::uint32_t> build;     // none on macOS
  std::string name{kOsName};

  bool operator==(const OsInfo&) const = default;
};

// From the version tool's output (none when it did not run or failed):
// "macOS {trimmed version}", or "macOS" when nothing is left.
OsInfo macos_info(const std::optional<std::string>& version_output);

struct AppInfo {
  std::string version{kVersion};
  std::uint32_t build = kBuild;
  std::string os;
  std::string os_name;
  std::optional<std::uint32_t> os_build;
  std::optional<std::string> os_language;
  std::string log_dir;
  std::string metrics_dir;
  bool development = false;
  bool demo = false;
  bool first_release = false;

  static AppInfo create(const files::Folders& folders, const OsInfo& os, bool demo);
  // Keys in the page's order: version, build, os, osName, osBuild,
  // osLanguage, logDir, metricsDir, development, demo, firstRelease.
  nlohmann::ordered_json to_json() const;
};

}  // namespace desktop::app_info
