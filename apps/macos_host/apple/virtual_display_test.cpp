/*
 * Runs virtual displays through their whole life against a simulated window server: look-up of the
 * private classes, creation, choice of the default mode, waiting until online, and release. A test
 * that needs a fault sets it with change before calling create, then compares the result with
 * three records: the simulator's call trace, its list of displays, and the written lines in
 * lines_. The simulator's state is shared by the whole process, so tables that run several cases
 * reset it before each one. Scopes matter throughout, because a display that goes out of scope is
 * released there and the release itself can wait and write lines.
 */
#include "macos_host/apple/virtual_display.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <stdexcept>

#include "macos_host/apple/serve.hpp"
#include "macos_host/apple/testing/apple_test.hpp"
#include "macsim/core_graphics.hpp"

namespace macos_host::apple::virtual_display {
namespace {

using namespace std::chrono_literals;
using Kind = VirtualDisplayError::Kind;

// The helpers read the simulator's shared trace, so they see every call since it was last cleared,
// not just those of the latest display. A test that makes several displays has to count with that
// in mind.
class VirtualDisplayTest : public testing::AppleTest {
 protected:
  // Matches on the name alone, whatever the kind of entry, and keeps the order of the trace. The
  // entries are copied, so a result stays valid when later calls add to the trace.
  static std::vector<macsim::TraceEntry> traced(std::string_view name) {
    std::vector<macsim::TraceEntry> out;
    for (auto& e : macsim::trace())
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Gives the value of the first matching set entry, so after two creations it still reports the
  // first one's value. An empty result means the setter was never called, which lets a test assert
  // that as well as a value; comparing an empty result with a value fails the expectation.
  static std::optional<nlohmann::json> set_value(std::string_view property) {
    for (auto& e : macsim::trace())
      if (e.kind == "set" && e.name == property) return e.detail["value"];
    return std::nullopt;
  }
  // Wants the whole line to match, not a part of it. Tests use it where other lines may stand
  // around the wanted one; where the exact sequence matters they compare lines_.lines() instead.
  bool has_line(const std::string& line) const {
    for (const auto& l : lines_.lines())
      if (l == line) return true;
    return false;
  }
  static std::size_t virtual_count() {
    std::size_t n = 0;
    // is_virtual adds 1 or 0, so the simulator's built-in main display does not count. Zero
    // therefore means that no display made by the code under test is left.
    for (const auto& d : macsim::displays()) n += d.is_virtual;
    return n;
  }
};

// Goes through the serve factory rather than VirtualDisplay::create, because the factory trims the
// device name and puts the prefix before it: " iPad " becomes "KIVORA - iPad". The tests that call
// create directly have to pass the finished name.
TEST_F(VirtualDisplayTest, AnIpadPanelGetsItsRetinaDisplay) {
  serve::VirtualDisplays factory;
  auto made = factory.create({2732, 2048, 120000}, " iPad ");
  ASSERT_TRUE(made.ok()) << made.error().text();
  const VirtualDisplay& d = *made;
  EXPECT_EQ(d.name(), "KIVORA - iPad");
  EXPECT_FALSE(d.terminated());
  EXPECT_EQ(d.width(), 2732u);
  EXPECT_EQ(d.height(), 2048u);
  // The rate goes in as millihertz and comes out as hertz: 120000 becomes 120.0.
  EXPECT_EQ(d.refresh_hz(), 120.0);

  const auto state = macsim::display(d.id());
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->online);
  EXPECT_EQ(state->name, "KIVORA - iPad");
  // Width and height are in points and the pixel fields in framebuffer pixels. At a scale of 2 the
  // panel's 2732x2048 pixels give 1366x1024 points, which proves that the Retina mode was really
  // selected and not merely offered.
  EXPECT_EQ(state->width, 1366.0);
  EXPECT_EQ(state->height, 1024.0);
  EXPECT_EQ(state->pixel_width, 2732u);
  EXPECT_EQ(state->pixel_height, 2048u);
  EXPECT_EQ(state->x, 1920.0);  // right of the main display
  EXPECT_EQ(state->vendor, 0x4E51u);
  EXPECT_EQ(state->model, 0x5A43u);
  EXPECT_EQ(state->serial, serial_number("KIVORA - iPad"));

