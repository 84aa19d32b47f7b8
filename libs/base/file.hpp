#pragma once
// Small files of our own, read back whole and rewritten whole: settings,
// markers, queues, counts and reports. Pure file work; any thread. Neither
// function takes a lock: each file has one writer.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/io_error.hpp"
#include "base/result.hpp"

namespace base {

// The bytes of a regular file of at most `max_bytes` bytes, as they are. It
// is opened without blocking, so a pipe or a device left in the file's place
// is refused at once instead of holding the reader up, and it is read no
// further than one byte past the limit. Errors: the system's (a missing file
// is NotFound, a folder "Is a directory"); InvalidInput "not a regular file";
// InvalidData "larger than N bytes".
Result<std::string, IoError> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Told, in one line without an area prefix, that a replacing write's new
// file is in place but its folder could not be flushed to the disk; the
// caller's module logs it. The write has succeeded all the same.
using FolderNotFlushed = std::function<void(std::string_view text)>;

// Rewrites a file whole, so that a reader sees the old contents or the new,
// never part of them: creates the missing parent folders (0777 before the
// umask), writes the contents to the path with ".new" appended to its whole
// name (mode 0666 before the umask), flushes that file to the disk, renames
// it over the path, then flushes the folder.
//
// A failure up to the rename is the step's system error; the old file stays
// as it was and the temporary file is removed. The folder's flush only makes
// the rename survive a power cut: its failure goes to `not_flushed` (when
// given) and the write still succeeds, since the new file is in place.
Result<void, IoError> write_replacing(const std::filesystem::path& path, ByteSpan contents,
                                      const FolderNotFlushed& not_flushed);

}  // namespace base
