#include "macos_host/detail/start_code.hpp"

#include <gtest/gtest.h>

#include <random>

namespace macos_host::detail {
namespace {

std::size_t plain(base::ByteSpan b, std::size_t from) {
  for (std::size_t p = from; p + 2 < b.size(); ++p)
    if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1) return p;
  return kNoStartCode;
}

void expect_every_scan_agrees(const base::Bytes& bytes, const std::string& name) {
  for (std::size_t from = 0; from <= bytes.size(); ++from) {
    const std::size_t want = plain(bytes, from);
    EXPECT_EQ(find_start_code(bytes, from), want) << name << " from " << from;
    for (const Scan scan : available_scans())
      ASSERT_EQ(find_start_code_with(scan, bytes, from), want) << name << " scan " << int(scan) << " from " << from;
  }
}

// The wide scans read blocks of 64 and 128 bytes: a start code, or a zero
// pair without its 01, at every place around the blocks' edges.
TEST(StartCode, EveryScanFindsWhatABytewiseScanFinds) {
  for (std::size_t at = 0; at + 3 <= 300; ++at) {
    base::Bytes bytes(300, 0xAA);
    bytes[at] = 0;
    bytes[at + 1] = 0;
    bytes[at + 2] = 1;
    expect_every_scan_agrees(bytes, "start code at " + std::to_string(at));
    bytes[at + 2] = 3;
    expect_every_scan_agrees(bytes, "zero pair at " + std::to_string(at));
  }
  // Dense zeros and ones, where matches crowd and overlap attempts abound.
  std::mt19937 random(1);
  for (std::size_t size = 0; size < 400; size += 7) {
    base::Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random() % 3);
    expect_every_scan_agrees(bytes, "dense " + std::to_string(size));
  }
}

}  // namespace
}  // namespace macos_host::detail
