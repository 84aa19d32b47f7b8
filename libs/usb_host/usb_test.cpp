/*
 * Runs the USB watcher against a fake bus that the tests plug, unplug and make fail, and checks
 * what reaches its three callbacks: streams, device lists and lines of text. The callbacks store
 * what they get in Seen, where the test thread waits for it with a time limit. Lines and lists are
 * addressed by their position since the start, so one extra line shifts the later indexes of a
 * test. Once a link is open, a multiplexer at each end of a stream passes messages both ways to
 * prove that it carries data. The last test passes no bus of its own.
 */
#include "usb_host/usb.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "transport/mux.hpp"
#include "usb_host/testing/fake_bus.hpp"

namespace usb_host::usb {
namespace {

using namespace std::chrono_literals;
using protocol::control::ControlMessage;
using protocol::control::Goodbye;
using protocol::control::GoodbyeReason;
using ::testing::ElementsAre;
using testing::FakeBus;
using ::testing::UnorderedElementsAre;
using Clock = std::chrono::steady_clock;

// Upper limit of a single wait, not a delay: the waits end as soon as their condition holds, so
// only a failing test spends the full five seconds.
constexpr auto kWait = 5s;

// What the watcher hands out, collected for the test thread.
class Seen {
 public:
  void line(std::string_view text) {
    // The text is copied into a string here, so the view only has to stay valid for the duration
    // of the call.
    push([&] { lines_.emplace_back(text); });
  }
  void devices(std::vector<UsbDevice> list) {
    push([&] { lists_.push_back(std::move(list)); });
  }
  bool stream(std::string name, transport::stream::BoxedStream stream) {
    bool taken = false;
    // The answer is copied out through `taken` because push() returns nothing. The arguments are
    // moved from only when the stream is kept; otherwise it is destroyed with the parameter.
    push([&] {
      taken = accept_streams_;
      if (taken) streams_.emplace_back(std::move(name), std::move(stream));
    });
    return taken;
  }

  // The lines after the first `from`, once there are `count` of them.
  std::vector<std::string> lines(std::size_t from, std::size_t count) {
    std::unique_lock lock(lock_);
    // The result of the wait is ignored on purpose: after a timeout the caller gets the lines
    // there are, and its matcher prints them. More than `count` lines come back if more have
    // arrived.
    changed_.wait_for(lock, kWait, [&] { return lines_.size() >= from + count; });
    // The min keeps the start iterator in range. With 3 lines and `from` 5 it becomes begin + 3,
    // which is the end, and the result is empty.
    return {lines_.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines_.size())), lines_.end()};
  }
  std::size_t line_count() {
    std::lock_guard lock(lock_);
    return lines_.size();
  }
  std::vector<UsbDevice> list(std::size_t index) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, kWait, [&] { return lists_.size() > index; });
    // A list that did not arrive in time comes back as an empty one, so the index is never read
    // out of range.
    return lists_.size() > index ? lists_[index] : std::vector<UsbDevice>{};
  }
  std::size_t list_count() {
    std::lock_guard lock(lock_);
    return lists_.size();
  }
  // Hands out the oldest stream and removes it, so ownership passes to the caller and the next
  // call waits for a later one. Gives nullopt when none arrives in time.
  std::optional<std::pair<std::string, transport::stream::BoxedStream>> next_stream() {
    std::unique_lock lock(lock_);
    if (!changed_.wait_for(lock, kWait, [&] { return !streams_.empty(); })) return std::nullopt;
    auto s = std::move(streams_.front());
    streams_.pop_front();
    return s;
  }

  // The callbacks hold a bare `this`, so a Seen has to outlive its watcher. The tests declare it
  // first, which destroys it last.
  OnStream on_stream() {
    return [this](std::string n, transport::stream::BoxedStream s) { return stream(std::move(n), std::move(s)); };
  }
  OnDevices on_devices() {
    return [this](std::vector<UsbDevice> l) { devices(std::move(l)); };
  }
  base::LogSink on_text() {
    return [this](std::string_view l) { line(l); };
  }

 private:
  // Runs `f` under the lock and notifies after releasing it, so that a woken waiter does not run
  // straight into a held mutex. `f` must not call another method of Seen that locks, since the
  // mutex is not recursive.
  template <class F>
  void push(F f) {
    {
      std::lock_guard lock(lock_);
      f();
    }
    // Wakes every waiter because they share one condition variable but wait on different
    // containers; each checks its own predicate again.
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<std::vector<UsbDevice>> lists_;
  std::deque<std::pair<std::string, transport::stream::BoxedStream>> streams_;
  bool accept_streams_ = true;
};

