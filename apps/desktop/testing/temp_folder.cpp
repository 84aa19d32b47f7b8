#include "desktop/testing/temp_folder.hpp"

#include <stdlib.h>

#include <string>
#include <system_error>

#include "base/check.hpp"

namespace desktop::testing {

TempFolder::TempFolder(std::string_view what, const std::filesystem::path& under) {
  std::string pattern = (under / ("sidewell-" + std::string(what) + "-XXXXXX")).string();
  SW_CHECK(mkdtemp(pattern.data()) != nullptr, "cannot make a temporary folder");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace desktop::testing
