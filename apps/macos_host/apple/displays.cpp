#include "macos_host/apple/displays.hpp"

#include <fmt/format.h>

#include <limits>
#include <thread>

#include "macsim/core_graphics.hpp"

namespace macos_host::apple::displays {
namespace {

using stream_error::StreamFailureKind;

constexpr const char* kNotGranted = "CGPreflightScreenCaptureAccess says the permission is not granted";

StreamFailure interrupted(std::string message) { return StreamFailure{StreamFailureKind::Interrupted, std::move(message)}; }

using Content = base::Result<ffi::Object, StreamFailure>;

// The displays of a shareable content, each with a reference of its own.
std::vector<ffi::Object> displays_of(const ffi::Object& content) {
  std::vector<ffi::Object> out;
  const id array = ffi::send<id>(content.get(), "displays");
  if (!array) return out;
  const std::uint64_t count = ffi::send<std::uint64_t>(array, "count");
  for (std::uint64_t i = 0; i < count; ++i)
    out.push_back(ffi::Object::retain(ffi::send<id>(array, "objectAtIndex:", i)));
  return out;
}

}  // namespace

std::uint32_t points_to_u32(long value) {
  if (value < 0 || static_cast<unsigned long>(value) > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(value);
}

std::uint32_t pixels_to_u32(std::size_t value) {
  return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(value);
}

std::uint32_t connect_to_window_server() { return CGMainDisplayID(); }

base::Result<ffi::Object, StreamFailure> shareable_content() {
  ffi::Completion<Content> answer;
  {
    const auto sender = answer.sender();
    ffi::Block<id, id> completion([sender](id content, id error) {
      if (content) {
        sender.send(ffi::Object::retain(content));
      } else if (error) {
        sender.send(base::Err{ffi::stream_failure(error)});
      } else {
        sender.send(base::Err{interrupted("ScreenCaptureKit returned neither content nor an error")});
      }
    });
    ffi::send<void>(objc_getClass("SCShareableContent"),
                    "getShareableContentExcludingDesktopWindows:onScreenWindowsOnly:completionHandler:", YES, YES,
                    completion.get());
  }
  std::optional<Content> got = answer.receive(kListingLimit);
  if (!got)
    return base::Err{interrupted(fmt::format("{} did not finish within {} s", "listing the displays", kListingLimit.count()))};
  return std::move(*got);
}

Display describe(std::size_t position, ffi::Object sc_display, std::uint32_t main_id) {
  Display d;
  d.index = position;
  d.id = ffi::send<std::uint32_t>(sc_display.get(), "displayID");
  d.width = points_to_u32(ffi::send<long>(sc_display.get(), "width"));
  d.height = points_to_u32(ffi::send<long>(sc_display.get(), "height"));
  if (CGDisplayModeRef mode = CGDisplayCopyDisplayMode(d.id)) {
    d.pixel_width = pixels_to_u32(CGDisplayModeGetPixelWidth(mode));
    d.pixel_height = pixels_to_u32(CGDisplayModeGetPixelHeight(mode));
    d.refresh_hz = CGDisplayModeGetRefreshRate(mode);
    CGDisplayModeRelease(mode);
  } else {
    d.pixel_width = d.width;
    d.pixel_height = d.height;
    d.refresh_hz = 0.0;
  }
  d.is_main = d.id == main_id;
  d.sc_display = std::move(sc_display);
  return d;
}

base::Result<std::vector<Display>, HostError> list() {
  if (!CGPreflightScreenCaptureAccess()) {
    CGRequestScreenCaptureAccess();
    return base::Err{HostError::screen_capture_not_allowed(kNotGranted)};
  }
  auto content = shareable_content();
  if (!content) {
    if (content.error().kind == StreamFailureKind::PermissionWithdrawn)
      return base::Err{HostError::screen_capture_not_allowed(content.error().message)};
    return base::Err{HostError::other("cannot list the displays: " + content.error().message)};
  }
  const std::uint32_t main_id = CGMainDisplayID();
  std::vector<Display> out;
  for (ffi::Object& d : displays_of(*content)) out.push_back(describe(out.size(), std::move(d), main_id));
  return out;
}

base::Result<Display, HostError> pick(std::size_t position) {
  auto all = list();
  if (!all) return base::Err{std::move(all).error()};
  if (position >= all->size()) return base::Err{HostError::no_such_display(position, all->size())};
  return std::move((*all)[position]);
}

base::Result<Display, StreamFailure> find(std::uint32_t display_id) {
  auto content = shareable_content();
  if (!content) return base::Err{std::move(content).error()};
  const std::uint32_t main_id = CGMainDisplayID();
  std::vector<ffi::Object> all = displays_of(*content);
  for (std::size_t i = 0; i < all.size(); ++i) {
    Display d = describe(i, std::move(all[i]), main_id);
    if (d.id == display_id) return d;
  }
  return base::Err{interrupted(fmt::format("display {} is no longer connected", display_id))};
}

base::Result<Display, StreamFailure> wait_until_listed(std::uint32_t display_id, std::chrono::nanoseconds limit) {
  const auto deadline = ffi::now() + limit;
  for (;;) {
    auto found = find(display_id);
    if (found || found.error().kind == StreamFailureKind::PermissionWithdrawn) return found;
    if (ffi::now() >= deadline) {
      const double seconds = std::chrono::duration<double>(limit).count();
      return base::Err{interrupted(fmt::format("display {} did not appear in ScreenCaptureKit's list within {:.1f} s ({})",
                                               display_id, seconds, found.error().message))};
    }
    ffi::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace macos_host::apple::displays