  // The descriptor as it was set up.
  EXPECT_EQ(set_value("setMaxPixelsWide:"), 3552);
  EXPECT_EQ(set_value("setMaxPixelsHigh:"), 2660);
  const auto mm = set_value("setSizeInMillimeters:");
  ASSERT_TRUE(mm);
  // The physical size follows the panel's own pixels, not the larger framebuffer limit. The
  // numbers correspond to 230 pixels per inch: 2732 / 230 * 25.4 = 301.71 mm and 2048 / 230 * 25.4
  // = 226.17 mm.
  EXPECT_NEAR((*mm)[0].get<double>(), 301.71, 0.01);
  EXPECT_NEAR((*mm)[1].get<double>(), 226.17, 0.01);
  EXPECT_EQ(set_value("setQueue:"), "com.apple.main-thread");
  EXPECT_EQ(set_value("setTerminationHandler:"), true);

  // The first mode at full scale, through one configuration for the session.
  const auto completed = traced("CGCompleteDisplayConfiguration");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].detail["option"], 1);
  EXPECT_EQ(completed[0].detail["applied"][0]["mode"],
            (nlohmann::json{{"width", 1366}, {"height", 1024}, {"pixel_width", 2732}, {"pixel_height", 2048},
                            {"refresh_hz", 120.0}}));
  // create is called off the main thread here, so this checks that the work really moved there. It
  // covers every setter as well as the creation of the display and the applying of its settings.
  for (const auto& e : macsim::trace()) {
    if (e.kind == "set" || e.name == "applySettings:" || e.name == "initWithDescriptor:") {
      EXPECT_TRUE(e.main_thread) << e.name;
    }
  }

  // d refers into made, and remove below moves the display out of it, so the id is copied first
  // for the checks that follow the removal.
  const auto id = d.id();
  // Comparing the full list also proves that nothing else was written, such as a wake or a late
  // release. The selection line comes before the summary, and the summary rounds the size:
  // 301.71x226.17 mm becomes 302x226.
  EXPECT_EQ(lines_.lines(),
            (std::vector<std::string>{
                fmt::format("virtual display {}: selected 1366x1024 (2732x2048 pixels)", id),
                fmt::format("virtual display {}: \"KIVORA - iPad\" 2732x2048 pixels, looks like 1366x1024 (Retina), "
                            "120.00 Hz, 302x226 mm",
                            id)}));
  factory.remove(std::move(made).value());
  EXPECT_FALSE(macsim::display(id));
  EXPECT_TRUE(factory.names().empty());
}

// At 1920x1080 the points equal the pixels, so the display already has the wanted mode when it
// comes online. No configuration is begun, and the summary carries no "(Retina)" and has no
// selection line before it.
TEST_F(VirtualDisplayTest, ADisplayAlreadyAtFullScaleIsLeftAlone) {
  auto made = VirtualDisplay::create(1920, 1080, 60000, "KIVORA - Tab");
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_TRUE(traced("CGBeginDisplayConfiguration").empty());
  EXPECT_EQ(lines_.lines(), (std::vector<std::string>{fmt::format(
                                "virtual display {}: \"KIVORA - Tab\" 1920x1080 pixels, looks like 1920x1080, 60.00 Hz, "
                                "212x119 mm",
                                made->id())}));
}

TEST_F(VirtualDisplayTest, SerialNumbers) {
  EXPECT_EQ(serial_number(""), 0x811C9DC5u);  // the offset basis
  EXPECT_EQ(serial_number("a"), 0xE40C292Cu);
  EXPECT_EQ(serial_number("KIVORA - iPad"), serial_number("KIVORA - iPad"));
  // The serial has to be repeatable for one name and differ between devices, since vendor and
  // product ids are constants shared by all displays made here.
  EXPECT_NE(serial_number("KIVORA - iPad"), serial_number("KIVORA - iPad 2"));
  EXPECT_EQ(serial_number(std::string("\xcc\x24\x31\xc4")), 1u);  // hashes to 0
}