// The 10 ms interval lets many listing passes fit into a short test. With `switch_on_request` true
// a phone stays in normal mode until a request names it; with false it is switched without one.
UsbConfig fast_config(bool switch_on_request) {
  UsbConfig config = UsbConfig::create(0x1234);
  config.poll_interval = 10ms;
  config.switch_on_request = switch_on_request;
  return config;
}

transport::mux::MuxChannels must_open_mux(transport::stream::BoxedStream stream) {
  auto mux =
      transport::mux::open(std::move(stream), transport::mux::kDatagramCapacity, transport::mux::kControlCapacity);
  if (!mux.ok()) ADD_FAILURE() << "mux: " << mux.error().text();
  return std::move(mux).value();
}

// Two layers are checked: the outer result tells whether the channel failed, the inner optional
// whether a message came in time. The Goodbye returned after a failure equals the one exchange()
// expects, so it is ADD_FAILURE that marks the test as failed, not the comparison.
ControlMessage must_recv(transport::control::ControlChannel& channel) {
  auto got = channel.recv(std::chrono::microseconds(kWait));
  if (!got.ok() || !got->has_value()) {
    ADD_FAILURE() << "no control message";
    return Goodbye{GoodbyeReason::Stopped};
  }
  return **got;
}

base::Bytes must_recv(transport::datagram::DatagramChannel& channel) {
  base::Bytes buffer(1200);
  auto got = channel.recv(buffer, std::chrono::microseconds(kWait));
  if (!got.ok() || !got->has_value()) {
    ADD_FAILURE() << "no datagram";
    return {};
  }
  // The received value is the byte count. Without cutting the buffer from 1200 bytes to it, a
  // comparison with the 5 bytes sent would fail.
  buffer.resize(**got);
  return buffer;
}

// Messages both ways over a host and an app multiplexer.
void exchange(transport::mux::MuxChannels& host, transport::mux::MuxChannels& app) {
  // Control messages and datagrams are each sent in both directions, so a link that carries only
  // one way is noticed. A failed ASSERT leaves only this helper; the calling test goes on after
  // it.
  const ControlMessage goodbye = Goodbye{GoodbyeReason::Stopped};
  ASSERT_TRUE(app.control->send(goodbye).ok());
  EXPECT_EQ(must_recv(*host.control), goodbye);
  ASSERT_TRUE(host.control->send(goodbye).ok());
  EXPECT_EQ(must_recv(*app.control), goodbye);
  const base::Bytes datagram = {1, 2, 3, 4, 5};
  ASSERT_TRUE(host.datagram->send(datagram).ok());
  EXPECT_EQ(must_recv(*app.datagram), datagram);
  ASSERT_TRUE(app.datagram->send(datagram).ok());
  EXPECT_EQ(must_recv(*host.datagram), datagram);
}

// The two labels differ only in the product id, 4ee7 before the switch and 2d01 after it, because
// the device stays on the same bus and port.
const std::string kPhone = "usb Google Pixel 7 (18d1:4ee7, bus 1 port [2])";
const std::string kAccessory = "usb Google Pixel 7 (18d1:2d01, bus 1 port [2])";

