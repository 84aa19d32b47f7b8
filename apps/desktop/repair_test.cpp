#include "desktop/repair.hpp"

#include <gtest/gtest.h>

namespace desktop::repair {
namespace {

TEST(RepairTest, TheAppFolderArgument) {
  EXPECT_EQ(app_dir_argument("/Applications/KIVORA.app/Contents/MacOS"),
            "--app-dir \"/Applications/KIVORA.app/Contents/MacOS\"");
  EXPECT_EQ(app_dir_argument("/opt/kivora///"), "--app-dir \"/opt/kivora\"");
  EXPECT_EQ(app_dir_argument("/a\\/"), "--app-dir \"/a\"");
  EXPECT_EQ(app_dir_argument("C:/"), "--app-dir \"C:/\"") << "three characters keep their separator";
  EXPECT_EQ(app_dir_argument("////"), "--app-dir \"\"");
  EXPECT_EQ(app_dir_argument("\xC3\xA9\xC3\xA9/"), "--app-dir \"\xC3\xA9\xC3\xA9/\"") << "characters, not bytes";
}

TEST(RepairTest, InstanceIds) {
  const std::string id200 = "USB\\VID_" + std::string(192, 'A');
  struct Case {
    std::string id;
    bool accepted;
  };
  const Case cases[] = {
      {"USB\\VID_18D1&PID_4EE7\\0123", true},
      {"usb\\vid_18d1", true},
      {id200, true},
      {id200 + "A", false},
      {"USB\\VID_", true},
      {"USB\\VID", false},
      {"USB\\VID_1 2", false},
      {"USB\\VID_1\"2", false},
      {"USB\\VID_1\x7f", false},
      {"USB\\VID_\xC3\xA9", false},
      {"PCI\\VEN_8086", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto line = cable_arguments(false, c.id, "/opt/kivora");
    EXPECT_EQ(line.has_value(), c.accepted) << c.id;
  }
  EXPECT_EQ(cable_arguments(false, "usb\\vid_18d1", "/opt/kivora/"),
            "bind-usb --instance \"usb\\vid_18d1\" --app-dir \"/opt/kivora\"");
  EXPECT_EQ(cable_arguments(true, "USB\\VID_18D1", "/opt/kivora"),
            "unbind-usb --instance \"USB\\VID_18D1\" --app-dir \"/opt/kivora\"");
  EXPECT_EQ(json_word(RepairOutcome::RestartNeeded), "restartNeeded");
}

}  // namespace
}  // namespace desktop::repair
