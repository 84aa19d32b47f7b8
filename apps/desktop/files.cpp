#include "desktop/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fd.hpp"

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

namespace {

base::IoError from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return base::IoError::from_errno(ec.value());
  return base::IoError(base::IoKind::Other, ec.message());
}

base::Result<void, base::IoError> write_all(int fd, base::ByteSpan contents) {
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err{base::IoError::last_os_error()};
    if (n == 0) return base::Err{base::IoError(base::IoKind::WriteZero, "failed to write whole buffer")};
    done += static_cast<std::size_t>(n);
  }
  return base::ok;
}

base::Result<void, base::IoError> write_flushed(const std::filesystem::path& path,
                                                base::ByteSpan contents) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return base::Err{base::IoError::last_os_error()};
  SW_TRY_VOID(write_all(fd.get(), contents));
  if (::fsync(fd.get()) != 0) return base::Err{base::IoError::last_os_error()};
  // A close can report a late write error (on network file systems).
  if (::close(fd.release()) != 0 && errno != EINTR) return base::Err{base::IoError::last_os_error()};
  return base::ok;
}

base::Result<void, base::IoError> flush_folder(const std::filesystem::path& folder) {
  base::UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::Err{base::IoError::last_os_error()};
  if (::fsync(fd.get()) != 0) return base::Err{base::IoError::last_os_error()};
  return base::ok;
}

}  // namespace

base::Result<void, base::IoError> write_replacing(const std::filesystem::path& path,
                                                  base::ByteSpan contents) {
  // An empty path names no file; without this check "" + ".new" would be
  // written in the working folder.
  if (path.empty()) return base::Err{base::IoError::from_errno(ENOENT)};
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return base::Err{from_error_code(ec)};
  }
  std::filesystem::path temporary = path;
  temporary += ".new";
  SW_TRY_VOID(write_flushed(temporary, contents));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const auto error = base::IoError::last_os_error();
    ::unlink(temporary.c_str());
    return base::Err{error};
  }
  return flush_folder(parent);
}

}  // namespace desktop::files