TEST(UsbWatcher, SwitchesARequestedPhoneAndHandsOverEachAppStream) {
  auto bus = std::make_shared<FakeBus>();
  Seen seen;
  auto watcher =
      UsbWatcher::start_observed(fast_config(true), seen.on_stream(), seen.on_devices(), seen.on_text(), bus);
  ASSERT_TRUE(watcher.ok());
  const auto requester = watcher->switch_requester();

  // The first list is published even though nothing is plugged in. It takes index 0, so the phone
  // is in list 1, the accessory in list 2 and the empty list after the unplug is list 3.
  EXPECT_TRUE(seen.list(0).empty());
  EXPECT_EQ(seen.line_count(), 0u);

  auto phone = bus->plug_phone("ABC123", {2});
  EXPECT_THAT(seen.lines(0, 2),
              ElementsAre("usb: " + kPhone +
                              ": plugged in: an Android device in normal mode, a usable driver, USB serial ABC123",
                          "usb: " + kPhone + ": ready to switch to accessory mode"));
  EXPECT_EQ(seen.list(1), (std::vector<UsbDevice>{{watch::DeviceStatus::ready(), "18d1:4ee7@1:[2]", "Google Pixel 7",
                                                   kPhone, "ABC123", std::nullopt, false}}));

  // Requests name a device by its identity, made of ids, bus and port path, and not by the label
  // used in the lines. Nothing is switched before this call, since the configuration waits for
  // requests.
  ASSERT_TRUE(requester.request("18d1:4ee7@1:[2]"));
  // Starts at 2 because plugging in wrote two lines. The order is part of the check: the accessory
  // is reported and opened before the phone is reported gone, and the change of status comes last.
  EXPECT_THAT(
      seen.lines(2, 6),
      ElementsAre("usb: " + kPhone + ": sending the switch to accessory mode",
                  "usb: " + kPhone + ": asked to switch to accessory mode (AOA 2)",
                  "usb: " + kAccessory + ": plugged in: in accessory mode, a usable driver, USB serial none readable",
                  "usb: " + kAccessory + ": accessory opened",
                  "usb: " + kPhone + ": unplugged (or gone to another mode)",
                  "usb: " + kAccessory + ": its accessory link is open"));
  // Through UsbControl: one vendor IN request, then seven vendor OUT ones.
  const auto controls = bus->controls(phone);
  ASSERT_EQ(controls.size(), 8u);
  // 0xC0 marks a vendor request towards the host and 0x40 one towards the device. Request 51 reads
  // the two-byte protocol version, which has to be known before anything else is sent.
  EXPECT_EQ(controls[0], (testing::ControlRecord{0xC0, 51, 0, 0, 2, {}}));
  for (std::size_t i = 1; i < controls.size(); ++i) EXPECT_EQ(controls[i].request_type, 0x40) << i;
  // Records 1 to 6 carry the six identification strings with indexes 0 to 5, so record 6 has index
  // 5. Request 53 in record 7 then starts accessory mode and has to come last.
  EXPECT_EQ(controls[6].index, 5);
  EXPECT_EQ(controls[7], (testing::ControlRecord{0x40, 53, 0, 0, 0, {}}));
  // The accessory takes over the serial the phone showed on that port.
  EXPECT_EQ(seen.list(2),
            (std::vector<UsbDevice>{{watch::DeviceStatus::of(watch::DeviceStatus::Kind::LinkOpen), "18d1:2d01@1:[2]",
                                     "Google Pixel 7", kAccessory, "ABC123", std::nullopt, true}}));

  // The switch made this device on the bus, so the test has no pointer to it yet and looks it up
  // by its ids.
  auto accessory = bus->find(0x18D1, 0x2D01);
  ASSERT_TRUE(accessory);
  // Two rounds over one accessory show that a link outlives a single connection. Both multiplexers
  // go out of scope at the end of a round, before the next round opens its own.
  for (int connection = 0; connection < 2; ++connection) {
    auto app = must_open_mux(accessory->pipe->app_stream());
    auto stream = seen.next_stream();
    ASSERT_TRUE(stream) << "connection " << connection;
    EXPECT_EQ(stream->first, kAccessory);
    auto host = must_open_mux(std::move(stream->second));
    exchange(host, app);
    // The host ends the connection; the app's next one opens the next stream.
  }

  // Taken before the unplug, so that both lines it causes lie after this position however early
  // they arrive.
  const std::size_t before = seen.line_count();
  bus->unplug(accessory);
  // Either line may come first: one reports the device missing from the list, the other the end of
  // its link.
  EXPECT_THAT(seen.lines(before, 2),
              UnorderedElementsAre(
                  "usb: " + kAccessory + ": unplugged (or gone to another mode)",
                  "usb: " + kAccessory +
                      ": accessory link closed (the link ended: USB transfer failed: No such device (it may have "
                      "been disconnected))"));
  EXPECT_TRUE(seen.list(3).empty());
}

