#include "desktop/documents.hpp"

#include <fmt/format.h>

#include <optional>

#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "base/file.hpp"

namespace desktop::documents {
namespace {

namespace fs = std::filesystem;

// The notices run to a few megabytes at most; more is not ours.
constexpr std::size_t kMaxDocumentBytes = 16 * 1024 * 1024;

std::string cleaned(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

std::vector<fs::path> folders(const fs::path& executable_folder) {
  std::vector<fs::path> out{executable_folder};
  const fs::path parent = executable_folder.parent_path();
  if (executable_folder.filename() == "MacOS" && parent.filename() == "Contents")
    out.push_back(parent / "Resources");
  return out;
}

base::Result<std::string, std::string> read(std::string_view name, const std::vector<fs::path>& folders) {
  std::string_view file;
  if (name == "licence")
    file = kLicence;
  else if (name == "notices")
    file = kNotices;
  else
    return base::Err{fmt::format("no document named {}", base::quoted(name))};

  std::optional<std::string> last_error;
  for (const auto& folder : folders) {
    auto text = base::read_file(folder / file, kMaxDocumentBytes);
    if (!text.ok()) {
      last_error = text.error().text;
      continue;
    }
    if (!base::utf8::is_valid(*text)) {
      last_error = "not UTF-8 text";
      continue;
    }
    return cleaned(*text);
  }
  return base::Err{fmt::format("cannot read {}: {}", file, last_error.value_or("no folder"))};
}

}  // namespace desktop::documents
