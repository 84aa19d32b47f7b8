#pragma once
// A device's fixed video codec and frame rate: the words the settings store
// and the window shows, the policy the server asks per session, and the rules
// that turn a choice into the codec order offered and the session's log text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.hpp"
#include "transport/secure/store.hpp"

namespace host_core::stream_choice {

// Auto (the host picks) or one codec, "when possible".
struct VideoChoice {
  std::optional<protocol::Codec> codec;  // none: Auto

  static VideoChoice Auto() { return {}; }
  static VideoChoice Codec(protocol::Codec c) { return VideoChoice{c}; }
  bool is_auto() const { return !codec.has_value(); }

  // "auto", "h264", "hevc", "av1", compared exactly; none for any other word.
  static std::optional<VideoChoice> from_word(std::string_view word);
  std::string_view word() const;

  friend bool operator==(const VideoChoice&, const VideoChoice&) = default;
};

// Auto (follows the device, lowered while it drops frames) or at most a fixed
// number of frames per second.
struct FrameRateChoice {
  std::optional<std::uint32_t> fps;  // none: Auto

  static FrameRateChoice Auto() { return {}; }
  static FrameRateChoice Fixed(std::uint32_t fps) { return FrameRateChoice{fps}; }
  bool is_auto() const { return !fps.has_value(); }

  // "auto", "60" or "30", compared exactly; none for anything else.
  static std::optional<FrameRateChoice> from_word(std::string_view word);
  // "auto", else the rate in decimal.
  std::string word() const;

  friend bool operator==(const FrameRateChoice&, const FrameRateChoice&) = default;
};

struct StreamChoice {
  VideoChoice video;
  FrameRateChoice frame_rate;

  friend bool operator==(const StreamChoice&, const StreamChoice&) = default;
};

// The server's source of each session's choice; shared, called from session
// threads, so implementations guard their own state.
class StreamPolicy {
 public:
  virtual ~StreamPolicy() = default;
  virtual StreamChoice for_session(const transport::secure::store::PairedPeer& device) = 0;
};

// The same choice for every device.
class FixedStream final : public StreamPolicy {
 public:
  explicit FixedStream(StreamChoice choice = {}) : choice_(choice) {}
  StreamChoice for_session(const transport::secure::store::PairedPeer&) override { return choice_; }

 private:
  const StreamChoice choice_;
};

std::optional<protocol::Codec> codec_from_word(std::string_view word);
std::string_view codec_word(protocol::Codec codec);

// The codec order to offer: the chosen codec alone when both sides support
// it, else the default order.
std::vector<protocol::Codec> preference(const VideoChoice& video, protocol::CodecSet decoders,
                                        std::span<const protocol::Codec> encoders,
                                        std::span<const protocol::Codec> default_order);

// The session's one-line log text of the choice.
std::string describe(const StreamChoice& choice, protocol::CodecSet decoders,
                     std::span<const protocol::Codec> encoders);

}  // namespace host_core::stream_choice
