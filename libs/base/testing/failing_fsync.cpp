#include "base/testing/failing_fsync.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/check.hpp"

namespace base::testing {
namespace {

enum class Mode : std::uint8_t { Off, Files, Folders };

std::atomic<Mode> g_mode{Mode::Off};
std::atomic<int> g_failed{0};

bool fails(int fd) {
  const Mode mode = g_mode.load();
  if (mode == Mode::Off) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISDIR(st.st_mode) == (mode == Mode::Folders);
}

}  // namespace

FailingFsync::FailingFsync(Which which) {
  const Mode mode = which == Which::Files ? Mode::Files : Mode::Folders;
  Mode off = Mode::Off;
  SW_CHECK(g_mode.compare_exchange_strong(off, mode), "one FailingFsync at a time");
  g_failed = 0;
}

FailingFsync::~FailingFsync() { g_mode = Mode::Off; }

int FailingFsync::failed() const { return g_failed.load(); }

}  // namespace base::testing

// Defined in the test binary, so it comes before the C library's.
extern "C" int fsync(int fd) {
  if (base::testing::fails(fd)) {
    ++base::testing::g_failed;
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