// Each change of the private classes, and what look_up (and so create) says.
TEST_F(VirtualDisplayTest, LookUp) {
  using macsim::MethodKey;
  struct Case {
    const char* name;
    std::function<void(macsim::VirtualDisplayControl&)> setup;
    std::string message;  // empty: the look-up passes
  };
  const std::string missing_class =
      "the private class {} is missing (macOS 11 or later is needed; a newer macOS may have removed it)";
  // An error names the first requirement that fails, so with no private classes at all it is the
  // descriptor's. The encoding cases separate harmless differences from real ones: the qualifier r
  // and the stack offsets are ignored, so "v24@0:8I16" reads as "v@:I" and passes. A 64-bit Q in
  // place of the 32-bit I, a float f for the rate, a left-out argument or an encoding that cannot
  // be parsed is refused, because a call through the wrong signature would pass or read its values
  // wrongly.
  const Case cases[] = {
      {"all there", [](auto&) {}, ""},
      {"no private classes", [](auto& v) { v.available = false; }, fmt::format(fmt::runtime(missing_class), "CGVirtualDisplayDescriptor")},
      {"no settings class", [](auto& v) { v.missing_classes = {"CGVirtualDisplaySettings"}; },
       fmt::format(fmt::runtime(missing_class), "CGVirtualDisplaySettings")},
      {"no serial setter", [](auto& v) { v.missing_selectors = {{"CGVirtualDisplayDescriptor", "setSerialNum:"}}; },
       "the private class CGVirtualDisplayDescriptor does not answer setSerialNum: on this macOS"},
      {"no queue setter at all",
       [](auto& v) {
         // This leaves the descriptor without setQueue:, and the next line takes away the
         // alternative too. With neither present the error names setQueue:, although
         // setDispatchQueue: alone would have been enough.
         v.dispatch_queue_only = true;
         v.missing_selectors = {{"CGVirtualDisplayDescriptor", "setDispatchQueue:"}};
       },
       "the private class CGVirtualDisplayDescriptor does not answer setQueue: on this macOS"},
      {"no display id", [](auto& v) { v.missing_selectors = {{"CGVirtualDisplay", "displayID"}}; },
       "the private class CGVirtualDisplay does not answer displayID on this macOS"},
      {"a 64-bit vendor id", [](auto& v) { v.encodings = {{{"CGVirtualDisplayDescriptor", "setVendorID:"}, "v@:Q"}}; },
       "the private method setVendorID: of CGVirtualDisplayDescriptor has another signature on this macOS"},
      {"a qualified vendor id", [](auto& v) { v.encodings = {{{"CGVirtualDisplayDescriptor", "setVendorID:"}, "v@:rI"}}; },
       ""},
      {"offsets in the encoding",
       [](auto& v) { v.encodings = {{{"CGVirtualDisplayDescriptor", "setVendorID:"}, "v24@0:8I16"}}; }, ""},
      {"a float refresh rate",
       [](auto& v) { v.encodings = {{{"CGVirtualDisplayMode", "initWithWidth:height:refreshRate:"}, "@@:IIf"}}; },
       "the private method initWithWidth:height:refreshRate: of CGVirtualDisplayMode has another signature on this "
       "macOS"},
      {"a mode without its rate",
       [](auto& v) { v.encodings = {{{"CGVirtualDisplayMode", "initWithWidth:height:refreshRate:"}, "@@:II"}}; },
       "the private method initWithWidth:height:refreshRate: of CGVirtualDisplayMode has another signature on this "
       "macOS"},
      {"a 64-bit HiDPI flag", [](auto& v) { v.encodings = {{{"CGVirtualDisplaySettings", "setHiDPI:"}, "v@:Q"}}; },
       "the private method setHiDPI: of CGVirtualDisplaySettings has another signature on this macOS"},
      {"a 64-bit display id", [](auto& v) { v.encodings = {{{"CGVirtualDisplay", "displayID"}, "Q@:"}}; },
       "the private method displayID of CGVirtualDisplay has another signature on this macOS"},
      {"a qualified display id", [](auto& v) { v.encodings = {{{"CGVirtualDisplay", "displayID"}, "rI@:"}}; }, ""},
      {"a broken encoding", [](auto& v) { v.encodings = {{{"CGVirtualDisplayDescriptor", "setProductID:"}, "v@:{"}}; },
       "the private method setProductID: of CGVirtualDisplayDescriptor has another signature on this macOS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before change, or a class or encoding altered by the previous case would still
    // be in force and could fail this one for the wrong reason.
    macsim::control().reset();
    change([&](macsim::Control& ctl) { c.setup(ctl.virtual_displays); });
    auto api = PrivateApi::look_up();
    if (c.message.empty()) {
      ASSERT_TRUE(api.ok()) << api.error();
      // Both optional setters are present in all the passing cases, so the flags must be true. The
      // case where they are absent has its own test below.
      EXPECT_TRUE(api->set_queue);
      EXPECT_TRUE(api->termination_handler);
      continue;
    }
    ASSERT_FALSE(api.ok());
    EXPECT_EQ(api.error(), c.message);
    // The same fault must stop create before it makes anything, with the look-up's text carried
    // over unchanged as an unsupported error.
    auto made = VirtualDisplay::create(1920, 1080, 60000, "x");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), VirtualDisplayError::unsupported(c.message));
    EXPECT_EQ(virtual_count(), 0u);
  }
}

