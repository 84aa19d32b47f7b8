/*
 * Runs `publish` through a table of cases, each with a new Loop that holds the state `publish`
 * works on. A case sets up that state, publishes one or more times, and checks `last_snapshot`,
 * the list of updates, or the parts that `publish` changes. Since each publish compares its result
 * with the snapshot before it, the order of calls within a case matters. The cases cover repeated
 * snapshots, the order and grouping of devices, expired codes, orientation, sessions side by side
 * and supported codecs.
 */
#include "host_app/publish.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_app/testing/files.hpp"
#include "host_app/testing/publish_loop.hpp"

namespace host_app::app {
namespace {

using namespace std::chrono_literals;
using devices::DiscoveredDevice;
using devices::Link;
using devices::UsbListing;
using protocol::Codec;
using protocol::CodecSet;
using protocol::orientation::Orientation;
using testing::device_key;
using transport::secure::keys::PublicKey;
using transport::secure::store::PairedPeer;
namespace state = session::state;

constexpr std::uint64_t kNow = 1'700'000'000;  // Unix seconds
constexpr std::uint64_t kDay = 86'400;

// Adds two shortcuts to the shared fixture. `connected` records a streaming start with an empty
// model and no panel, so only the time, the link and any decoders given reach the profile.
struct Loop : testing::PublishLoop {
  void connected(const PublicKey& key, std::uint64_t at, std::optional<CodecSet> decoders = std::nullopt) {
    profiles.started_streaming(key, profiles::SessionFacts{"", std::nullopt, decoders, Link::Wifi}, at);
  }
  std::vector<std::string> paired_ids() const {
    std::vector<std::string> ids;
    // Keeps the order of the snapshot, so a comparison also checks the sorting.
    for (const auto& p : last_snapshot.paired) ids.push_back(p.id);
    return ids;
  }
};

// Every device seen gets the same loopback address, so tests can tell them apart by id and name
// only.
DiscoveredDevice seen(std::uint64_t id, std::string name) {
  DiscoveredDevice device;
  device.device_id = id;
  device.device_name = std::move(name);
  device.address = transport::net::IpAddr::v4(127, 0, 0, 1);
  return device;
}

// The serial also goes into the key, so the expected keys below show it in the spelling of the
// listing, not in that of the profile.
UsbListing usbmux(std::string serial) {
  return UsbListing{usb_host::watch::DeviceStatus::ready(), "usbmux:" + serial, "iPad", "usbmux " + serial, serial,
                    std::nullopt};
}

const PublicKey kA = device_key(0xa1);
const PublicKey kB = device_key(0xb2);
const PublicKey kC = device_key(0xc3);
const PublicKey kD = device_key(0xd4);

// Compares the keys in their debug form, where a network id appears in decimal: 0x1a2b is 6699 and
// 0x77 is 119. Both the order of the rows and the order within a row count.
void expect_rows(const Snapshot& snapshot, const std::vector<std::vector<std::string>>& names_per_row) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : snapshot.device_rows()) {
    std::vector<std::string> keys;
    for (const auto* entry : row.entries) keys.push_back(entry->key.debug());
    rows.push_back(std::move(keys));
  }
  EXPECT_EQ(rows, names_per_row);
}

