/*
 * Finds the app's folders from the environment, keeps a size-limited log with one old copy, holds
 * the single-instance lock and writes whole files. A log line is stamped and flattened in
 * write_line without a lock; append_line then takes the mutex, rotates if the line would not fit,
 * and writes. LogFile::open_named makes a similar size check at the start and seeds the byte count
 * that append_line keeps up. Opening a log or taking the lock reports errors to the caller, while
 * trouble during later logging is not reported.
 */
#include "host_app/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <system_error>

#include "base/utf8.hpp"
#include "host_core/calendar.hpp"

namespace host_app::files {
namespace {

constexpr std::uint64_t kSecondsPerDay = 86'400;
constexpr std::size_t kTimestampBytes = 20;  // 1970-01-01T00:00:00Z
// The largest capacity a thread's line buffer may keep between calls.
constexpr std::size_t kKeptLineBuffer = 4096;
// Files the app creates are readable by the user's other tools; the umask
// decides the rest.
constexpr mode_t kFileMode = 0666;

base::IoError io_error(const std::error_code& ec) {
  return base::IoError(base::io_kind_of_errno(ec.value()), ec.message(), ec.value());
}

base::Result<void, base::IoError> create_parent_folders(const std::filesystem::path& path) {
  // A bare file name such as "app.lock" has no parent and needs no folder.
  if (!path.has_parent_path()) return base::ok;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return base::Err{io_error(ec)};
  return base::ok;
}

// `value` must be below 100, or the first character is no longer a digit.
void put_two_digits(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// Fills from the right, so short values get leading zeros: 7 with a count of 4 becomes "0007".
void put_digits(char* out, unsigned value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Writes exactly kTimestampBytes characters.
void format_timestamp(std::uint64_t seconds, char* out) {
  // For example, 86'461 seconds are day 1 with 61 seconds over, which prints as
  // 1970-01-02T00:01:01Z.
  const std::uint64_t days = seconds / kSecondsPerDay;
  const auto second_of_day = static_cast<unsigned>(seconds % kSecondsPerDay);
  // Stands in when the calendar has no date for the day count, so the text keeps its fixed width.
  unsigned year = 9999, month = 12, day = 31;
  // The day count of any 64-bit second count fits a signed 64-bit value.
  if (auto date = host_core::calendar::Date::from_unix_days(static_cast<std::int64_t>(days))) {
    year = date->year();
    month = date->month();
    day = date->day();
  }
  put_digits(out, year, 4);
  out[4] = '-';
  put_two_digits(out + 5, month);
  out[7] = '-';
  put_two_digits(out + 8, day);
  out[10] = 'T';
  put_two_digits(out + 11, second_of_day / 3600);
  out[13] = ':';
  put_two_digits(out + 14, second_of_day / 60 % 60);
  out[16] = ':';
  put_two_digits(out + 17, second_of_day % 60);
  out[19] = 'Z';
}

// 0, or the error number of the write that failed.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // Interrupted by a signal before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Treated as an error because retrying a write that makes no progress could loop forever.
    if (n == 0) return EIO;
    // A write may take fewer bytes than asked, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::uint64_t seconds_since_epoch(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Times before 1970 are clamped to 0, since a negative count would turn into a huge unsigned
  // one.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// The variable's value with `parts` appended; none without the variable.
std::optional<std::filesystem::path> below(const EnvReader& env, std::string_view variable,
                                           std::initializer_list<std::string_view> parts) {
  auto value = env(variable);
  if (!value) return std::nullopt;
  std::filesystem::path path(*value);
  for (const std::string_view part : parts) path /= part;
  return path;
}

// O_APPEND puts every write at the current end of the file, and O_CLOEXEC keeps the descriptor out
// of programs the process executes. On failure the result is empty and errno still tells the
// reason.
base::UniqueFd open_for_appending(const std::filesystem::path& path) {
  return base::UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode));
}

}  // namespace

// ---- folders ----

std::optional<std::string> system_env(std::string_view name) {
  // The copy supplies the terminating null that getenv needs and a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  // A variable set to nothing counts as missing; otherwise the folders built from it would be
  // relative to the current directory.
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string text(value);
  if (!base::utf8::is_valid(text)) return std::nullopt;
  return text;
}

std::optional<std::filesystem::path> app_dir(bool mac_form, const EnvReader& env) {
  return mac_form ? below(env, "HOME", {"Library", "Application Support", "Sidewell"})
                  : below(env, "LOCALAPPDATA", {"Sidewell"});
}

// In the mac form the logs live in a tree apart from app_dir; in the other form they are a folder
// inside it.
std::optional<std::filesystem::path> log_dir(bool mac_form, const EnvReader& env) {
  return mac_form ? below(env, "HOME", {"Library", "Logs", "Sidewell"})
                  : below(env, "LOCALAPPDATA", {"Sidewell", "logs"});
}

// ---- log ----

std::string utc_timestamp(std::uint64_t seconds) {
  std::string text(kTimestampBytes, '\0');
  format_timestamp(seconds, text.data());
  return text;
}

LogFile::LogFile(std::filesystem::path folder, LogNames names, SystemNow now, base::UniqueFd file,
                 std::uint64_t written)
    : folder_(std::move(folder)),
      file_name_(names.file_name),
      old_file_name_(names.old_file_name),
      max_bytes_(names.max_bytes),
      now_(now ? std::move(now) : SystemNow([] { return std::chrono::system_clock::now(); })),
      file_(std::move(file)),
      written_(written) {}

base::Result<std::shared_ptr<LogFile>, base::IoError> LogFile::open_named(
    const std::filesystem::path& folder, LogNames names, SystemNow now) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::Err{io_error(ec)};