// Neither setter is required: the queue falls back to the other selector and the handler is left
// out. The cost is that terminated() stays false even after macOS has removed the display, so
// false does not prove that the display still exists.
TEST_F(VirtualDisplayTest, OnlySetDispatchQueueAndNoTerminationHandler) {
  change([](macsim::Control& c) {
    c.virtual_displays.dispatch_queue_only = true;
    c.virtual_displays.termination_handler = false;
  });
  auto api = PrivateApi::look_up();
  ASSERT_TRUE(api.ok());
  EXPECT_FALSE(api->set_queue);
  EXPECT_FALSE(api->termination_handler);
  auto made = VirtualDisplay::create(2048, 1536, 60000, "KIVORA - Tab");
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(set_value("setDispatchQueue:"), "com.apple.main-thread");
  EXPECT_FALSE(set_value("setQueue:"));
  EXPECT_FALSE(set_value("setTerminationHandler:"));
  // macOS removes it, but nothing can tell the display.
  EXPECT_TRUE(macsim::terminate_virtual_display(made->id()));
  EXPECT_FALSE(made->terminated());
}

TEST_F(VirtualDisplayTest, MacOsRemovingTheDisplayMarksItRemoved) {
  auto made = VirtualDisplay::create(2048, 1536, 60000, "KIVORA - Tab");
  ASSERT_TRUE(made.ok()) << made.error().text();
  ASSERT_TRUE(macsim::terminate_virtual_display(made->id()));
  // The handler's line may arrive after terminate_virtual_display has returned, so the test waits
  // for it before reading the flag. That works because the flag is set before the line is written;
  // with the order reversed, the next check could fail now and then.
  ASSERT_TRUE(lines_.wait_for_line("virtual display: macOS removed the display"));
  EXPECT_TRUE(made->terminated());
  EXPECT_FALSE(macsim::display(made->id()));
}

// The permission is checked before any display is built, so a denial leaves no initWithDescriptor:
// in the trace. The user is still asked once, as the request count shows.
TEST_F(VirtualDisplayTest, WithoutScreenRecordingNoDisplayIsMade) {
  change([](macsim::Control& c) { c.screen_recording = macsim::ScreenRecording::kDenied; });
  auto made = VirtualDisplay::create(2048, 1536, 60000, "KIVORA - Tab");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(),
            VirtualDisplayError::capture_not_allowed("CGPreflightScreenCaptureAccess says the permission is not granted"));
  EXPECT_EQ(macsim::screen_capture_requests(), 1);
  EXPECT_TRUE(traced("initWithDescriptor:").empty());
}

TEST_F(VirtualDisplayTest, ThePlansRefusalComesBackUnchanged) {
  auto made = VirtualDisplay::create(1, 100, 60000, "x");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().kind(), Kind::Unsupported);
  // Comparing with the planner's own error proves that create adds no text of its own and does not
  // turn the refusal into another kind.
  EXPECT_EQ(made.error(), virtual_display_plan::plan(1, 100, 60000).error());
}

