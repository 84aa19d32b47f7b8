/*
 * Checks the stream choice through tables of cases: its words, the codec order and log text drawn
 * from it, the codec finally picked, and the policy that hands out one choice. Words are tested
 * both ways, from text to value and back. Order and text are checked on the same cases, so what is
 * offered and what the log says of it are held together.
 */
#include "host_core/stream_choice.hpp"

#include <gtest/gtest.h>

#include "host_core/codec.hpp"

namespace host_core::stream_choice {
namespace {

using protocol::Codec;
using protocol::CodecSet;

// HEVC leads here while the encoder lists below start with H.264, so an order copied from the
// encoders would not pass for the default one.
const std::vector<Codec> kDefaultOrder = {Codec::Hevc, Codec::H264};

TEST(StreamChoice, Words) {
  struct VideoCase {
    std::string_view word;
    std::optional<VideoChoice> want;
  };
  // The rejected words differ from accepted ones by case or a leading space, or are empty, which
  // pins the exact match.
  const VideoCase kVideo[] = {
      {"auto", VideoChoice::Auto()},           {"h264", VideoChoice::Codec(Codec::H264)},
      {"hevc", VideoChoice::Codec(Codec::Hevc)}, {"av1", VideoChoice::Codec(Codec::Av1)},
      {"H264", std::nullopt},                  {" hevc", std::nullopt},
      {"", std::nullopt},                      {"Auto", std::nullopt},
  };
  for (const auto& c : kVideo) {
    EXPECT_EQ(VideoChoice::from_word(c.word), c.want) << c.word;
    if (c.want) {
      EXPECT_EQ(c.want->word(), c.word);
    }
  }

  struct RateCase {
    std::string_view word;
    std::optional<FrameRateChoice> want;
  };
  const RateCase kRates[] = {
      {"auto", FrameRateChoice::Auto()}, {"60", FrameRateChoice::Fixed(60)},
      {"30", FrameRateChoice::Fixed(30)}, {"060", std::nullopt},
      {"45", std::nullopt},              {"Auto", std::nullopt},
      {"", std::nullopt},                {"30 ", std::nullopt},
  };
  for (const auto& c : kRates) {
    EXPECT_EQ(FrameRateChoice::from_word(c.word), c.want) << c.word;
    if (c.want) {
      EXPECT_EQ(c.want->word(), c.word);
    }
  }
  // Fixed takes a rate other than the table's 60 and 30, and word still writes it in decimal.
  EXPECT_EQ(FrameRateChoice::Fixed(120).word(), "120");

  EXPECT_EQ(codec_from_word("av1"), Codec::Av1);
  // Auto is a state of VideoChoice and not a codec, so the codec lookup gives none for it.
  EXPECT_EQ(codec_from_word("auto"), std::nullopt);
}

TEST(StreamChoice, PreferenceAndDescribe) {
  const std::vector<Codec> both = {Codec::H264, Codec::Hevc};
  const std::vector<Codec> h264_only = {Codec::H264};
  const auto auto_rate = FrameRateChoice::Auto();
  struct Case {
    const char* name;
    StreamChoice choice;
    CodecSet decoders;
    std::vector<Codec> encoders;
    std::vector<Codec> want_order;
    std::string want_text;
  };
  // A fallback gives the whole default order, not one cut down to what the sides support: with an
  // H.264-only encoder the wanted order still starts with HEVC. When both sides lack the codec, as
  // with av1 here, the text names the device, which settles which reason comes first.
  const Case kCases[] = {
      {"supported codec alone", {VideoChoice::Codec(Codec::Hevc), auto_rate},
       *CodecSet::of({Codec::H264, Codec::Hevc}), both, {Codec::Hevc},
       "frame rate automatic (lowered while the device drops frames); video hevc only"},
      {"device cannot decode", {VideoChoice::Codec(Codec::Hevc), auto_rate},
       *CodecSet::of({Codec::H264}), both, kDefaultOrder,
       "frame rate automatic (lowered while the device drops frames); hevc asked for, but the "
       "device cannot decode it: automatic"},
      {"computer cannot encode", {VideoChoice::Codec(Codec::Hevc), FrameRateChoice::Fixed(30)},
       *CodecSet::of({Codec::H264, Codec::Hevc}), h264_only, kDefaultOrder,
       "frame rate fixed at 30 fps at most; hevc asked for, but this computer cannot encode it: "
       "automatic"},
      {"neither side reads as the device", {VideoChoice::Codec(Codec::Av1), auto_rate},
       *CodecSet::of({Codec::H264}), h264_only, kDefaultOrder,
       "frame rate automatic (lowered while the device drops frames); av1 asked for, but the "
       "device cannot decode it: automatic"},
      {"auto gives the default order", {VideoChoice::Auto(), FrameRateChoice::Fixed(60)},
       *CodecSet::of({Codec::H264, Codec::Hevc}), both, kDefaultOrder,
       "frame rate fixed at 60 fps at most"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(preference(c.choice.video, c.decoders, c.encoders, kDefaultOrder), c.want_order)
        << c.name;
    EXPECT_EQ(describe(c.choice, c.decoders, c.encoders), c.want_text) << c.name;
  }
}

TEST(ChooseCodec, FirstThatBothSidesHave) {
  const auto all = *CodecSet::of({Codec::H264, Codec::Hevc, Codec::Av1});
  const std::vector<Codec> encoders = {Codec::H264, Codec::Hevc};
  const std::vector<Codec> order = {Codec::Av1, Codec::Hevc, Codec::H264};
  // AV1 leads the order but has no encoder, so HEVC is picked. It beats H.264 because the order
  // decides, not the encoder list.
  EXPECT_EQ(codec::choose_codec(all, encoders, order), Codec::Hevc);
  EXPECT_EQ(codec::choose_codec(all, encoders, {}), std::nullopt);
  EXPECT_EQ(codec::choose_codec(*CodecSet::of({Codec::Av1}), encoders, order), std::nullopt);
}

TEST(FixedStream, GivesEveryDeviceTheSameChoice) {
  const transport::secure::store::PairedPeer device{"Tab", {}, 7, 0};
  // A default-built StreamChoice has both optionals unset, which means Auto twice.
  EXPECT_EQ(FixedStream().for_session(device), (StreamChoice{VideoChoice::Auto(), FrameRateChoice::Auto()}));
  const StreamChoice fixed{VideoChoice::Codec(Codec::H264), FrameRateChoice::Fixed(30)};
  EXPECT_EQ(FixedStream(fixed).for_session(device), fixed);
}

}  // namespace
}  // namespace host_core::stream_choice
