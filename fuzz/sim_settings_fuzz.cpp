// The stand-in's settings come from outside: the display list of the
// environment and the control file. The first byte picks the reader; the
// rest is its text. Anything accepted must keep the readers' promises, and
// anything refused must say why.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "fuzz_check.hpp"
#include "macsim/config.hpp"

namespace {

// Shared by both readers, since a display list has to meet the same rules whether it came alone or
// inside a control file.
void check_displays(const std::vector<macsim::DisplaySpec>& displays) {
  FUZZ_CHECK(!displays.empty() && displays.size() <= macsim::kMaxDisplays);
  std::set<std::uint32_t> ids;
  for (const auto& d : displays) {
    // insert reports false for an id already in the set, so a duplicate fails here just as a zero
    // does.
    FUZZ_CHECK(d.id != 0 && ids.insert(d.id).second);
    FUZZ_CHECK(d.width >= 1 && d.width <= macsim::kMaxSide && d.height >= 1 && d.height <= macsim::kMaxSide);
    FUZZ_CHECK(d.refresh_hz >= 1 && d.refresh_hz <= macsim::kMaxRefreshHz);
    // A hidpi display needs both sides even: 101 x 100 is allowed only without hidpi.
    FUZZ_CHECK(!d.hidpi || (d.width % 2 == 0 && d.height % 2 == 0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // An odd first byte picks the control file, an even one the display list.
  if (data[0] & 1) {
    auto file = macsim::read_control_file(macsim::Control{}, text);
    if (!file) {
      FUZZ_CHECK(!file.error().empty());
      return 0;
    }
    const macsim::Control& c = file->control;
    check_displays(c.displays);
    // Both comparisons have to hold, so a NaN fails here as well as a value out of range.
    FUZZ_CHECK(c.time_scale >= 0.001 && c.time_scale <= 1e6);
    FUZZ_CHECK(c.virtual_displays.online_delay.count() >= 0 && c.virtual_displays.online_delay.count() <= 600000);
    for (std::uint32_t id : file->actions.terminate) FUZZ_CHECK(id != 0);
    for (std::uint32_t id : c.no_current_mode) FUZZ_CHECK(id != 0);
    for (const auto& language : c.locale.languages) FUZZ_CHECK(!language.empty());
    const macsim::CursorImage& cursor = c.input.custom_cursor;
    FUZZ_CHECK(cursor.width >= 1 && cursor.width <= macsim::kMaxCursorSide && cursor.height >= 1 &&
               cursor.height <= macsim::kMaxCursorSide);
    // Four bytes per pixel, so a 2 x 3 image holds exactly 24. The width is widened before
    // multiplying, so the product is not computed in a narrower type.
    FUZZ_CHECK(cursor.rgba.size() == std::size_t{cursor.width} * cursor.height * 4);
    FUZZ_CHECK(cursor.point_width > 0 && cursor.point_height > 0 && cursor.hot_x >= 0 && cursor.hot_y >= 0);
  } else {
    auto displays = macsim::parse_displays(text);
    if (!displays) {
      FUZZ_CHECK(!displays.error().empty());
      return 0;
    }
    check_displays(*displays);
  }
  return 0;
}
