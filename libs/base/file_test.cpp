#include "base/file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace base {
namespace {

TEST(ReadFile, TheBytesAsTheyAreOrNothing) {
  std::string folder = (std::filesystem::temp_directory_path() / "sidewell-base-file-XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::filesystem::path path = std::filesystem::path(folder) / "f";
  const std::string bytes("a\0b\xff\r\n", 6);
  std::ofstream(path, std::ios::binary) << bytes;
  EXPECT_EQ(read_file(path), bytes);
  std::ofstream(path, std::ios::binary | std::ios::trunc).close();
  EXPECT_EQ(read_file(path), "");
  EXPECT_EQ(read_file(std::filesystem::path(folder) / "missing"), std::nullopt);
  EXPECT_EQ(read_file(folder), std::nullopt);  // a folder is no file to read
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace base