// Failures of the main-thread work: each leaves nothing behind.
TEST_F(VirtualDisplayTest, TheWindowServerSaysNo) {
  struct Case {
    const char* name;
    std::function<void(macsim::VirtualDisplayControl&)> setup;
    std::string message;
  };
  // Both faults strike after private objects already exist. A display whose id is 0 has been built
  // but is useless to its owner, so it must be released and reported as a failure.
  const Case cases[] = {
      {"settings refused", [](auto& v) { v.refuse_settings = true; },
       "applySettings: refused the resolution list (largest framebuffer 3552x2660)"},
      {"no display id", [](auto& v) { v.display_id_zero = true; }, "the new display has no display id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    macsim::control().reset();
    change([&](macsim::Control& ctl) { c.setup(ctl.virtual_displays); });
    auto made = VirtualDisplay::create(2732, 2048, 120000, "KIVORA - iPad");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), VirtualDisplayError::failed(c.message));
    EXPECT_EQ(virtual_count(), 0u);
    // No displays in the list is not enough: the descriptor, settings and modes must be gone too.
    // An empty map of live objects catches a leak on these early exits.
    EXPECT_EQ(macsim::live_objects(), (std::map<std::string, std::int64_t>{}));
  }
}

// Choosing the default mode may fail in many ways; the display stands.
TEST_F(VirtualDisplayTest, ModeSelectionNeverFailsTheCreation) {
  struct Case {
    const char* name;
    std::function<void(macsim::Control&)> setup;
    std::string line;  // after "virtual display {id}: "
    bool cancelled = false;
  };
  // The mode is a preference, so each fault becomes a line and create still succeeds. A cancel is
  // expected just when configuring fails, because then a configuration has been begun and not
  // completed. After a failed begin there is nothing to cancel, and a failed complete is not
  // followed by a cancel either.
  const Case cases[] = {
      {"no mode list", [](auto& c) { c.mode_lists = false; }, "CoreGraphics lists no modes for the display"},
      {"no HiDPI modes", [](auto& c) { c.virtual_displays.hidpi_modes = false; },
       "macOS does not list a 1366x1024 mode with 2732x2048 pixels; leaving its choice"},
      {"begin fails", [](auto& c) { c.begin_configuration_error = 1000; }, "CGBeginDisplayConfiguration failed (1000)"},
      {"configure fails", [](auto& c) { c.configure_error = 1001; }, "CGConfigureDisplayWithDisplayMode failed (1001)",
       true},
      {"complete fails", [](auto& c) { c.complete_configuration_error = 1004; },
       "CGCompleteDisplayConfiguration failed (1004)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    macsim::control().reset();
    change(c.setup);
    // The reset does not empty lines_, so the lines of this case are found by their position after
    // those of earlier cases. create adds exactly two: the reason the mode was not chosen, then
    // the usual summary.
    const std::size_t before = lines_.lines().size();
    auto made = VirtualDisplay::create(2732, 2048, 120000, "KIVORA - iPad");
    ASSERT_TRUE(made.ok()) << made.error().text();
    const auto lines = lines_.lines();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before], fmt::format("virtual display {}: {}", made->id(), c.line));
    // A width of 1366 pixels equals the width in points; the Retina mode would show 2732.
    EXPECT_EQ(macsim::display(made->id())->pixel_width, 1366u);  // still at 1x
    EXPECT_EQ(traced("CGCancelDisplayConfiguration").size(), c.cancelled ? 1u : 0u);
  }
}

TEST_F(VirtualDisplayTest, NeverOnline) {
  fast_clock();
  change([](macsim::Control& c) { c.virtual_displays.online = macsim::OnlineRule::kNever; });
  auto made = VirtualDisplay::create(2732, 2048, 120000, "KIVORA - iPad");
  ASSERT_FALSE(made.ok());
  ASSERT_EQ(traced("initWithDescriptor:").size(), 1u);
  // A failed result carries no display to ask, so the id is taken from the trace of its creation.
  const std::uint32_t id = traced("initWithDescriptor:")[0].detail["display"];
  EXPECT_EQ(made.error(), VirtualDisplayError::failed(fmt::format("display {} did not come online within 3 s", id)));
  EXPECT_EQ(lines_.lines(),
            (std::vector<std::string>{fmt::format(
                "virtual display {}: not online yet; waking the displays (an earlier display released while they "
                "slept stays until they wake)",
                id)}));
  // The wait wakes the displays once, not again and again, before it gives up.
  EXPECT_EQ(macsim::power_counts().user_activity, 1);
  EXPECT_FALSE(macsim::display(id));  // released again
}

