#pragma once
// Makes fsync fail on purpose, for the tests of what a failed flush leaves
// behind. A binary that links this kit calls its fsync instead of the C
// library's: while a FailingFsync lives, flushing the chosen kind of file
// fails with EIO; everything else is flushed as the system does. The choice
// is process-wide, so one test at a time makes it.

#include <cstdint>

namespace base::testing {

class FailingFsync {
 public:
  enum class Which : std::uint8_t { Files, Folders };

  explicit FailingFsync(Which which);
  ~FailingFsync();
  FailingFsync(const FailingFsync&) = delete;
  FailingFsync& operator=(const FailingFsync&) = delete;

  // How many flushes it has failed.
  int failed() const;
};

}  // namespace base::testing
