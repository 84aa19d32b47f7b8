#pragma once
// Files of the desktop application.

#include <filesystem>
#include <optional>

#include "base/bytes.hpp"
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

// Rewrites a small file of ours as a whole, so a reader sees the old contents
// or the new, never half of them: the contents go to PATH.new ("a.txt.new",
// the name kept whole), are flushed to the disk, and the temporary file is
// renamed over the path; then the folder is flushed so the rename survives a
// power cut. Missing parent folders are made first (0777 before the umask).
//
// Errors are the system's, of the step that failed. A failed write or flush
// of the temporary file leaves it behind (the next call overwrites it); a
// failed rename removes it and returns the rename's error. Takes no lock: each
// file has one writer.
base::Result<void, base::IoError> write_replacing(const std::filesystem::path& path,
                                                  base::ByteSpan contents);

}  // namespace desktop::files
