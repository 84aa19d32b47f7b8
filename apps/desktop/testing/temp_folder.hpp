#pragma once
// A fresh folder under the system's temporary folder for one test, removed
// with everything in it when the owner goes.

#include <filesystem>
#include <string_view>

namespace desktop::testing {

class TempFolder {
 public:
  // "sidewell-<what>-XXXXXX" under `under` (the temporary folder unless
  // given); aborts when none can be made.
  explicit TempFolder(std::string_view what,
                      const std::filesystem::path& under = std::filesystem::temp_directory_path());
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace desktop::testing
