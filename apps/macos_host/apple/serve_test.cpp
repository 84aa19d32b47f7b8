/*
 * Drives the VirtualDisplays factory against a simulated macOS and checks the names it gives out.
 * One factory lives through each test, because a name depends on the displays still live in it.
 * Created displays are held by the test and must be handed back through remove before their name
 * is free again.
 */
#include "macos_host/apple/serve.hpp"

#include <gtest/gtest.h>

#include <map>

#include "macos_host/apple/testing/apple_test.hpp"

namespace macos_host::apple::serve {
namespace {

using NamingTest = testing::AppleTest;

// Names as devices come and go: one script, each step a create or a remove.
TEST_F(NamingTest, NamesFollowTheDevicesAndTheLiveDisplays) {
  struct Step {
    const char* create;  // the device name, or null to remove `remove`
    const char* remove;
    std::uint16_t width, height;
    const char* expected;
  };
  // Order matters: removing the first iPad frees the bare name, so the next create takes it rather
  // than 4. Trimming covers the no-break and ideographic spaces, and case makes a different name.
  const Step steps[] = {
      {" iPad ", nullptr, 2048, 1536, "KIVORA - iPad"},
      {" iPad ", nullptr, 2048, 1536, "KIVORA - iPad 2"},
      {"iPad", nullptr, 2048, 1536, "KIVORA - iPad 3"},
      {nullptr, "KIVORA - iPad", 0, 0, nullptr},
      {"iPad\u00a0", nullptr, 2048, 1536, "KIVORA - iPad"},
      {"ipad", nullptr, 2048, 1536, "KIVORA - ipad"},
      {" \t\u3000", nullptr, 2733, 2048, "KIVORA (2733x2048)"},
      {"", nullptr, 2733, 2048, "KIVORA (2733x2048) 2"},
  };
  VirtualDisplays factory;
  std::map<std::string, VirtualDisplays::Display> live;
  for (const Step& s : steps) {
    if (!s.create) {
      auto it = live.find(s.remove);
      ASSERT_NE(it, live.end());
      // The display is moved out, so its map entry is erased next.
      factory.remove(std::move(it->second));
      live.erase(it);
      continue;
    }
    SCOPED_TRACE(s.expected);
    auto made = factory.create({s.width, s.height, 60000}, s.create);
    ASSERT_TRUE(made.ok()) << made.error().text();
    EXPECT_EQ(made->name(), s.expected);
    live.emplace(s.expected, std::move(made).value());
  }
  // The reused name stands third, since names follow creation order, not suffix.
  EXPECT_EQ(factory.names(), (std::vector<std::string>{"KIVORA - iPad 2", "KIVORA - iPad 3", "KIVORA - iPad",
                                                        "KIVORA - ipad", "KIVORA (2733x2048)", "KIVORA (2733x2048) 2"}));
}

TEST_F(NamingTest, AFailedCreationTakesNoName) {
  VirtualDisplays factory;
  change([](macsim::Control& c) { c.virtual_displays.refuse_settings = true; });
  auto refused = factory.create({2048, 1536, 60000}, "iPad");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(factory.names().empty());
  change([](macsim::Control& c) { c.virtual_displays.refuse_settings = false; });
  auto made = factory.create({2048, 1536, 60000}, "iPad");
  ASSERT_TRUE(made.ok());
  // A name kept by the refused attempt would make this one end in 2.
  EXPECT_EQ(made->name(), "KIVORA - iPad");
}

}  // namespace
}  // namespace macos_host::apple::serve
