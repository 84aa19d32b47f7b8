#include "desktop/documents.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/testing/temp_folder.hpp"

namespace desktop::documents {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(DocumentsTest, FoldersBesideTheProgramThenTheBundlesResources) {
  EXPECT_EQ(folders("/opt/kivora/bin"), std::vector<fs::path>{"/opt/kivora/bin"});
  EXPECT_EQ(folders("/Applications/KIVORA.app/Contents/MacOS"),
            (std::vector<fs::path>{"/Applications/KIVORA.app/Contents/MacOS", "/Applications/KIVORA.app/Contents/Resources"}));
  EXPECT_EQ(folders("/x/Other/MacOS").size(), 1u);
}

TEST(DocumentsTest, Reading) {
  testing::TempFolder dir("documents");
  const fs::path macos = dir.path() / "KIVORA.app/Contents/MacOS";
  const fs::path resources = dir.path() / "KIVORA.app/Contents/Resources";
  fs::create_directories(macos);
  write(resources / "LICENSE.txt", "\xEF\xBB\xBF\xEF\xBB\xBF" "Copyright\r\nline two\r\n\rthree\n");
  const auto list = folders(macos);
  EXPECT_EQ(read("licence", list).value(), "Copyright\nline two\n\rthree\n");

  write(macos / "THIRD-PARTY-NOTICES.txt", "beside the program");
  write(resources / "THIRD-PARTY-NOTICES.txt", "in the resources");
  EXPECT_EQ(read("notices", list).value(), "beside the program");

  EXPECT_EQ(read("license", list).error(), "no document named \"license\"");
  EXPECT_EQ(read("Licence", list).error(), "no document named \"Licence\"");
  write(resources / "LICENSE.txt", "\xff");
  EXPECT_EQ(read("licence", list).error(), "cannot read LICENSE.txt: not UTF-8 text");
  fs::remove(resources / "LICENSE.txt");
  EXPECT_TRUE(read("licence", list).error().starts_with("cannot read LICENSE.txt: ")) << read("licence", list).error();
  EXPECT_EQ(read("licence", {}).error(), "cannot read LICENSE.txt: no folder");
}

}  // namespace
}  // namespace desktop::documents
