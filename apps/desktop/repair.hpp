#pragma once
// The cable and repair commands' pieces: what they answer the page, and the
// command lines handed to the setup helper program. The instance ID comes
// from a device, so it is checked before it reaches a command line.
//
// Pure functions: any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace desktop::repair {

enum class RepairOutcome : std::uint8_t { Done, RestartNeeded, Failed, Missing };
// "done", "restartNeeded", "failed", "missing".
std::string_view json_word(RepairOutcome outcome);

inline constexpr std::size_t kMaxInstanceIdBytes = 200;

// "--app-dir \"FOLDER\"", the folder's trailing "/" and "\" removed when it
// is longer than three characters.
std::string app_dir_argument(const std::filesystem::path& folder);

// "bind-usb --instance \"ID\" --app-dir \"…\"" (or "unbind-usb …"); none
// unless the ID is 8 to 200 printable ASCII bytes without a space or a
// double quote, beginning "USB\VID_" in any letter case.
std::optional<std::string> cable_arguments(bool unbind, std::string_view instance_id,
                                           const std::filesystem::path& app_folder);

}  // namespace desktop::repair