TEST(PublishTest, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(Loop&)> run;
  };
  const Case kCases[] = {
      {"two publishes without a change hand on one snapshot",
       [](Loop& loop) {
         // The first call differs from the fixture's initial snapshot and is handed on; the second
         // builds an equal one and returns early.
         loop.publish();
         loop.publish();
         ASSERT_EQ(loop.snapshots().size(), 1u);
         EXPECT_EQ(loop.snapshots()[0].host_name, "Studio Mac");
         EXPECT_TRUE(loop.snapshots()[0].input_allowed);
         EXPECT_EQ(loop.snapshots()[0].max_devices, 2u);
         // One changed field is enough to make the snapshots differ.
         loop.network = network::ConnectedNetwork{"Home", true, network::Category::Private};
         loop.publish();
         EXPECT_EQ(loop.snapshots().size(), 2u) << "a change is handed on";
       }},
      {"while the engine starts every publish is handed on",
       [](Loop& loop) {
         loop.engine = engine::Starting{};
         loop.publish();
         loop.publish();
         ASSERT_EQ(loop.snapshots().size(), 2u);
         // The two are equal, so the second was handed on only because the engine is starting.
         EXPECT_EQ(loop.snapshots()[0], loop.snapshots()[1]);
       }},
      {"favourites first, then the newest connection, else the pairing",
       [](Loop& loop) {
         // A leads as a favourite although its connection is a week old. The others go by last
         // connection, or by pairing if they never connected: B an hour ago, C paired two days
         // ago, D connected three days ago. D's pairing an hour ago does not count, because it has
         // a connection.
         loop.pair(kA, "Fav", kNow - 30 * kDay);
         loop.pair(kB, "Today", kNow - 60 * kDay);
         loop.pair(kC, "Never", kNow - 2 * kDay);
         loop.pair(kD, "Lately paired", kNow - 3600);
         loop.profiles.set_favorite(kA, true);
         loop.connected(kA, kNow - 7 * kDay);
         loop.connected(kB, kNow - 3600);
         loop.connected(kD, kNow - 3 * kDay);
         loop.publish();
         EXPECT_EQ(loop.paired_ids(), (std::vector{kA.to_hex(), kB.to_hex(), kC.to_hex(), kD.to_hex()}));
         // Index 2 is C after sorting; its pairing time, fingerprint and name must have moved with
         // it.
         EXPECT_EQ(loop.last_snapshot.paired[2].paired_at_unix, kNow - 2 * kDay);
         EXPECT_EQ(loop.last_snapshot.paired[2].fingerprint, kC.fingerprint());
         EXPECT_EQ(loop.last_snapshot.paired[2].name, "Never");
       }},
      {"a paired iPad on Wi-Fi and its cable is one row; an unpaired device on both is two",
       [](Loop& loop) {
         loop.pair(kA, "iPad", kNow);
         loop.profiles.authenticated_on_network(kA, 0x1a2b);
         // Upper case here and lower case in the listing below: the cable entry still has to find
         // this profile.
         loop.profiles.authenticated_on_usb(kA, "DMPXK2");
         // The second device on each list has no profile to link its serial with its network id,
         // so it must not be joined into one row.
         loop.devices.network_seen({seen(0x1a2b, "iPad"), seen(0x77, "Other")}, {});
         loop.devices.usbmux_changed({usbmux("dmpxk2"), usbmux("OTHER1")});
         loop.publish();
         // Cable entries come first, each list by name, then key.
         expect_rows(loop.last_snapshot, {{R"(Usb("usbmux:OTHER1"))"},
                                         {R"(Usb("usbmux:dmpxk2"))", "Network(6699)"},
                                         {"Network(119)"}});
         const auto rows = loop.last_snapshot.device_rows();
         // A row without a paired device holds a null pointer, hence the assertion before
         // `rows[1].paired` is followed.
         EXPECT_EQ(rows[0].paired, nullptr);
         ASSERT_NE(rows[1].paired, nullptr);
         EXPECT_EQ(rows[1].paired->id, kA.to_hex());
         EXPECT_EQ(rows[2].paired, nullptr);
       }},
      {"a favourite's entries move to the top; the rest keep their order",
       [](Loop& loop) {
         // By name Zed would come last, so the favourite mark alone puts it first. Beta is paired
         // but not a favourite and keeps its place between Alpha and Gamma.
         loop.pair(kA, "Zed", kNow);
         loop.profiles.authenticated_on_network(kA, 3);
         loop.profiles.set_favorite(kA, true);
         loop.pair(kB, "Beta", kNow);
         loop.profiles.authenticated_on_network(kB, 2);
         loop.devices.network_seen({seen(1, "Alpha"), seen(2, "Beta"), seen(3, "Zed"), seen(4, "Gamma")}, {});
         loop.publish();
         std::vector<std::string> names;
         for (const auto& entry : loop.last_snapshot.devices) names.push_back(entry.name);
         EXPECT_EQ(names, (std::vector<std::string>{"Zed", "Alpha", "Beta", "Gamma"}));
       }},
      {"a code that expires while pairing leaves no view and an idle record, without a notification",
       [](Loop& loop) {
         const auto code = loop.security->open_pairing().display();
         loop.pairing = PairingView{code, "Tab"};
         (void)loop.session.pairing_started("Tab", code, loop.monotonic);
         loop.publish();
         EXPECT_EQ(loop.last_snapshot.pairing, (PairingView{code, "Tab"})) << "still current";
         EXPECT_TRUE(std::holds_alternative<state::Pairing>(loop.last_snapshot.session));

         // Enough for the code to expire. Nothing in this case ends the session itself, so its
         // return to idle comes from `publish`.
         loop.gate_now += 301s;
         loop.publish();
         EXPECT_EQ(loop.pairing, std::nullopt);
         EXPECT_EQ(loop.last_snapshot.pairing, std::nullopt);
         EXPECT_TRUE(std::holds_alternative<state::Idle>(loop.session.state()));
         EXPECT_TRUE(std::holds_alternative<state::Idle>(loop.last_snapshot.session));
         EXPECT_EQ(loop.last_snapshot.since_unix_ms, std::nullopt);
         // Going idle this way must not add a notification to the updates.
         for (const auto& update : loop.updates) EXPECT_TRUE(std::holds_alternative<Snapshot>(update));
       }},
      {"a closed code also leaves a record that is not pairing alone",
       [](Loop& loop) {
         const auto code = loop.security->open_pairing().display();
         loop.pairing = PairingView{code, std::nullopt};
         // The record leaves Pairing before the code is closed, so `publish` drops the view but
         // must not call `go_idle`.
         loop.session.starting_at("Tab", Link::Wifi, loop.monotonic);
         loop.security->close_pairing();
         loop.publish();
         EXPECT_EQ(loop.last_snapshot.pairing, std::nullopt);
         EXPECT_TRUE(std::holds_alternative<state::Starting>(loop.last_snapshot.session));
       }},
      {"the orientation shows only while the device streams, and never while mirroring",
       [](Loop& loop) {
         loop.pair(kA, "Tab", kNow);
         lock(loop.book)->set_remembered(kA, Orientation::Portrait);
         // `publish` looks up an orientation only with a session key; without it the streaming
         // check below would find none.
         loop.device_key = kA;
         loop.session.starting_at("Tab", Link::Wifi, loop.monotonic);
         loop.publish();
         EXPECT_EQ(loop.last_snapshot.orientation, std::nullopt) << "starting";
         // The device is named as soon as the session is no longer idle, earlier than its
         // orientation appears.
         EXPECT_EQ(loop.last_snapshot.session_device, kA.to_hex());
         (void)loop.session.streaming(session::StreamInfo{60'000, 1920, 1080, Codec::H264});
         loop.publish();
         EXPECT_EQ(loop.last_snapshot.orientation, Orientation::Portrait) << "streaming";
         lock(loop.book)->set_mirror(true);
         loop.publish();
         EXPECT_EQ(loop.last_snapshot.orientation, std::nullopt) << "mirroring";
         // Mirroring is switched off again so that the missing orientation below can come only
         // from reconnecting.
         lock(loop.book)->set_mirror(false);
         (void)loop.session.ended("reset", loop.monotonic);
         loop.publish();
         EXPECT_TRUE(std::holds_alternative<state::Reconnecting>(loop.last_snapshot.session));
         EXPECT_EQ(loop.last_snapshot.orientation, std::nullopt) << "reconnecting";
       }},
      {"the book hears once that a session's connection is over",
       [](Loop& loop) {
         const PairedPeer tab{"Tab", kA, 5, kNow};
         loop.pair(kA, "Tab", kNow);
         (void)loop.connection_watch.session_started(kA);
         (void)lock(loop.book)->for_session(tab);  // asks the user
         // A state that is not over lets `publish` mark the watch active, which the later end
         // needs in order to be noticed.
         loop.session.starting_at("Tab", Link::Wifi, loop.monotonic);
         loop.publish();
         ASSERT_TRUE(loop.last_snapshot.orientation_prompt.has_value());
         EXPECT_EQ(loop.last_snapshot.orientation_prompt->id, kA.to_hex());

         (void)loop.session.ended(std::nullopt, loop.monotonic);
         // The session is now idle while the watch is still active, so this pass calls
         // `connection_ended` and clears the watch.
         loop.publish();
         EXPECT_EQ(loop.last_snapshot.orientation_prompt, std::nullopt) << "told: the question went";
         EXPECT_FALSE(loop.connection_watch.active);
         EXPECT_EQ(loop.last_snapshot.session_device, std::nullopt) << "idle";

         (void)lock(loop.book)->for_session(tab);
         // The session is still idle but the watch is inactive, so the new question stays. A
         // second `connection_ended` would have removed it.
         loop.publish();
         EXPECT_TRUE(loop.last_snapshot.orientation_prompt.has_value()) << "not told again";
       }},
      {"sessions beside the current one, by their records",
       [](Loop& loop) {
         session::Session beside(session::SessionTimeouts{});
         beside.starting_at("Pad", Link::Usb, loop.monotonic);
         // The current session stays idle throughout; only the list of others changes.
         loop.others.push_back(Other{4, std::move(beside), std::nullopt, kB});
         loop.publish();
         ASSERT_EQ(loop.last_snapshot.others.size(), 1u);
         const auto& other = loop.last_snapshot.others[0];
         EXPECT_EQ(other.key, kB.to_hex());
         EXPECT_EQ(other.state, session::SessionState(state::Starting{"Pad", Link::Usb}));
         // Read from the stored session, because `beside` has been moved from.
         EXPECT_EQ(other.since_unix_ms, loop.others[0].session.since_unix_ms());
       }},
      {"supported video is what the device decodes and this computer encodes",
       [](Loop& loop) {
         // A connected at kNow and B was paired ten seconds earlier, so A is at index 0. B has
         // never streamed, so its decoders are unknown and it gets no list at all, rather than an
         // empty one.
         loop.pair(kA, "Tab", kNow);
         loop.pair(kB, "Old", kNow - 10);
         loop.connected(kA, kNow, CodecSet::of({Codec::Av1, Codec::Hevc, Codec::H264}));
         loop.publish();
         // The result has its own order, H.264 first, whatever order the codecs were given in.
         EXPECT_EQ(loop.last_snapshot.paired[0].supported_video, (std::vector{Codec::H264, Codec::Hevc, Codec::Av1}))
             << "before the encoders are known";
         EXPECT_EQ(loop.last_snapshot.paired[1].supported_video, std::nullopt);
         // No AV1 here, so the next publish must drop it from A's list.
         loop.encoders = std::vector{Codec::Hevc, Codec::H264};
         loop.publish();
         EXPECT_EQ(loop.last_snapshot.paired[0].supported_video, (std::vector{Codec::H264, Codec::Hevc}));
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so no state carries over. A failed ASSERT returns only from its
    // lambda, and the remaining cases still run.
    Loop loop;
    c.run(loop);
  }
}

}  // namespace
}  // namespace host_app::app
