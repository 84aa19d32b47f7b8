/*
 * Drives DeviceList and its value types through their public calls and compares the entries,
 * lookups and change flags that come back. The helpers answer() and listing() fill complete inputs
 * with fixed or derived fields, so a test names just what it varies. Time is passed in as offsets
 * from kT0, which lets expiry be checked without waiting. Tables of cases cover the mappings from
 * a watcher's status to state, problem and action.
 */
#include "host_app/devices.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "usb_host/usb.hpp"
#include "usbmux/watcher.hpp"

namespace host_app::devices {
namespace {

using namespace std::chrono_literals;
using problem::Kind;
using problem::Problem;
using transport::net::IpAddr;
using usb_host::watch::DeviceStatus;

// Well past the clock's zero, so a test can also ask about a time before the sighting.
const Instant kT0 = Instant() + 1000s;

// Panel, battery and model are fixed, so two answers with equal id, name and address compare equal
// until a test alters a field.
DiscoveredDevice answer(std::uint64_t id, std::string name, IpAddr address = IpAddr::v4(192, 0, 2, 10)) {
  DiscoveredDevice d;
  d.device_id = id;
  d.panel_width = 2048;
  d.panel_height = 1536;
  d.refresh_millihertz = 60000;
  d.battery = 80;
  d.device_name = std::move(name);
  d.device_model = "Tab S9";
  d.address = address;
  return d;
}

// The stream label and serial derive from the id: "a" gives "usb a" and "SERa". Two listings with
// one id therefore share their label too. The id is copied, not moved, since later fields still
// read it.
UsbListing listing(std::string id, std::string label, DeviceStatus status = DeviceStatus::ready(),
                   std::optional<std::string> instance = std::nullopt) {
  return UsbListing{std::move(status), id, std::move(label), "usb " + id, std::string("SER") + id, std::move(instance)};
}

std::vector<std::string> keys_of(const std::vector<DeviceEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.key.debug());
  return out;
}

TEST(LinkTest, WordsRoundTripAndOnlyExactWordsParse) {
  for (Link link : {Link::Wifi, Link::Usb, Link::Adb}) {
    EXPECT_EQ(link_from_word(link_word(link)), link);
  }
  EXPECT_EQ(link_word(Link::Adb), "adb");
  for (std::string_view word : {"", "WiFi", "wifi ", "USB", "bluetooth"}) {
    EXPECT_EQ(link_from_word(word), std::nullopt) << word;
  }
}

TEST(DeviceKeyTest, NetworkKeysFirstAndADebugFormThatEscapes) {
  // The variant compares its alternative first and its value second, so even the largest id stays
  // below the empty identity. Ids compare as numbers, 2 before 10, where text would put 10 first.
  const std::vector<DeviceKey> ordered = {
      DeviceKey::network(2),      DeviceKey::network(10), DeviceKey::network(UINT64_MAX),
      DeviceKey::usb(""),         DeviceKey::usb("A"),    DeviceKey::usb("a"),
      DeviceKey::usb("\xC3\xA9"),  // bytes compare unsigned: above every ASCII byte
  };
  // Neighbours are enough, as the order is transitive.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i)
    EXPECT_LT(ordered[i], ordered[i + 1]) << ordered[i] << " before " << ordered[i + 1];
  EXPECT_NE(DeviceKey::network(1), DeviceKey::usb("1"));

  struct Case {
    DeviceKey key;
    const char* debug;
  };
  // The last row holds a quote, a backslash, a newline and the byte 1, and each comes out escaped.
  // The largest id shows that all 64 bits print as an unsigned number.
  const Case kCases[] = {
      {DeviceKey::network(123), "Network(123)"},
      {DeviceKey::network(UINT64_MAX), "Network(18446744073709551615)"},
      {DeviceKey::usb("18d1:4ee7@1:[2]"), "Usb(\"18d1:4ee7@1:[2]\")"},
      {DeviceKey::usb("a\"b\\c\nd\x01"), "Usb(\"a\\\"b\\\\c\\nd\\u{1}\")"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.key.debug(), c.debug);
}

TEST(DeviceListTest, UsbStateFollowsTheWatchersStatus) {
  using K = DeviceStatus::Kind;
  struct Case {
    DeviceStatus status;
    std::optional<UsbState> state;
  };
  // Only the setup and problem rows carry a reason, and it has to arrive unchanged in the state's
  // text.
  const Case kCases[] = {
      {DeviceStatus::ready(), UsbState{UsbState::Kind::Ready, {}}},
      {DeviceStatus::of(K::NoAccessorySupport), std::nullopt},
      {DeviceStatus::of(K::LinkOpen), UsbState{UsbState::Kind::CableLinkOpen, {}}},
      {DeviceStatus::of(K::DriverInstalling), UsbState{UsbState::Kind::DriverInstalling, {}}},
      {DeviceStatus::needs_cable_setup("hidden"), UsbState{UsbState::Kind::CableSetupFailed, "hidden"}},
      {DeviceStatus::problem("went wrong"), UsbState{UsbState::Kind::Failed, "went wrong"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(UsbState::of(c.status), c.state) << c.status;
}

TEST(DeviceListTest, NetworkDevicesExpireAfterSevenWholeSeconds) {
  // Both routes to expiry must agree: a search with no answers still expires old devices.
  for (bool through_search : {false, true}) {
    DeviceList list;
    EXPECT_TRUE(list.network_seen({answer(1, "Tab")}, kT0));
    const auto at = [&](Instant now) {
      const bool changed = through_search ? list.network_seen({}, now) : list.expire(now);
      return std::pair(changed, list.find(DeviceKey::network(1)).has_value());
    };
    // An earlier instant counts as zero elapsed seconds, so it neither expires the device nor
    // reports a change.
    EXPECT_EQ(at(kT0 - 1s), std::pair(false, true)) << "a clock before the sighting";
    // 6.9 s truncates to 6, below the limit of 7; at exactly 7 s the device goes.
    EXPECT_EQ(at(kT0 + 6900ms), std::pair(false, true)) << through_search;
    EXPECT_EQ(at(kT0 + 7000ms), std::pair(true, false)) << through_search;
    EXPECT_EQ(at(kT0 + 7000ms), std::pair(false, false)) << through_search;
  }
}

TEST(DeviceListTest, ASearchAnswerIsAlwaysStoredButChangesOnlyWhenItDiffers) {
  DeviceList list;
  auto tab = answer(7, "Tab");
  EXPECT_TRUE(list.network_seen({tab}, kT0)) << "new";
  EXPECT_FALSE(list.network_seen({tab}, kT0 + 5s)) << "same answer";
  // The same answer renewed its time: 6.9 s after the second answer it stays.
  EXPECT_FALSE(list.expire(kT0 + 11900ms));
  // Expiry counts from the answer at 5 s: 11.9 - 5 = 6.9, or 6 whole seconds. Measured from the
  // first answer it would be 11, and the device would be gone.
  ASSERT_TRUE(list.find(DeviceKey::network(7)));

  struct Change {
    const char* name;
    void (*apply)(DiscoveredDevice&);
  };
  // Each row alters one part of the answer and leaves the id at 7, so the list treats it as the
  // same device.
  const Change kChanges[] = {
      {"battery", [](DiscoveredDevice& d) { d.battery = 79; }},
      {"battery gone", [](DiscoveredDevice& d) { d.battery.reset(); }},
      {"name", [](DiscoveredDevice& d) { d.device_name = "Tab 2"; }},
      {"model", [](DiscoveredDevice& d) { d.device_model = "Tab S8"; }},
      {"panel", [](DiscoveredDevice& d) { d.panel_height = 1535; }},
      {"refresh", [](DiscoveredDevice& d) { d.refresh_millihertz = 59940; }},
      {"address", [](DiscoveredDevice& d) { d.address = IpAddr::v4(192, 0, 2, 11); }},
  };
  Instant now = kT0 + 11900ms;
  for (const auto& c : kChanges) {
    auto changed = tab;
    c.apply(changed);
    now += 1s;
    EXPECT_TRUE(list.network_seen({changed}, now)) << c.name;
    const auto stored = list.find(DeviceKey::network(7));
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(std::tie(stored->name, stored->model, stored->battery, stored->address),
              std::tie(changed.device_name, changed.device_model, changed.battery, changed.address))
        << c.name;
    EXPECT_EQ(stored->panel, (Panel{changed.panel_width, changed.panel_height, changed.refresh_millihertz})) << c.name;
    EXPECT_FALSE(list.network_seen({changed}, now)) << c.name;
    now += 1s;
    // Going back is a change too, and leaves the original answer stored for the next row.
    EXPECT_TRUE(list.network_seen({tab}, now)) << c.name << " back";
  }
}

TEST(DeviceListTest, WatcherListsAndBindingsChangeOnlyWhenTheyDiffer) {
  DeviceList list;
  const std::vector<UsbListing> two = {listing("a", "Pixel"), listing("b", "Galaxy")};
  EXPECT_TRUE(list.usb_changed(two));
  EXPECT_FALSE(list.usb_changed(two)) << "equal list";
  // Vectors compare element by element, so the same listings in another order count as different.
  EXPECT_TRUE(list.usb_changed({two[1], two[0]})) << "reordered";
  EXPECT_TRUE(list.usb_changed(two));
  auto failed = two;
  failed[0].status = DeviceStatus::problem("x");
  EXPECT_TRUE(list.usb_changed(failed)) << "status";
  // Starts from the failed list, so only the reason text changes while the kind stays Problem.
  auto reason = failed;
  reason[0].status = DeviceStatus::problem("y");
  EXPECT_TRUE(list.usb_changed(reason)) << "reason";
  EXPECT_TRUE(list.usb_changed({two[0]})) << "shorter";

  EXPECT_FALSE(list.usbmux_changed({})) << "starts empty";
  EXPECT_TRUE(list.usbmux_changed({listing("usbmux:1", "iPad")}));
  EXPECT_FALSE(list.usbmux_changed({listing("usbmux:1", "iPad")}));

  EXPECT_TRUE(list.cable_bindings_changed({"USB\\VID_18D1\\SER1", "x"}));
  EXPECT_FALSE(list.cable_bindings_changed({"USB\\VID_18D1\\SER1", "x"}));
  EXPECT_TRUE(list.cable_bindings_changed({"x", "USB\\VID_18D1\\SER1"}));
  EXPECT_TRUE(list.cable_bindings_changed({}));
}

TEST(DeviceListTest, EntriesCableByNameThenKeyThenNetworkTheSameWay) {
  DeviceList list;
  // The listings arrive unsorted, and one has a status that UsbState::of() maps to none, so
  // entries() has to sort them and leave Mouse out.
  ASSERT_TRUE(list.usb_changed({
      listing("c", "Pixel"),
      listing("hidden", "Mouse", DeviceStatus::of(DeviceStatus::Kind::NoAccessorySupport)),
      listing("b", "Pixel"),
      listing("z", "Galaxy"),
  }));
  ASSERT_TRUE(list.usbmux_changed({listing("usbmux:9", "iPad"), listing("usbmux:1", "Pixel")}));
  ASSERT_TRUE(list.network_seen({answer(30, "Tab"), answer(4, "Tab"), answer(9, "Alpha")}, kT0));

  // Names compare byte by byte, so a capital P comes before a small i: the Pixels with b, c and
  // usbmux:1 stand ahead of the iPad, and both watchers' listings mix in one order. Network ids
  // sort as numbers, 4 before 30.
  EXPECT_EQ(keys_of(list.entries()),
            (std::vector<std::string>{"Usb(\"z\")", "Usb(\"b\")", "Usb(\"c\")", "Usb(\"usbmux:1\")",
                                      "Usb(\"usbmux:9\")", "Network(9)", "Network(4)", "Network(30)"}))
      << "Galaxy, iPad, Pixel by name; equal names by key; the network's Alpha still after every cable entry";
}

TEST(DeviceListTest, EntriesCarryTheirSightingsFields) {
  DeviceList list;
  ASSERT_TRUE(list.usb_changed(
      {listing("18d1:4ee7@1:[2]", "Google Pixel", DeviceStatus::ready(), "USB\\VID_18D1&PID_4EE7\\SER1")}));
  ASSERT_TRUE(list.network_seen({answer(5, "Tab", IpAddr::parse("2001:db8::5").value())}, kT0));

  // Fields left alone here are part of the check: whole entries are compared, so the cable entry
  // must have no panel, battery or address, and the network entry no USB fields.
  DeviceEntry cable;
  cable.usb_state = UsbState{UsbState::Kind::Ready, {}};
  cable.name = "Google Pixel";
  cable.key = DeviceKey::usb("18d1:4ee7@1:[2]");
  cable.stream_label = "usb 18d1:4ee7@1:[2]";
  cable.usb_serial = "SER18d1:4ee7@1:[2]";
  cable.instance_id = "USB\\VID_18D1&PID_4EE7\\SER1";
  cable.link = Link::Usb;

  DeviceEntry network;
  network.name = "Tab";
  network.model = "Tab S9";
  network.key = DeviceKey::network(5);
  network.panel = Panel{2048, 1536, 60000};
  network.battery = 80;
  network.address = IpAddr::parse("2001:db8::5");

  EXPECT_EQ(list.entries(), (std::vector<DeviceEntry>{cable, network}));

  // Set up for the cable when a binding names the same phone.
  ASSERT_TRUE(list.cable_bindings_changed({"USB\\VID_18D1&PID_4EE0\\ser1"}));
  // The binding has another PID and a lowercase serial, yet it names the same phone; the next one
  // differs in the serial and does not.
  EXPECT_TRUE(list.entries()[0].set_up_for_cable);
  ASSERT_TRUE(list.cable_bindings_changed({"USB\\VID_18D1&PID_4EE0\\SER2"}));
  EXPECT_FALSE(list.entries()[0].set_up_for_cable);
  // Replaces the listing with one that has no instance id. The first binding below equals its USB
  // serial, which is not consulted.
  ASSERT_TRUE(list.usb_changed({listing("18d1:4ee7@1:[2]", "Google Pixel")}));
  ASSERT_TRUE(list.cable_bindings_changed({"SER18d1:4ee7@1:[2]", ""}));
  EXPECT_FALSE(list.entries()[0].set_up_for_cable) << "no instance id, no binding";
}

TEST(DeviceListTest, UsbProblemAndActionOfEachCableState) {
  using usb_host::usb::OpenError;
  using A = DeviceAction;
  // These texts come from OpenError itself, so the rows are classified by the wording the USB code
  // produces and not by a copy of it.
  const std::string in_use = OpenError{OpenError::Kind::InUse, "busy"}.text();
  const std::string no_driver = OpenError{OpenError::Kind::NoWinUsbDriver, "no driver yet"}.text();
  const std::string hidden = OpenError{OpenError::Kind::HiddenByDriver, "vendor"}.text();
  const std::string debugging(problem::kUsbDebuggingPhrase);
  struct Case {
    const char* name;
    DeviceStatus status;
    std::optional<Problem> problem;
    DeviceAction action;
    const char* word;
  };
  // The rows built with DeviceStatus::problem() share one status kind; their text alone leads to
  // different problems and actions. A device in use and a closed app still get Connect.
  const Case kCases[] = {
      {"ready", DeviceStatus::ready(), std::nullopt, A::Connect, "connect"},
      {"cable link open", DeviceStatus::of(DeviceStatus::Kind::LinkOpen), std::nullopt, A::NoAction, "none"},
      {"driver installing", DeviceStatus::of(DeviceStatus::Kind::DriverInstalling), Problem(Kind::UsbDriverInstalling),
       A::NoAction, "none"},
      {"cable setup failed", DeviceStatus::needs_cable_setup("composite driver"),
       Problem(Kind::UsbCableSetup, "composite driver"), A::UseCable, "useCable"},
      {"usbmux note: app not open", DeviceStatus::problem(usbmux::watcher::kAppNotOpen), Problem(Kind::UsbAppClosed),
       A::Connect, "connect"},
      {"failed: prompt", DeviceStatus::problem("cannot open"), Problem(Kind::UsbPrompt, "cannot open"),
       A::AllowOnDevice, "allowOnDevice"},
      {"failed: in use", DeviceStatus::problem(in_use), Problem(Kind::UsbBusy, in_use), A::Connect, "connect"},
      {"failed: no driver", DeviceStatus::problem(no_driver), Problem(Kind::UsbDriver, no_driver), A::Repair, "repair"},
      {"failed: hidden by a driver", DeviceStatus::problem(hidden), Problem(Kind::UsbCableSetup, hidden), A::UseCable,
       "useCable"},
      {"failed: needs USB debugging", DeviceStatus::problem(debugging), Problem(Kind::UsbDebugging, debugging),
       A::NoAction, "none"},
  };
  for (const auto& c : kCases) {
    DeviceList list;
    ASSERT_TRUE(list.usb_changed({listing("a", "Pixel", c.status)}));
    const auto entries = list.entries();
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].usb_problem(), c.problem) << c.name;
    EXPECT_EQ(entries[0].action(), c.action) << c.name;
    EXPECT_EQ(action_word(entries[0].action()), c.word) << c.name;
  }

  // A default entry has no cable state, just like a network entry, so there is no problem and
  // Connect is offered.
  DeviceEntry network;
  EXPECT_EQ(network.usb_problem(), std::nullopt);
  EXPECT_EQ(network.action(), A::Connect);
}

TEST(DeviceListTest, LookupsByKeyAddressAndStreamLabel) {
  DeviceList list;
  // Both listings share a key and a stream label; "Pixel" sorts before "Pixel again", so either
  // lookup returns it.
  ASSERT_TRUE(list.usb_changed({listing("a", "Pixel"), listing("a", "Pixel again")}));
  ASSERT_TRUE(list.network_seen({answer(5, "Tab"), answer(6, "Phone", IpAddr::parse("fe80::6").value())}, kT0));

  EXPECT_EQ(list.find(DeviceKey::usb("a"))->name, "Pixel") << "the first entry with the key";
  EXPECT_EQ(list.find(DeviceKey::usb("b")), std::nullopt);
  EXPECT_EQ(list.find(DeviceKey::network(5))->name, "Tab");

  EXPECT_EQ(list.network_device(5, IpAddr::v4(192, 0, 2, 10))->name, "Tab");
  EXPECT_EQ(list.network_device(5, IpAddr::v4(192, 0, 2, 11)), std::nullopt) << "another address";
  // The same IPv4 address written in its mapped IPv6 form still counts as a different address.
  EXPECT_EQ(list.network_device(5, IpAddr::parse("::ffff:192.0.2.10").value()), std::nullopt) << "v6 against v4";
  EXPECT_EQ(list.network_device(6, IpAddr::parse("fe80::6").value())->name, "Phone");
  // The address is one that answered but the id is unknown, so both parts have to match.
  EXPECT_EQ(list.network_device(7, IpAddr::v4(192, 0, 2, 10)), std::nullopt);

  EXPECT_EQ(list.usb_device_labelled("usb a")->name, "Pixel");
  EXPECT_EQ(list.usb_device_labelled("usb b"), std::nullopt);
  // An absent label does not equal an empty one.
  EXPECT_EQ(list.usb_device_labelled(""), std::nullopt) << "network entries carry no label";
}

TEST(DeviceListTest, CableTargetOnlyForListedAccessoryDevicesWithAnInstanceId) {
  DeviceList list;
  ASSERT_TRUE(list.usb_changed(
      {listing("with", "Pixel", DeviceStatus::ready(), "USB\\VID_18D1\\SER1"), listing("without", "Galaxy")}));
  // This listing has an instance id, so the refusal below comes from the "usbmux:" prefix alone.
  ASSERT_TRUE(list.usbmux_changed({listing("usbmux:00008030", "iPad", DeviceStatus::ready(), "USB\\VID_05AC\\X")}));
  ASSERT_TRUE(list.cable_bindings_changed({"USB\\VID_18D1\\SER1"}));
  ASSERT_TRUE(list.network_seen({answer(5, "Tab")}, kT0));

  struct Case {
    const char* name;
    DeviceKey key;
    std::optional<CableTarget> target;
  };
  const Case kCases[] = {
      {"accessory with an instance id", DeviceKey::usb("with"), CableTarget{"Pixel", "USB\\VID_18D1\\SER1", true}},
      {"accessory without one", DeviceKey::usb("without"), std::nullopt},
      {"usbmux device, even listed with one", DeviceKey::usb("usbmux:00008030"), std::nullopt},
      {"not listed", DeviceKey::usb("gone"), std::nullopt},
      {"network key", DeviceKey::network(5), std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(list.cable_target(c.key), c.target) << c.name;
}

}  // namespace
}  // namespace host_app::devices