TEST(UsbWatcher, DroppingItEndsEveryLinkAndLaterRequestsAnswerFalse) {
  auto bus = std::make_shared<FakeBus>();
  Seen seen;
  auto watcher =
      UsbWatcher::start_observed(fast_config(true), seen.on_stream(), seen.on_devices(), seen.on_text(), bus);
  ASSERT_TRUE(watcher.ok());
  auto requester = watcher->switch_requester();
  auto one = bus->plug_accessory({1}, "ONE");
  bus->plug_accessory({3}, "TWO");
  // Each accessory writes three lines: plugged in, opened and link open. That makes 2 x 3 = 6, and
  // the opened ones are counted so that the order between the two devices does not matter.
  const auto opened = seen.lines(0, 6);
  EXPECT_EQ(std::count_if(opened.begin(), opened.end(),
                          [](const std::string& l) { return l.ends_with(": accessory opened"); }),
            2);
  // The server still holds a stream, and a multiplexer over it, when the
  // watcher goes.
  auto app = must_open_mux(one->pipe->app_stream());
  auto stream = seen.next_stream();
  ASSERT_TRUE(stream);
  auto host = must_open_mux(std::move(stream->second));
  exchange(host, app);

  const std::size_t before = seen.line_count();
  // Moving the watcher into a local of the inner block runs its destructor at the closing brace,
  // so the measured time covers the whole shutdown.
  const auto start = Clock::now();
  { auto gone = std::move(watcher).value(); }
  // Each link sees the stop within its 250 ms wait; the rest is the machine's.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_THAT(seen.lines(before, 2),
              UnorderedElementsAre("usb: usb Google Pixel 7 (18d1:2d01, bus 1 port [1]): accessory link closed (the "
                                   "host is stopping)",
                                   "usb: usb Google Pixel 7 (18d1:2d01, bus 1 port [3]): accessory link closed (the "
                                   "host is stopping)"));
  // The requester outlives the watcher it came from. A request made afterwards has to answer
  // false, not touch what is gone.
  EXPECT_FALSE(requester.request("18d1:2d01@1:[1]"));
  // Its writer outlived the watcher and fails cleanly.
  EXPECT_FALSE(host.control->send(Goodbye{GoodbyeReason::Stopped}).ok());
}

}  // namespace
}  // namespace usb_host::usb

namespace usb_host::usb {
namespace {

const std::string kAccessoryId = "18d1:2d01@1:[2]";

// Compares only the tail of each line, so a check does not depend on the device label or on the
// position of the line.
std::size_t count_ending(const std::vector<std::string>& lines, std::string_view tail) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(tail); }));
}