  const std::filesystem::path live = folder / names.file_name;
  struct stat st {};
  // Any stat failure counts as no live file; if the cause is real, the open below reports it.
  const bool exists = ::stat(live.c_str(), &st) == 0;
  if (exists && static_cast<std::uint64_t>(st.st_size) >= names.max_bytes) {
    const std::filesystem::path old = folder / names.old_file_name;
    // rename replaces an existing old copy, so there is one at most. A failure here stops the
    // opening, whereas a failed rotation later leaves the log to try again.
    if (::rename(live.c_str(), old.c_str()) != 0) return base::Err{base::IoError::last_os_error()};
  }

  base::UniqueFd file = open_for_appending(live);
  if (!file) return base::Err{base::IoError::last_os_error()};
  // The size is taken from the opened file itself, so it is right whether the file was moved
  // aside, just created or continued.
  if (::fstat(file.get(), &st) != 0) return base::Err{base::IoError::last_os_error()};
  return std::make_shared<LogFile>(folder, names, std::move(now), std::move(file),
                                   static_cast<std::uint64_t>(st.st_size));
}

base::Result<std::shared_ptr<LogFile>, base::IoError> LogFile::open(const std::filesystem::path& folder,
                                                                    SystemNow now) {
  return open_named(folder, kAppLog, std::move(now));
}

// Each break becomes one space, so the length stays the same and the buffer can be changed in
// place: "a\r\nb" turns into "a", two spaces and "b".
void as_one_line(std::span<char> text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') c = ' ';
  }
}

void LogFile::write_line(std::string_view text) {
  const std::uint64_t seconds = seconds_since_epoch(now_());
  // Trimming first keeps a trailing newline from becoming a trailing space.
  const std::string_view kept = base::utf8::trim_end(text);
  // Each thread builds its lines in a buffer of its own, so that a line
  // costs no allocation; one grown by a long line is given back.
  thread_local std::string line;
  // Timestamp, space, text and newline: "hello" needs 20 + 1 + 5 + 1 = 27 bytes.
  line.resize(kTimestampBytes + 1 + kept.size() + 1);
  format_timestamp(seconds, line.data());
  line[kTimestampBytes] = ' ';
  kept.copy(line.data() + kTimestampBytes + 1, kept.size());
  as_one_line(std::span(line).subspan(kTimestampBytes + 1, kept.size()));
  line.back() = '\n';
  append_line(line);
  // Swapping with an empty string releases the memory; clear or resize would keep the capacity.
  if (line.capacity() > kKeptLineBuffer) std::string().swap(line);
}

void LogFile::append_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  // With a limit of 100 and 90 bytes written, a line of 27 does not fit and the file is rotated
  // first. A line longer than the whole limit still goes out complete, into an empty file.
  const bool fits = written_ + line.size() <= max_bytes_;
  // An empty live file is fresh already: moving it aside would only replace
  // the old copy with nothing.
  if (!file_ || (!fits && written_ > 0)) {
    rotate_locked();
    // Without a file the line is dropped, and the next call tries the rotation again.
    if (!file_) return;
  }
  if (write_all(file_.get(), line) == 0) written_ += line.size();
}

// The caller must hold mutex_. Every early return leaves file_ empty, which is what makes
// append_line try again. If the rename worked but the open failed, the retry finds no live file
// and goes straight to opening one, so the old copy survives.
void LogFile::rotate_locked() {
  file_.reset();
  const std::filesystem::path live = path();
  const std::filesystem::path old = folder_ / old_file_name_;
  // No live file (ENOENT) leaves nothing to move.
  if (::rename(live.c_str(), old.c_str()) != 0 && errno != ENOENT) return;
  base::UniqueFd file = open_for_appending(live);
  if (!file) return;
  file_ = std::move(file);
  written_ = 0;
}

// ---- single instance ----

std::string InstanceError::text() const {
  if (kind == Kind::AlreadyRunning) return "KIVORA is already running";
  return "cannot take the single-instance lock: " + io.text;
}

// The lock belongs to the open descriptor, so it lasts as long as the returned object and ends
// with the process even after a crash. The file may stay behind, since its mere existence means
// nothing.
base::Result<SingleInstance, InstanceError> SingleInstance::acquire(const std::filesystem::path& path) {
  if (auto made = create_parent_folders(path); !made.ok()) {
    return base::Err{InstanceError::io_error(std::move(made).error())};
  }
  // Never truncated: the file only carries the lock.
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kFileMode));
  if (!file) return base::Err{InstanceError::io_error(base::IoError::last_os_error())};
  // Only flock refuses a second open file description in this same process;
  // fcntl locks belong to the process and would let it through.
  int locked = 0;
  do {
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK, where a plain flock would
    // wait for the other instance to quit.
    locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) return base::Err{InstanceError::already_running()};
    return base::Err{InstanceError::io_error(base::IoError::last_os_error())};
  }
  // Ownership of the descriptor moves to the caller; on the error paths above it is closed on
  // return.
  return SingleInstance(std::move(file));
}

// ---- whole files ----

base::Result<void, base::IoError> write_replacing(const std::filesystem::path& path, std::string_view bytes,
                                                  const base::FolderNotFlushed& not_flushed) {
  return base::write_replacing(path, base::as_bytes(bytes), not_flushed);
}

}  // namespace host_app::files
