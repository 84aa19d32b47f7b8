#include "desktop/app_info.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace desktop::app_info {

OsInfo macos_info(const std::optional<std::string>& version_output) {
  OsInfo info;
  if (version_output) {
    const std::string_view version = base::utf8::trim_white_space(*version_output);
    if (!version.empty()) info.text = fmt::format("macOS {}", version);
  }
  return info;
}

AppInfo AppInfo::create(const files::Folders& folders, const OsInfo& os, bool demo) {
  AppInfo info;
  info.os = os.text;
  info.os_name = os.name;
  info.os_build = os.build;
  info.os_language = os.language;
  info.log_dir = base::utf8::to_valid(folders.log.string());
  info.metrics_dir = base::utf8::to_valid(folders.metrics.string());
  info.demo = demo;
  return info;
}

nlohmann::ordered_json AppInfo::to_json() const {
  nlohmann::ordered_json out;
  out["version"] = version;
  out["build"] = build;
  out["os"] = os;
  out["osName"] = os_name;
  out["osBuild"] = os_build ? nlohmann::ordered_json(*os_build) : nlohmann::ordered_json(nullptr);
  out["osLanguage"] = os_language ? nlohmann::ordered_json(*os_language) : nlohmann::ordered_json(nullptr);
  out["logDir"] = log_dir;
  out["metricsDir"] = metrics_dir;
  out["development"] = development;
  out["demo"] = demo;
  out["firstRelease"] = first_release;
  return out;
}

}  // namespace desktop::app_info
