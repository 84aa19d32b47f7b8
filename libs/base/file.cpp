#include "base/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/fd.hpp"

namespace base {
namespace {

// Files the app creates are readable by the user's other tools; the umask
// decides the rest.
constexpr mode_t kFileMode = 0666;
constexpr std::size_t kReadChunk = 64 * 1024;

IoError from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return IoError::from_errno(ec.value());
  return IoError(IoKind::Other, ec.message());
}

Result<void, IoError> write_all(int fd, ByteSpan contents) {
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{IoError::last_os_error()};
    if (n == 0) return Err{IoError(IoKind::WriteZero, "failed to write whole buffer")};
    contents = contents.subspan(static_cast<std::size_t>(n));
  }
  return ok;
}

Result<void, IoError> write_flushed(const std::filesystem::path& path, ByteSpan contents) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
  if (!fd) return Err{IoError::last_os_error()};
  SW_TRY_VOID(write_all(fd.get(), contents));
  // Flushed before the rename: otherwise a power cut can leave the new name
  // on a file whose bytes never reached the disk.
  if (::fsync(fd.get()) != 0) return Err{IoError::last_os_error()};
  // A close can report a late write error (on network file systems).
  if (::close(fd.release()) != 0 && errno != EINTR) return Err{IoError::last_os_error()};
  return ok;
}

Result<void, IoError> flush_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Err{IoError::last_os_error()};
  if (::fsync(fd.get()) != 0) return Err{IoError::last_os_error()};
  return ok;
}

}  // namespace

Result<std::string, IoError> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Not blocking: opening a pipe for reading would wait for a writer.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Err{IoError::last_os_error()};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{IoError::last_os_error()};
  if (S_ISDIR(st.st_mode)) return Err{IoError::from_errno(EISDIR)};
  if (!S_ISREG(st.st_mode)) return Err{IoError(IoKind::InvalidInput, "not a regular file")};

  const auto too_large = [&] {
    return IoError(IoKind::InvalidData, fmt::format("larger than {} bytes", max_bytes));
  };
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (size > max_bytes) return Err{too_large()};
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size) + 1);
  // One byte past the limit tells a file that grew since the size was read.
  const std::size_t most = max_bytes + 1;
  while (bytes.size() < most) {
    const std::size_t at = bytes.size();
    const std::size_t want = std::min(kReadChunk, most - at);
    bytes.resize(at + want);
    const ssize_t n = ::read(fd.get(), bytes.data() + at, want);
    if (n < 0) {
      bytes.resize(at);
      if (errno == EINTR) continue;
      return Err{IoError::last_os_error()};
    }
    bytes.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  if (bytes.size() > max_bytes) return Err{too_large()};
  return bytes;
}

Result<void, IoError> write_replacing(const std::filesystem::path& path, ByteSpan contents,
                                      const FolderNotFlushed& not_flushed) {
  // An empty path names no file; "" + ".new" would land in the working folder.
  if (path.empty()) return Err{IoError::from_errno(ENOENT)};
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Err{from_error_code(ec)};
  }
  std::filesystem::path temporary = path;
  temporary += ".new";
  auto written = write_flushed(temporary, contents);
  if (written.ok() && ::rename(temporary.c_str(), path.c_str()) != 0) written = Err{IoError::last_os_error()};
  if (!written.ok()) {
    // A part-written file would only hold disk space (on a full disk, the
    // space the next write needs). Nothing to remove when the temporary path
    // could not even be opened, as when a folder stands there: unlink leaves
    // a folder alone.
    ::unlink(temporary.c_str());
    return written;
  }
  if (auto flushed = flush_folder(folder); !flushed.ok() && not_flushed) {
    not_flushed(fmt::format("{} is written, but its folder could not be flushed to the disk ({})", path.string(),
                            flushed.error().text));
  }
  return ok;
}

}  // namespace base
