// The development program over a state file: the window the user sees, in
// the light and the dark scheme, pictured for people to look at.

#include <gtest/gtest.h>
#include <signal.h>

#include "desktop/gui/testing/session.hpp"
#include "desktop/testing/temp_folder.hpp"

namespace desktop::gui::testing {
namespace {

namespace fs = std::filesystem;
using desktop::testing::TempFolder;

// Pictures the window until the picture holds the streaming card's badge
// ("Extra monitor · Connected by Wi-Fi", some 8,000 pixels of the scheme's
// success colour; nothing else on this page has it); false at the deadline.
bool picture_with_card(const std::string& window, const fs::path& file, const std::string& badge) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    if (run({"import", "-window", window, file.string()}).first != 0) return false;
    if (pixels_of(file, badge) > 2000) return true;
  }
  return false;
}

// The picture's mean lightness, 0 (black) to 1 (white).
double lightness(const fs::path& file) {
  const auto [ok, out] = run({"convert", file.string(), "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"});
  return ok == 0 ? std::stod(out) : -1;
}

TEST(DemoTest, TheStreamingCardInTheLightAndTheDarkScheme) {
  const fs::path pictures = SIDEWELL_SCREENSHOTS;
  fs::create_directories(pictures);
  // GTK's theme variant is what the web view reports as the page's
  // colour-scheme preference.
  for (const std::string scheme : {"light", "dark"}) {
    TempFolder tmp("demo");
    Child child({SIDEWELL_DEV_PROGRAM, "--demo", SIDEWELL_STREAMING_STATE},
                {{"TMPDIR", tmp.path().string()},
                 {"HOME", std::nullopt},
                 {"GTK_THEME", scheme == "dark" ? "Adwaita:dark" : "Adwaita"}});
    // The page took the state (a first run with paired devices needs no
    // introduction) and painted its frame.
    ASSERT_TRUE(child.wait_for_err("demo: log: ui: introduction not needed\n")) << scheme << child.err();
    ASSERT_TRUE(child.wait_for_err("demo: log: ui: page ready ")) << scheme << child.err();
    const std::string window = shown_window();
    ASSERT_NE(window, "") << scheme;
    const fs::path picture = pictures / ("demo-streaming-" + scheme + ".png");
    ASSERT_TRUE(picture_with_card(window, picture, scheme == "dark" ? "#00531F" : "#B6F2BE")) << scheme;
    const double light = lightness(picture);
    if (scheme == "light") {
      EXPECT_GT(light, 0.7) << picture;
    } else {
      EXPECT_GE(light, 0) << picture;
      EXPECT_LT(light, 0.3) << picture;
    }
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << scheme << child.err();
    EXPECT_EQ(child.err().find("refused"), std::string::npos) << scheme << child.err();
  }
}

}  // namespace
}  // namespace desktop::gui::testing