// Here the wake made during the wait is what brings the display online, so creation succeeds
// without a second attempt. The sought line stands among the usual ones, hence has_line.
TEST_F(VirtualDisplayTest, OnlineOnlyAfterAWake) {
  fast_clock();
  change([](macsim::Control& c) { c.virtual_displays.online = macsim::OnlineRule::kAfterWake; });
  auto made = VirtualDisplay::create(2732, 2048, 120000, "KIVORA - iPad");
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_TRUE(has_line(fmt::format(
      "virtual display {}: not online yet; waking the displays (an earlier display released while they slept stays "
      "until they wake)",
      made->id())));
  EXPECT_TRUE(macsim::display(made->id())->online);
}

TEST_F(VirtualDisplayTest, AWakeThatFailsIsWrittenAndTheWaitGoesOn) {
  fast_clock();
  change([](macsim::Control& c) {
    c.virtual_displays.online = macsim::OnlineRule::kNever;
    // The code lies above the signed 32-bit range while an IOReturn is signed, so the cast keeps
    // the bits. The written line shows them as unsigned hex, 0xe00002bc, rather than as a negative
    // number.
    c.user_activity_error = static_cast<std::int32_t>(0xE00002BC);
  });
  auto made = VirtualDisplay::create(2732, 2048, 120000, "KIVORA - iPad");
  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(has_line("virtual display: IOPMAssertionDeclareUserActivity failed with IOReturn 0xe00002bc"));
}

// A display released while the displays sleep stays online; the next one is
// refused until a wake, which the one retry makes.
TEST_F(VirtualDisplayTest, ARefusalWakesTheDisplaysAndTheRetryStands) {
  fast_clock();
  change([](macsim::Control& c) { c.displays_asleep = true; });
  // Declared outside the block because the id is needed after the first display is gone. Leaving
  // the block runs its destructor, which waits 3 s, writes the "still online" line and leaves the
  // display lingering.
  std::uint32_t first_id = 0;
  {
    auto first = VirtualDisplay::create(2732, 2048, 120000, "KIVORA - iPad");
    ASSERT_TRUE(first.ok()) << first.error().text();
    first_id = first->id();
  }
  EXPECT_TRUE(has_line(fmt::format("virtual display {}: still online 3 s after it was released", first_id)));
  ASSERT_TRUE(macsim::display(first_id));
  EXPECT_TRUE(macsim::display(first_id)->lingering);

  auto second = VirtualDisplay::create(2732, 2048, 120000, "KIVORA - iPad");
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_TRUE(has_line(
      "virtual display: the window server refused the display; waking the displays (a display released while they "
      "slept stays until they wake) and trying again"));
  EXPECT_FALSE(macsim::display(first_id));
  // One call made the first display, one was refused and one was the retry. The single wake lies
  // between the last two.
  EXPECT_EQ(traced("initWithDescriptor:").size(), 3u);
  EXPECT_EQ(macsim::power_counts().user_activity, 1);
  // The retried display came online without help, so the wait must not have made a wake of its
  // own.
  for (const auto& l : lines_.lines()) EXPECT_EQ(l.find("not online yet"), std::string::npos) << l;
}

// Another device's display of ours stays online: the wait for earlier
// displays gives up after 1.5 s and the retry goes ahead.
TEST_F(VirtualDisplayTest, AnotherDevicesDisplayDoesNotStopTheRetry) {
  fast_clock();
  // Made before the displays go to sleep and held to the end of the test, so it is a healthy
  // display that no wake will remove. The wait before the retry cannot run out of displays of ours
  // while it exists, which is why that wait needs a limit.
  auto other = VirtualDisplay::create(1920, 1080, 60000, "KIVORA - Phone");
  ASSERT_TRUE(other.ok());
  change([](macsim::Control& c) { c.displays_asleep = true; });
  {
    auto lingering = VirtualDisplay::create(2732, 2048, 120000, "KIVORA - iPad");
    ASSERT_TRUE(lingering.ok());
  }
  auto again = VirtualDisplay::create(2732, 2048, 120000, "KIVORA - iPad");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(has_line("virtual display: an earlier Sidewell display is still online after 1500 ms"));
  // The wake clears away the lingering display but must leave the other device's display online.
  EXPECT_TRUE(macsim::display(other->id())->online);
}

