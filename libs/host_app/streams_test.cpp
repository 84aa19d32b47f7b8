#include "host_app/streams.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host_app/testing/files.hpp"

namespace host_app::streams {
namespace {

using host_app::testing::device_key;
using host_core::stream_choice::FrameRateChoice;
using host_core::stream_choice::StreamChoice;
using host_core::stream_choice::VideoChoice;
using protocol::Codec;
using transport::secure::store::PairedPeer;

PairedPeer peer(std::uint8_t n) { return PairedPeer{"iPad", device_key(n), n, 0}; }

TEST(AppStreams, FollowsTheBookAtEachUpdate) {
  profiles::ProfileBook book;
  ASSERT_TRUE(book.set_video(device_key(1), VideoChoice::Codec(Codec::Hevc)));
  ASSERT_TRUE(book.set_frame_rate(device_key(2), FrameRateChoice::Fixed(30)));
  ASSERT_TRUE(book.set_favorite(device_key(3), true));  // a profile with no stream choice
  AppStreams streams(book);

  EXPECT_EQ(streams.for_session(peer(1)), (StreamChoice{VideoChoice::Codec(Codec::Hevc), FrameRateChoice::Auto()}));
  EXPECT_EQ(streams.for_session(peer(2)), (StreamChoice{VideoChoice::Auto(), FrameRateChoice::Fixed(30)}));
  EXPECT_EQ(streams.for_session(peer(3)), StreamChoice{});
  EXPECT_EQ(streams.for_session(peer(4)), StreamChoice{}) << "a device without a profile";

  // A change reaches sessions only once the settings are saved.
  ASSERT_TRUE(book.set_video(device_key(1), VideoChoice::Auto()));
  EXPECT_EQ(streams.for_session(peer(1)).video, VideoChoice::Codec(Codec::Hevc));
  streams.update(book);
  EXPECT_EQ(streams.for_session(peer(1)), StreamChoice{});
  EXPECT_EQ(streams.for_session(peer(2)).frame_rate, FrameRateChoice::Fixed(30));
}

TEST(AppStreams, SessionThreadsReadWhileTheControlLoopUpdates) {
  profiles::ProfileBook hevc;
  ASSERT_TRUE(hevc.set_video(device_key(1), VideoChoice::Codec(Codec::Hevc)));
  const profiles::ProfileBook none;
  AppStreams streams(none);

  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const StreamChoice got = streams.for_session(peer(1));
        if (got != StreamChoice{} && got.video != VideoChoice::Codec(Codec::Hevc)) ++odd;
      }
    });
  }
  for (int i = 0; i < 2'000; ++i) streams.update(i % 2 ? none : hevc);
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(streams.for_session(peer(1)), StreamChoice{});
}

TEST(SupportedVideo, DecodedAndEncodedInCodecOrder) {
  const auto set = [](std::initializer_list<Codec> codecs) { return *protocol::CodecSet::of(codecs); };
  struct Case {
    const char* name;
    protocol::CodecSet decoders;
    std::optional<std::vector<Codec>> encoders;
    std::vector<Codec> want;
  };
  const Case cases[] = {
      {"decoded and encoded", set({Codec::H264, Codec::Av1}), std::vector{Codec::H264, Codec::Hevc}, {Codec::H264}},
      {"no encoder list yet", set({Codec::Av1, Codec::H264}), std::nullopt, {Codec::H264, Codec::Av1}},
      {"the encoders' order does not count", set({Codec::H264, Codec::Hevc}), std::vector{Codec::Hevc, Codec::H264},
       {Codec::H264, Codec::Hevc}},
      {"an empty encoder list", set({Codec::H264}), std::vector<Codec>{}, {}},
  };
  for (const auto& c : cases) {
    std::optional<std::span<const Codec>> encoders;
    if (c.encoders) encoders = *c.encoders;
    EXPECT_EQ(supported_video(c.decoders, encoders), c.want) << c.name;
  }
}

}  // namespace
}  // namespace host_app::streams
