#include "desktop/repair.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace desktop::repair {
namespace {

std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  base::utf8::Cursor cursor(text);
  while (cursor.next()) ++n;
  return n;
}

bool accepted_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxInstanceIdBytes || id.size() <= 7) return false;
  for (const char c : id)
    if (c < '!' || c > '~' || c == '"') return false;
  constexpr std::string_view kPrefix = "USB\\VID_";
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = id[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view json_word(RepairOutcome outcome) {
  switch (outcome) {
    case RepairOutcome::Done: return "done";
    case RepairOutcome::RestartNeeded: return "restartNeeded";
    case RepairOutcome::Failed: return "failed";
    case RepairOutcome::Missing: return "missing";
  }
  return "failed";
}

std::string app_dir_argument(const std::filesystem::path& folder) {
  std::string text = base::utf8::to_valid(folder.string());
  if (characters(text) > 3)
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return fmt::format("--app-dir \"{}\"", text);
}

std::optional<std::string> cable_arguments(bool unbind, std::string_view instance_id,
                                           const std::filesystem::path& app_folder) {
  if (!accepted_id(instance_id)) return std::nullopt;
  return fmt::format("{} --instance \"{}\" {}", unbind ? "unbind-usb" : "bind-usb", instance_id,
                     app_dir_argument(app_folder));
}

}  // namespace desktop::repair
