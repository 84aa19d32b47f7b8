// The development program over a state file: the window the user sees, in
// the light and the dark scheme, pictured for people to look at; and the
// orientation question's chosen mark as the system web view paints it.

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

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

// One 8-connected patch of a picture's pixels of one colour.
struct Patch {
  int width = 0, height = 0;
  double x = 0, y = 0;  // centroid
  long area = 0;
};

// The patches of exactly `colour` ("#RRGGBB") in the picture.
std::vector<Patch> patches_of(const fs::path& file, const std::string& colour) {
  const auto [ok, out] =
      run({"convert", file.string(), "-fill", "black", "+opaque", colour, "-fill", "white", "-opaque", colour,
           "-define", "connected-components:verbose=true", "-connected-components", "8", "null:"});
  std::vector<Patch> found;
  if (ok != 0) return found;
  // "  7: 20x20+120+300 129.5,309.5 113 srgb(255,255,255)"
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("srgb(255,255,255)") == std::string::npos && line.find("gray(255)") == std::string::npos) continue;
    Patch p;
    int left = 0, top = 0;
    char x = 0, plus = 0, plus2 = 0, comma = 0;
    std::istringstream fields(line.substr(line.find(':') + 1));
    if (fields >> p.width >> x >> p.height >> plus >> left >> plus2 >> top >> p.x >> comma >> p.y >> p.area) {
      found.push_back(p);
    }
  }
  return found;
}

// A ring of the mark's size with a solid dot of about half its width at its
// centre, both in `colour`: the chosen mark of the orientation question.
bool has_chosen_mark(const std::vector<Patch>& patches) {
  for (const auto& ring : patches) {
    if (ring.width < 16 || ring.width > 24 || ring.height < 16 || ring.height > 24) continue;
    for (const auto& dot : patches) {
      if (&dot == &ring || dot.width < 6 || dot.width > 14 || dot.height < 6 || dot.height > 14 || dot.area < 25) continue;
      if (std::abs(dot.x - ring.x) <= 1.5 && std::abs(dot.y - ring.y) <= 1.5) return true;
    }
  }
  return false;
}

TEST(DemoTest, TheOrientationQuestionPaintsItsChosenMark) {
  TempFolder tmp("demo");
  std::ifstream in(SIDEWELL_STREAMING_STATE);
  auto state = nlohmann::json::parse(in);
  const std::string id = state["paired"][0]["id"];
  const std::string key = id.substr(std::string_view("forget:").size());
  state["orientationPrompt"] = {{"id", key}, {"device", "Galaxy Tab S9"}, {"question", ""}};
  const auto file = tmp / "orientation.json";
  std::ofstream(file) << state.dump();
  Child child({SIDEWELL_DEV_PROGRAM, "--demo", file.string()},
              {{"TMPDIR", tmp.path().string()}, {"HOME", std::nullopt}, {"GTK_THEME", "Adwaita"}});
  ASSERT_TRUE(child.wait_for_err("demo: log: ui: page ready ")) << child.err();
  const std::string window = shown_window();
  ASSERT_NE(window, "");
  // The light scheme's primary colour: the ring and the dot of the chosen
  // Landscape; Portrait's ring is drawn in another colour. Pictured until
  // the mark shows; only a broken build reaches the deadline.
  const std::string primary = "#00658E";
  const fs::path picture = tmp / "orientation.png";
  bool chosen = false;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!chosen && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(run({"import", "-window", window, picture.string()}).first, 0);
    chosen = has_chosen_mark(patches_of(picture, primary));
  }
  const fs::path pictures = SIDEWELL_SCREENSHOTS;
  fs::create_directories(pictures);
  const fs::path kept = pictures / "demo-orientation-light.png";
  fs::copy_file(picture, kept, fs::copy_options::overwrite_existing);
  // The question's scrim covers the page: none of the page's own surface
  // colour is left.
  ASSERT_LT(pixels_of(picture, "#F6FAFE"), 1000) << "the question was not drawn: " << kept;
  EXPECT_TRUE(chosen) << "the chosen mark has no dot: " << kept;
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err();
}

}  // namespace
}  // namespace desktop::gui::testing
