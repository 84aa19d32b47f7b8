#include "host_app/orientation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host_app/testing/files.hpp"

namespace host_app::orientation {
namespace {

using host_app::testing::device_key;
using transport::secure::store::PairedPeer;

constexpr auto kLandscape = Orientation::Landscape;
constexpr auto kPortrait = Orientation::Portrait;

const PairedPeer kAna{"Ana's iPad", device_key(0xA1), 1, 0};
const PairedPeer kBen{"Ben's Pixel", device_key(0xB2), 2, 0};
const PairedPeer kCai{"Cai's Tab", device_key(0xC3), 3, 0};

OrientationPrompt prompt_for(const PairedPeer& device) { return {device.key.to_hex(), device.name}; }

TEST(OrientationBook, WhatTheUserAndTheDevicesSee) {
  OrientationBook book;

  // A device with the default setting: the window asks, the session starts
  // in landscape meanwhile.
  EXPECT_EQ(book.for_session(kAna), (OrientationChoice{kLandscape, false}));
  EXPECT_EQ(book.prompt(), prompt_for(kAna));
  EXPECT_EQ(book.effective(kAna.key), EffectiveOrientation{});

  // Answered portrait without remembering: the device comes back in
  // portrait, and asks again once that connection is over.
  EXPECT_FALSE(book.answer(kAna.key, kPortrait, false));
  EXPECT_EQ(book.prompt(), std::nullopt);
  EXPECT_EQ(book.effective(kAna.key), (EffectiveOrientation{kPortrait, false}));
  EXPECT_EQ(book.for_session(kAna), (OrientationChoice{kPortrait, false}));
  EXPECT_EQ(book.prompt(), std::nullopt);
  book.connection_ended(kAna.key);
  EXPECT_EQ(book.for_session(kAna), (OrientationChoice{kLandscape, false}));
  EXPECT_EQ(book.prompt(), prompt_for(kAna));

  // Answered with remembering: stored, and no more questions.
  EXPECT_TRUE(book.answer(kAna.key, kPortrait, true));
  EXPECT_EQ(book.settings(kAna.key), (DeviceOrientation{false, kPortrait}));
  book.connection_ended(kAna.key);
  EXPECT_EQ(book.for_session(kAna), (OrientationChoice{kPortrait, false}));
  EXPECT_EQ(book.prompt(), std::nullopt);
  EXPECT_EQ(book.guest_rotated(kAna.key, kLandscape), std::nullopt) << "Ana does not follow rotation";

  // Following rotation with no fixed orientation: starts in landscape and
  // switches when the device reports portrait, also for its next session.
  EXPECT_TRUE(book.set_follow_rotation(kBen.key, true));
  EXPECT_FALSE(book.set_follow_rotation(kBen.key, true));
  EXPECT_EQ(book.for_session(kBen), (OrientationChoice{kLandscape, true}));
  EXPECT_EQ(book.guest_rotated(kBen.key, kPortrait), (OrientationChoice{kPortrait, true}));
  EXPECT_EQ(book.effective(kBen.key), (EffectiveOrientation{kPortrait, true}));
  EXPECT_EQ(book.for_session(kBen), (OrientationChoice{kPortrait, true}));

  // Turning a device set to "ask" holds for the connection in progress only;
  // turning a fixed one stores the new way.
  EXPECT_EQ(book.for_session(kCai), (OrientationChoice{kLandscape, false}));
  EXPECT_FALSE(book.turn(kCai.key, kPortrait));
  EXPECT_EQ(book.prompt(), std::nullopt);
  EXPECT_EQ(book.settings(kCai.key), DeviceOrientation{});
  EXPECT_EQ(book.effective(kCai.key), (EffectiveOrientation{kPortrait, false}));
  EXPECT_TRUE(book.turn(kAna.key, kLandscape));
  EXPECT_EQ(book.settings(kAna.key), (DeviceOrientation{false, kLandscape}));

  // Back to "ask" while not following: nothing is left to store.
  EXPECT_TRUE(book.set_remembered(kAna.key, std::nullopt));
  EXPECT_EQ(book.remembered().count(kAna.key.to_hex()), 0u);
  book.connection_ended(kCai.key);
  book.connection_ended(kAna.key);

  // A question about Ana stays open while Ben's connection ends, and closes
  // when Ana's does.
  EXPECT_EQ(book.for_session(kAna), (OrientationChoice{kLandscape, false}));
  book.connection_ended(kBen.key);
  EXPECT_EQ(book.prompt(), prompt_for(kAna));
  book.connection_ended(kAna.key);
  EXPECT_EQ(book.prompt(), std::nullopt);

  // Mirroring: no question, no orientation anywhere; starting it drops the
  // open question.
  EXPECT_EQ(book.for_session(kCai), (OrientationChoice{kLandscape, false}));
  book.set_mirror(true);
  EXPECT_EQ(book.prompt(), std::nullopt);
  EXPECT_EQ(book.for_session(kCai), std::nullopt);
  EXPECT_EQ(book.for_session(kBen), std::nullopt);
  EXPECT_EQ(book.prompt(), std::nullopt);
  EXPECT_EQ(book.guest_rotated(kBen.key, kLandscape), std::nullopt);
  EXPECT_EQ(book.effective(kBen.key), EffectiveOrientation{});
  book.set_mirror(false);
  // Cai's connection took over from Ben's: Ben starts from landscape again.
  EXPECT_EQ(book.effective(kBen.key), (EffectiveOrientation{kLandscape, true}));

  // Setting an orientation moves the connection in progress along and
  // closes the question about that device.
  EXPECT_EQ(book.for_session(kCai), (OrientationChoice{kLandscape, false}));
  EXPECT_TRUE(book.set_remembered(kCai.key, kPortrait));
  EXPECT_FALSE(book.set_remembered(kCai.key, kPortrait));
  EXPECT_EQ(book.prompt(), std::nullopt);
  EXPECT_EQ(book.for_session(kCai), (OrientationChoice{kPortrait, false}));
  // Back to ask: the connection keeps its way.
  EXPECT_TRUE(book.set_remembered(kCai.key, std::nullopt));
  EXPECT_EQ(book.effective(kCai.key), (EffectiveOrientation{kPortrait, false}));

  // Following switched off with "ask" removes the entry; switched on it
  // closes the device's question.
  EXPECT_TRUE(book.set_follow_rotation(kBen.key, false));
  EXPECT_EQ(book.remembered().count(kBen.key.to_hex()), 0u);
  book.connection_ended(std::nullopt);
  EXPECT_EQ(book.for_session(kBen), (OrientationChoice{kLandscape, false}));
  EXPECT_EQ(book.prompt(), prompt_for(kBen));
  EXPECT_TRUE(book.set_follow_rotation(kBen.key, true));
  EXPECT_EQ(book.prompt(), std::nullopt);

  // Forgetting clears the device's connection, question and entry.
  EXPECT_EQ(book.for_session(kBen), (OrientationChoice{kLandscape, true}));
  EXPECT_TRUE(book.forget(kBen.key));
  EXPECT_FALSE(book.forget(kBen.key));
  EXPECT_EQ(book.effective(kBen.key), EffectiveOrientation{});
  EXPECT_EQ(book.for_session(kBen), (OrientationChoice{kLandscape, false}));
  EXPECT_EQ(book.prompt(), prompt_for(kBen));
  EXPECT_FALSE(book.forget(kBen.key));
  EXPECT_EQ(book.prompt(), std::nullopt) << "forgetting closes the question even without an entry";

  // With no key, every connection and question ends.
  EXPECT_EQ(book.for_session(kAna), (OrientationChoice{kLandscape, false}));
  book.connection_ended(std::nullopt);
  EXPECT_EQ(book.prompt(), std::nullopt);
  EXPECT_EQ(book.effective(kCai.key), EffectiveOrientation{});
}

TEST(OrientationBook, DefaultEntriesFromTheSettingsAreDropped) {
  OrientationMap read;
  read[kAna.key.to_hex()] = DeviceOrientation{};
  read[kBen.key.to_hex()] = DeviceOrientation{true, std::nullopt};
  read[kCai.key.to_hex()] = DeviceOrientation{false, kPortrait};
  const OrientationBook book(std::move(read));
  EXPECT_EQ(book.remembered().size(), 2u);
  EXPECT_EQ(book.settings(kBen.key), (DeviceOrientation{true, std::nullopt}));
  EXPECT_EQ(book.settings(kAna.key), DeviceOrientation{});
}

TEST(ConnectionWatch, ReportsThePreviousDeviceOnlyWhenAnotherStarts) {
  ConnectionWatch watch;
  EXPECT_EQ(watch.session_started(kAna.key), std::nullopt);
  EXPECT_EQ(watch.session_started(kAna.key), std::nullopt);
  EXPECT_EQ(watch.session_started(kBen.key), kAna.key);
  EXPECT_EQ(watch.last_key, kBen.key);
}

TEST(AppOrientation, SessionThreadsAndTheControlLoopShareTheBook) {
  auto shared = std::make_shared<SharedBook>(OrientationBook({{kBen.key.to_hex(), DeviceOrientation{true, {}}}}));
  AppOrientation policy(shared);

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  // The server's side: sessions of a device that follows its rotation.
  std::thread session([&] {
    bool portrait = false;
    while (!stop.load()) {
      const auto start = policy.for_session(kBen);
      if (!start || !start->follow_rotation) ++wrong;
      portrait = !portrait;
      const Orientation held = portrait ? kPortrait : kLandscape;
      if (policy.guest_rotated(kBen, held) != OrientationChoice{held, true}) ++wrong;
      policy.session_started(kBen);
    }
  });
  // The control loop's side: another device's settings and the question.
  for (int i = 0; i < 2'000; ++i) {
    auto book = lock(*shared);
    book->set_remembered(kAna.key, i % 2 ? std::optional(kPortrait) : std::nullopt);
    if (book->effective(kBen.key).follow_rotation != true) ++wrong;
    book->connection_ended(kAna.key);
  }
  stop = true;
  session.join();
  EXPECT_EQ(wrong.load(), 0);

  const auto book = lock(*shared);
  EXPECT_EQ(book->settings(kAna.key), (DeviceOrientation{false, kPortrait}));
  EXPECT_TRUE(book->effective(kBen.key).orientation.has_value());
}

}  // namespace
}  // namespace host_app::orientation
