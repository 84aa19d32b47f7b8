#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace base {

// The whole of a small file, bytes as they are; nothing when it is missing
// or cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace base
