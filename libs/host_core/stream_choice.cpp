/*
 * Turns the words a user can choose for codec and frame rate into typed choices and back, and
 * settles what a codec choice means for a given device and computer. A codec that either side
 * lacks is not an error: `preference` falls back to the default order, and `describe` says so in a
 * sentence. The two test the same conditions separately, so a change to one needs the same change
 * in the other.
 */
#include "host_core/stream_choice.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace host_core::stream_choice {

namespace {

bool encodes(std::span<const protocol::Codec> encoders, protocol::Codec c) {
  return std::find(encoders.begin(), encoders.end(), c) != encoders.end();
}

}  // namespace

std::optional<protocol::Codec> codec_from_word(std::string_view word) {
  if (word == "h264") return protocol::Codec::H264;
  if (word == "hevc") return protocol::Codec::Hevc;
  if (word == "av1") return protocol::Codec::Av1;
  return std::nullopt;
}

std::string_view codec_word(protocol::Codec codec) {
  switch (codec) {
    case protocol::Codec::H264:
      return "h264";
    case protocol::Codec::Hevc:
      return "hevc";
    case protocol::Codec::Av1:
      return "av1";
  }
  // Reached only by a value outside the three enumerators. The switch has no default, so compilers
  // can warn when a new codec is added without a word.
  return "h264";
}

std::optional<VideoChoice> VideoChoice::from_word(std::string_view word) {
  if (word == "auto") return VideoChoice::Auto();
  if (auto c = codec_from_word(word)) return VideoChoice::Codec(*c);
  return std::nullopt;
}

// An empty codec stands for automatic, so `from_word` accepts what this returns.
std::string_view VideoChoice::word() const { return codec ? codec_word(*codec) : "auto"; }

std::optional<FrameRateChoice> FrameRateChoice::from_word(std::string_view word) {
  if (word == "auto") return FrameRateChoice::Auto();
  if (word == "60") return FrameRateChoice::Fixed(60);
  if (word == "30") return FrameRateChoice::Fixed(30);
  return std::nullopt;
}

std::string FrameRateChoice::word() const { return fps ? fmt::format("{}", *fps) : "auto"; }

std::vector<protocol::Codec> preference(const VideoChoice& video, protocol::CodecSet decoders,
                                        std::span<const protocol::Codec> encoders,
                                        std::span<const protocol::Codec> default_order) {
  // A choice that both sides support becomes the whole list, leaving nothing to fall back to. If
  // AV1 is chosen and the encoders lack it, `default_order` is returned as given, without being
  // filtered by either side's codecs.
  if (video.codec && decoders.contains(*video.codec) && encodes(encoders, *video.codec)) {
    return {*video.codec};
  }
  return {default_order.begin(), default_order.end()};
}

std::string describe(const StreamChoice& choice, protocol::CodecSet decoders,
                     std::span<const protocol::Codec> encoders) {
  std::string rate = choice.frame_rate.fps
                         ? fmt::format("frame rate fixed at {} fps at most", *choice.frame_rate.fps)
                         : std::string("frame rate automatic (lowered while the device drops frames)");
  if (!choice.video.codec) return rate;
  const protocol::Codec c = *choice.video.codec;
  // The device is asked first: a codec neither side has reads as undecodable.
  if (!decoders.contains(c)) {
    return fmt::format("{}; {} asked for, but the device cannot decode it: automatic", rate,
                       codec_word(c));
  }
  if (!encodes(encoders, c)) {
    return fmt::format("{}; {} asked for, but this computer cannot encode it: automatic", rate,
                       codec_word(c));
  }
  return fmt::format("{}; video {} only", rate, codec_word(c));
}

}  // namespace host_core::stream_choice