TEST_F(VirtualDisplayTest, RefusedTwiceAndNeverOnlineAfterARetry) {
  fast_clock();
  change([](macsim::Control& c) {
    c.displays_asleep = true;
    c.virtual_displays.online = macsim::OnlineRule::kAfterDelay;
  });
  { ASSERT_TRUE(VirtualDisplay::create(2048, 1536, 60000, "KIVORA - A").ok()); }
  // Changed only after the first display has come online, so the rule affects the second one
  // alone.
  change([](macsim::Control& c) { c.virtual_displays.online = macsim::OnlineRule::kNever; });
  auto made = VirtualDisplay::create(2048, 1536, 60000, "KIVORA - B");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message().find("did not come online within 3 s") != std::string::npos, true)
      << made.error().message();
  // No wake after a retry: only the refusal's.
  EXPECT_EQ(macsim::power_counts().user_activity, 1);
}

// The work runs in place on the main thread (no deadlock), and an exception
// there comes back as a panic without crossing the queue.
TEST_F(VirtualDisplayTest, OnTheMainThreadTheWorkRunsInPlace) {
  // dispatch_sync_f takes a plain function pointer, so the lambda can capture nothing and the
  // result travels through this struct. The optional lets the display be destroyed inside the
  // block, on the main thread.
  struct Context {
    std::optional<base::Result<VirtualDisplay, VirtualDisplayError>> made;
  } context;
  // The test body has to run off the main thread, since a synchronous dispatch to the queue one is
  // already on deadlocks. For the same reason create and the release inside the block must call
  // their work directly instead of dispatching it again.
  dispatch_sync_f(dispatch_get_main_queue(), &context, [](void* p) {
    auto* c = static_cast<Context*>(p);
    c->made.emplace(VirtualDisplay::create(2732, 2048, 120000, "KIVORA - iPad"));
    ASSERT_TRUE(c->made->ok());
    c->made.reset();  // released in place too
  });
  EXPECT_EQ(virtual_count(), 0u);
}

TEST_F(VirtualDisplayTest, PanicsComeBackAsValues) {
  struct Case {
    const char* name;
    std::function<int()> work;
    std::optional<std::string> message;
  };
  // An exception derived from std::exception gives its what() text. A thrown int has none, so the
  // message is empty rather than made up, and callers must allow for that.
  const Case cases[] = {
      {"with a text", [] () -> int { throw std::runtime_error("boom"); }, "boom"},
      {"without one", [] () -> int { throw 7; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto off_main = main_thread::on_main(c.work);
    ASSERT_FALSE(off_main.ok());
    EXPECT_EQ(off_main.error().message, c.message);
  }
  // pthread_main_np returns 1 on the main thread, so a value of 1 shows both where the work ran
  // and that its result came back.
  auto fine = main_thread::on_main([] { return pthread_main_np(); });
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(*fine, 1);
}

TEST_F(VirtualDisplayTest, FitsTheDisplayPool) {
  using Pool = host_core::display_lease::DisplayLeases<serve::VirtualDisplays, std::string>;
  // One fixed time serves for every pool call. No time passes between the release and the next
  // acquire, so the idle display must be handed out again with the same id and created false.
  const auto t0 = std::chrono::steady_clock::time_point{};
  {
    Pool pool(serve::VirtualDisplays{});
    auto first = pool.acquire("device-a", {2732, 2048, 120000}, "iPad", t0);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(first->created);
    const std::uint32_t id = first->entry.display.id();
    first->guard.release(t0);
    auto again = pool.acquire("device-a", {2732, 2048, 120000}, "iPad", t0);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->created);
    EXPECT_EQ(again->entry.display.id(), id);
    EXPECT_EQ(pool.factory().names(), (std::vector<std::string>{"KIVORA - iPad"}));
  }
  // The pool has left its scope by now, and its destruction must release the display it was still
  // keeping, even though the second lease was never given back by hand.
  EXPECT_EQ(virtual_count(), 0u);
}

}  // namespace
}  // namespace macos_host::apple::virtual_display
