/*
 * Runs the real system bus from system_bus() against a described phone and mouse, and skips both
 * tests when UMOCKDEV_DIR is not set. The first test lists the bus once and turns each entry into
 * a usb::Listed to check identity, text, serial and kind. The second starts a watcher on its own
 * configuration and collects what it reports through two callbacks, which share one mutex and
 * condition variable with the test body.
 */
#include "usb_host/libusb.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "usb_host/usb.hpp"

namespace usb_host::libusb {
namespace {

using devices::DeviceKind;

// The ctest test usb_host.umockdev runs this binary under umockdev-run with
// testing/phone_and_mouse.umockdev: a phone in normal mode on port 2 and a
// mouse on port 3 (udev records, sysfs attributes and descriptors).
bool under_umockdev() { return std::getenv("UMOCKDEV_DIR") != nullptr; }

TEST(SystemBus, ListsAndClassifiesTheDescribedDevices) {
  if (!under_umockdev()) GTEST_SKIP() << "runs under umockdev-run (ctest test usb_host.umockdev)";
  auto bus = system_bus();
  auto listed = bus->list();
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  std::vector<usb::Listed> devices;
  for (auto& info : *listed) devices.push_back(usb::Listed::create(info));
  // Sorting by identity makes the indexes below independent of the order in which the bus lists
  // devices: "046d:..." sorts before "18d1:...", so the mouse is first.
  std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.identity < b.identity; });

  const usb::Listed& mouse = devices[0];
  EXPECT_EQ(mouse.identity, "046d:c077@1:[3]");
  EXPECT_EQ(mouse.text, "usb Logitech USB Optical Mouse (046d:c077, bus 1 port [3])");
  EXPECT_EQ(mouse.serial, std::nullopt);
  EXPECT_EQ(mouse.kind, DeviceKind::Other);

  const usb::Listed& phone = devices[1];
  EXPECT_EQ(phone.identity, "18d1:4ee7@1:[2]");
  EXPECT_EQ(phone.location, "1:[2]");
  EXPECT_EQ(phone.label, "Google Pixel 7");
  EXPECT_EQ(phone.serial, "ABC123");  // read from sysfs, without opening the device
  EXPECT_EQ(phone.kind, DeviceKind::Android);
  EXPECT_EQ(phone.info.interfaces.size(), 2u);
}

TEST(SystemBus, TheWatcherTracksOnlyThePhone) {
  if (!under_umockdev()) GTEST_SKIP() << "runs under umockdev-run (ctest test usb_host.umockdev)";
  // Guards lines and lists, which the callbacks fill while the test body waits.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::vector<std::vector<usb::UsbDevice>> lists;
  usb::UsbConfig config = usb::UsbConfig::create(1);
  config.poll_interval = std::chrono::milliseconds(10);
  config.switch_on_request = true;
  auto watcher = usb::UsbWatcher::start_observed(
      config, [](std::string, transport::stream::BoxedStream) { return true; },
      [&](std::vector<usb::UsbDevice> list) {
        std::lock_guard held(lock);
        lists.push_back(std::move(list));
        changed.notify_all();
      },
      [&](std::string_view line) {
        std::lock_guard held(lock);
        lines.emplace_back(line);
      });
  ASSERT_TRUE(watcher.ok());
  // The wait releases the lock while it sleeps, and the checks after it read both vectors with the
  // lock held. Being declared after watcher, held is destroyed first, so a callback can still take
  // the mutex while the watcher is being destroyed.
  std::unique_lock held(lock);
  ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(5), [&] { return !lists.empty(); }));
  ASSERT_EQ(lists[0].size(), 1u);
  EXPECT_EQ(lists[0][0].id, "18d1:4ee7@1:[2]");
  EXPECT_EQ(lists[0][0].status, watch::DeviceStatus::ready());
  const std::string text = "usb Google Pixel 7 (18d1:4ee7, bus 1 port [2])";
  // The match is exact, so a line about the mouse would fail it. Nothing waits for further lines:
  // both have to be in by the time the first list is seen.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "usb: " + text + ": plugged in: an Android device in normal mode, a usable driver, USB serial ABC123",
                "usb: " + text + ": ready to switch to accessory mode"}));
}

}  // namespace
}  // namespace usb_host::libusb
