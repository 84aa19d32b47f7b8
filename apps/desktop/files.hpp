#pragma once
// Files of the desktop application.

#include <filesystem>

#include "base/bytes.hpp"
#include "base/io_error.hpp"
#include "base/result.hpp"

namespace desktop::files {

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
