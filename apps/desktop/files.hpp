#pragma once
// Files of the desktop application.

#include <filesystem>
#include <optional>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/io_error.hpp"
#include "base/result.hpp"
#include "host_app/files.hpp"

namespace desktop::files {

// Where the application keeps its files: the application folder, the log
// folder and the session-report folder.
struct Folders {
  std::filesystem::path app;
  std::filesystem::path log;
  std::filesystem::path metrics;

  // Without an override, HOME/Library/Application Support/Sidewell and
  // HOME/Library/Logs/Sidewell from `env` (none when HOME is unset, empty
  // or not text); with one (development builds), the override and its
  // "logs". `metrics` is the application folder's "metrics". Creates nothing.
  static std::optional<Folders> resolve(const std::optional<std::filesystem::path>& override_dir,
                                        const host_app::files::EnvReader& env);

  bool operator==(const Folders&) const = default;
};

// How the desktop rewrites a small file of its own (the window settings,
// the usage files, the crash reports' daily count, the launch agent):
// base::write_replacing. A reader sees the old contents or the new, never
// half of them; a folder that could not be flushed afterwards is told to
// `not_flushed` and is no failure.
base::Result<void, base::IoError> write_replacing(const std::filesystem::path& path, base::ByteSpan contents,
                                                  const base::FolderNotFlushed& not_flushed);

}  // namespace desktop::files