// Both links share one identity, while WatchState keeps open links by identity alone. If the late
// end of the first were recorded against the second, the status would fall back from link open and
// a further open would be planned.
TEST(UsbWatcher, ALateCloseOfAnEarlierLinkLeavesTheNewLinkOpen) {
  auto bus = std::make_shared<FakeBus>();
  Seen seen;
  auto watcher =
      UsbWatcher::start_observed(fast_config(true), seen.on_stream(), seen.on_devices(), seen.on_text(), bus);
  ASSERT_TRUE(watcher.ok());
  auto first = bus->plug_accessory({2}, std::nullopt);
  ASSERT_EQ(count_ending(seen.lines(0, 3), ": its accessory link is open"), 1u);

  // Replugged before the first link noticed: the new device has the same
  // identity and gets a link of its own.
  bus->unplug(first, false);
  // The replug has to wait for this line. Unless a pass has seen the port empty, the identity
  // stays in the open set and no second open is planned.
  ASSERT_EQ(seen.lines(3, 1).back(), "usb: " + kAccessory + ": unplugged (or gone to another mode)");
  auto second = bus->plug_accessory({2}, std::nullopt);
  const auto reopened = seen.lines(4, 3);
  EXPECT_EQ(count_ending(reopened, ": accessory opened"), 1u);
  ASSERT_EQ(count_ending(reopened, ": its accessory link is open"), 1u);

  // Now the first link ends, late.
  first->pipe->unplug();
  const auto closed = seen.lines(7, 1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(closed.back().starts_with("usb: " + kAccessory + ": accessory link closed (the link ended:"));
  // That nothing more is written can be checked only after passes in which it could have been,
  // hence the wait before the count.
  ASSERT_TRUE(bus->wait_lists(3));
  EXPECT_EQ(seen.line_count(), 8u);  // no status change, no second open
  const auto list = seen.list(seen.list_count() - 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status, watch::DeviceStatus::of(watch::DeviceStatus::Kind::LinkOpen));

  // The second link still carries the app's streams.
  auto app = must_open_mux(second->pipe->app_stream());
  auto stream = seen.next_stream();
  ASSERT_TRUE(stream);
  auto host = must_open_mux(std::move(stream->second));
  exchange(host, app);
}

TEST(UsbWatcher, OpenFailuresAreWrittenOnceAndTheAlternateSettingIsSelected) {
  auto bus = std::make_shared<FakeBus>();
  Seen seen;
  auto busy = std::make_shared<FakeBus::Device>();
  {
    // The pair sits in setting 1 of interface 0; setting 0 has only IN.
    auto accessory = bus->plug_accessory({2}, "XYZ");
    // Bit 7 of an endpoint address gives the direction: 0x81 is IN and 0x01 is OUT. The layout is
    // replaced before the watcher starts, so its first pass already reads this one.
    accessory->configuration = {{{{512, 0x81, 2}}, 0, 0}, {{{512, 0x81, 2}, {512, 0x01, 2}}, 0, 1}};
  }
  auto watcher =
      UsbWatcher::start_observed(fast_config(true), seen.on_stream(), seen.on_devices(), seen.on_text(), bus);
  ASSERT_TRUE(watcher.ok());
  EXPECT_EQ(seen.lines(0, 3)[1], "usb: " + kAccessory + ": accessory opened");
  EXPECT_EQ(bus->find(0x18D1, 0x2D01)->alternates_selected, std::vector<std::uint8_t>{1});

  auto held = bus->plug_accessory({5}, std::nullopt);
  held->claim_error = bus::Error{bus::Error::Kind::Busy, "Resource busy"};
  const std::string text = "usb Google Pixel 7 (18d1:2d01, bus 1 port [5])";
  const auto lines = seen.lines(3, 3);
  EXPECT_THAT(lines,
              ElementsAre("usb: " + text + ": plugged in: in accessory mode, a usable driver, USB serial none readable",
                          "usb: " + text + ": cannot open the accessory: another program is using it (Resource busy)",
                          "usb: " + text + ": has a problem"));
  // Retried every 3 s, and quiet about it.
  ASSERT_TRUE(bus->wait_lists(5));
  // Three lines per accessory give 6. A retry adds none: plan() leaves 3 s between opens, and an
  // equal failure is answered with Quiet until 60 s have passed.
  EXPECT_EQ(seen.line_count(), 6u);
}

TEST(UsbWatcher, APhoneWithoutAccessorySupportIsNotAskedAgain) {
  auto bus = std::make_shared<FakeBus>();
  Seen seen;
  auto phone = bus->plug_phone("OLD1", {2});
  // A protocol version of 0 means that accessory mode is not supported. It is set before the
  // watcher starts because this configuration switches without a request.
  phone->protocol_answer = {0, 0};
  auto watcher =
      UsbWatcher::start_observed(fast_config(false), seen.on_stream(), seen.on_devices(), seen.on_text(), bus);
  ASSERT_TRUE(watcher.ok());
  EXPECT_THAT(
      seen.lines(0, 4),
      ElementsAre("usb: " + kPhone + ": plugged in: an Android device in normal mode, a usable driver, USB serial OLD1",
                  "usb: " + kPhone + ": sending the switch to accessory mode",
                  "usb: " + kPhone + ": no Android Open Accessory support",
                  "usb: " + kPhone + ": has no accessory support"));
  ASSERT_TRUE(bus->wait_lists(3));
  // Only the version query was sent, no strings and no start. From then on plan() skips the
  // identity until it leaves the list.
  EXPECT_EQ(bus->controls(phone).size(), 1u);
  EXPECT_EQ(seen.list(seen.list_count() - 1).at(0).status,
            watch::DeviceStatus::of(watch::DeviceStatus::Kind::NoAccessorySupport));
}

TEST(UsbWatcher, SelectionListingFailuresAndAServerThatStopped) {
  auto bus = std::make_shared<FakeBus>();
  Seen seen;
  UsbConfig config = fast_config(true);
  config.selection = select::Serials{{"WANTED"}};
  // Set before the start, so the very first listing fails. The phone plugged in next stays
  // unreported until listing works again.
  bus->fail_listing("Input/Output Error");
  bus->plug_phone("OTHER", {2});
  auto watcher = UsbWatcher::start_observed(config, seen.on_stream(), seen.on_devices(), seen.on_text(), bus);
  ASSERT_TRUE(watcher.ok());
  EXPECT_EQ(seen.lines(0, 1)[0], "usb: cannot list the USB devices: Input/Output Error");
  ASSERT_TRUE(bus->wait_lists(3));
  EXPECT_EQ(seen.line_count(), 1u);  // once per run of failures
  bus->fail_listing(std::nullopt);
  EXPECT_EQ(seen.lines(1, 1).at(0),
            "usb: " + kPhone + ": left alone: not one of the --usb-device serials (its USB serial: OTHER)");
  ASSERT_TRUE(bus->wait_lists(3));
  EXPECT_EQ(seen.line_count(), 2u);
  EXPECT_TRUE(seen.list(0).empty());
}

TEST(UsbWatcher, AStreamTheServerNoLongerTakesEndsTheLink) {
  auto bus = std::make_shared<FakeBus>();
  Seen seen;
  auto watcher = UsbWatcher::start_observed(
      fast_config(true), [](std::string, transport::stream::BoxedStream) { return false; }, seen.on_devices(),
      seen.on_text(), bus);
  ASSERT_TRUE(watcher.ok());
  auto accessory = bus->plug_accessory({2}, std::nullopt);
  ASSERT_EQ(seen.lines(0, 3).size(), 3u);
  auto app = accessory->pipe->app_stream();
  // A few bytes from the app are enough to have the link offer a stream to the callback, so no
  // multiplexer is needed here.
  ASSERT_TRUE(app.writer->write_all(base::as_bytes("SWUX")).ok());
  EXPECT_EQ(seen.lines(3, 1).at(0), "usb: " + kAccessory + ": accessory link closed (the server stopped)");
}

// The two blocks differ in what the exception ends: a throwing stream callback closes that one
// link while listing goes on, a throwing device callback ends the watching itself.
TEST(UsbWatcher, ACallbackThatThrowsStopsOnlyItsOwnThreadWithOneLine) {
  {
    auto bus = std::make_shared<FakeBus>();
    Seen seen;
    auto watcher = UsbWatcher::start_observed(
        fast_config(true),
        [](std::string, transport::stream::BoxedStream) -> bool { throw std::runtime_error("no server"); },
        seen.on_devices(), seen.on_text(), bus);
    ASSERT_TRUE(watcher.ok());
    auto accessory = bus->plug_accessory({2}, std::nullopt);
    ASSERT_EQ(seen.lines(0, 3).size(), 3u);
    auto app = accessory->pipe->app_stream();
    ASSERT_TRUE(app.writer->write_all(base::as_bytes("SWUX")).ok());
    EXPECT_EQ(seen.lines(3, 1).at(0),
              "usb: " + kAccessory + ": accessory link closed (the stream callback failed: no server)");
    EXPECT_TRUE(bus->wait_lists(3)) << "the watcher goes on listing";
  }
  {
    auto bus = std::make_shared<FakeBus>();
    Seen seen;
    auto watcher = UsbWatcher::start_observed(
        fast_config(true), seen.on_stream(), [](std::vector<UsbDevice>) { throw std::runtime_error("the view is gone"); },
        seen.on_text(), bus);
    ASSERT_TRUE(watcher.ok());
    // The list published at the start already reaches the throwing callback, so no device has to
    // be plugged in.
    EXPECT_EQ(seen.lines(0, 1).at(0), "usb: watching for USB devices stopped: the view is gone");
    auto requester = watcher->switch_requester();
    // The line can be seen before requests are refused, so this polls for up to 500 x 5 ms = 2.5 s
    // instead of checking once.
    for (int i = 0; i < 500 && requester.request("any"); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(requester.request("any")) << "the watcher thread has ended";
    EXPECT_EQ(seen.line_count(), 1u);
  }
}

// The outcome depends on the machine: it has to be one on which the watcher finds no device to
// publish.
TEST(UsbWatcher, TheSystemBusWithoutUsbPublishesOneEmptyList) {
  Seen seen;
  auto watcher = UsbWatcher::start_observed(fast_config(true), seen.on_stream(), seen.on_devices(), seen.on_text());
  ASSERT_TRUE(watcher.ok());
  EXPECT_TRUE(seen.list(0).empty());
  // Several more passes change nothing.
  std::this_thread::sleep_for(100ms);
  // At a 10 ms interval the sleep leaves room for about ten passes. An unchanged list is not
  // published again, so the count stays at 1.
  EXPECT_EQ(seen.list_count(), 1u);
  EXPECT_EQ(seen.line_count(), 0u);
}

}  // namespace
}  // namespace usb_host::usb
