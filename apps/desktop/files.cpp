#include "desktop/files.hpp"

namespace desktop::files {

std::optional<Folders> Folders::resolve(const std::optional<std::filesystem::path>& override_dir,
                                        const host_app::files::EnvReader& env) {
  Folders folders;
  if (override_dir) {
    folders.app = *override_dir;
    folders.log = *override_dir / "logs";
  } else {
    auto app = host_app::files::app_dir(true, env);
    auto log = host_app::files::log_dir(true, env);
    if (!app || !log) return std::nullopt;
    folders.app = std::move(*app);
    folders.log = std::move(*log);
  }
  folders.metrics = folders.app / "metrics";
  return folders;
}

base::Result<void, base::IoError> write_replacing(const std::filesystem::path& path, base::ByteSpan contents,
                                                  const base::FolderNotFlushed& not_flushed) {
  return base::write_replacing(path, contents, not_flushed);
}

}  // namespace desktop::files
