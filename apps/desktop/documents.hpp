#pragma once
// The licence documents shipped beside the program: "licence" is
// LICENSE.txt, "notices" THIRD-PARTY-NOTICES.txt. They are looked for in
// the executable's folder, then, inside an application bundle
// (X/Contents/MacOS), in X/Contents/Resources.
//
// Pure file reads: any thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace desktop::documents {

inline constexpr std::string_view kLicence = "LICENSE.txt";
inline constexpr std::string_view kNotices = "THIRD-PARTY-NOTICES.txt";

std::vector<std::filesystem::path> folders(const std::filesystem::path& executable_folder);

// The document's text without leading byte-order marks and with LF line
// ends; the refusal's text otherwise ("no document named \"x\"", "cannot
// read LICENSE.txt: …").
base::Result<std::string, std::string> read(std::string_view name, const std::vector<std::filesystem::path>& folders);

}  // namespace desktop::documents
