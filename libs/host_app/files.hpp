#pragma once
// The application's small file services: where its files live, the shared
// log writer with its one old copy, the per-user single-instance lock and the
// settings' entry to the replacing write.
//
// LogFile is shared by every thread of the engine and the desktop; its lock
// guards the open file and the byte count, and is held only for the
// rotation decision, a rotation's file system calls and the append.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "base/io_error.hpp"
#include "base/result.hpp"

namespace host_app::files {

// ---- folders ----

// Reads one environment variable: none when unset, empty or not UTF-8.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// This process's environment, the value unchanged (not trimmed).
std::optional<std::string> system_env(std::string_view name);

// The application folder and the log folder; none when the variable they
// stand on is missing. The macOS form builds on HOME (Library/Application
// Support/Sidewell, Library/Logs/Sidewell), the other on LOCALAPPDATA
// (Sidewell, Sidewell/logs). Neither creates a folder.
std::optional<std::filesystem::path> app_dir(bool mac_form, const EnvReader& env);
std::optional<std::filesystem::path> log_dir(bool mac_form, const EnvReader& env);

// ---- log ----

// One kind of log: its live name, the name its previous contents take, and
// the live file's limit in bytes.
struct LogNames {
  std::string_view file_name;
  std::string_view old_file_name;
  std::uint64_t max_bytes = 0;
};

inline constexpr LogNames kAppLog{"sidewell.log", "sidewell.old.log", 5'242'880};

// "1970-01-01T00:00:00Z" for a count of whole seconds since the Unix epoch;
// a date past 9999 reads as 9999-12-31 with the computed time of day.
std::string utc_timestamp(std::uint64_t seconds);

// What is written as one line of a log stays one: line feeds, carriage
// returns, vertical tabs and form feeds in `text` become spaces.
void as_one_line(std::span<char> text);

// Appends timestamped lines and, when the next line would take the live file
// over its limit, moves the file to its old copy's name and starts again. A
// line longer than the limit goes whole into a fresh file. After a failed
// rotation the log stays closed, losing lines, and each later line retries,
// so the log recovers once its folder is usable again.
class LogFile {
 public:
  using SystemNow = std::function<std::chrono::system_clock::time_point()>;

  // Creates the folder, moves a live file already at its limit aside and
  // opens it for appending. `now` is the wall clock (the system's unless
  // given).
  static base::Result<std::shared_ptr<LogFile>, base::IoError> open_named(
      const std::filesystem::path& folder, LogNames names, SystemNow now = {});
  // The application's log.
  static base::Result<std::shared_ptr<LogFile>, base::IoError> open(
      const std::filesystem::path& folder, SystemNow now = {});

  // Trailing white space is dropped and the text made one line
  // (as_one_line); the line is the timestamp, a space, the text and a line
  // feed. Never fails toward the caller. Any thread.
  void write_line(std::string_view text);

  std::filesystem::path path() const { return folder_ / file_name_; }

  LogFile(std::filesystem::path folder, LogNames names, SystemNow now, base::UniqueFd file,
          std::uint64_t written);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

 private:
  void append_line(std::string_view line);
  // The old copy takes the live file's place and a new live file opens; on
  // failure the log is left closed.
  void rotate_locked();

  const std::filesystem::path folder_;
  const std::string file_name_;
  const std::string old_file_name_;
  const std::uint64_t max_bytes_;
  const SystemNow now_;

  std::mutex mutex_;
  base::UniqueFd file_;       // guarded by mutex_; invalid while closed
  std::uint64_t written_ = 0;  // guarded by mutex_; bytes in the live file
};

// ---- single instance ----

struct InstanceError {
  enum class Kind : std::uint8_t { AlreadyRunning, Io };
  Kind kind = Kind::Io;
  base::IoError io;  // Io only

  static InstanceError already_running() { return {Kind::AlreadyRunning, {}}; }
  static InstanceError io_error(base::IoError e) { return {Kind::Io, std::move(e)}; }

  // "KIVORA is already running", "cannot take the single-instance lock: {}".
  std::string text() const;
  bool operator==(const InstanceError&) const = default;
};

// An exclusive advisory lock (flock) on a file, held exactly as long as the
// value. Another process, or another open of the file in this one, is
// refused while it lives. The file is never written or removed, and child
// processes do not inherit it.
class SingleInstance {
 public:
  static base::Result<SingleInstance, InstanceError> acquire(const std::filesystem::path& path);

  SingleInstance(SingleInstance&&) = default;
  SingleInstance& operator=(SingleInstance&&) = default;

 private:
  explicit SingleInstance(base::UniqueFd file) : file_(std::move(file)) {}
  base::UniqueFd file_;
};

// ---- whole files ----

// The settings' replacing write (base::write_replacing): "<path>.new" is
// written, flushed and renamed over the old file, which stays whole until
// then; the folder's flush afterwards is best effort, its failure told to
// `not_flushed`.
base::Result<void, base::IoError> write_replacing(const std::filesystem::path& path, std::string_view bytes,
                                                  const base::FolderNotFlushed& not_flushed);

}  // namespace host_app::files
