#pragma once
// The codec and frame rate each paired device streams with: a copy of the
// profile book's choices that the server's session threads read while the
// control loop replaces it after every save.

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host_app/profiles.hpp"
#include "host_core/stream_choice.hpp"
#include "protocol/protocol.hpp"
#include "transport/secure/store.hpp"

namespace host_app::streams {

// The lock is held only to look a device up or to swap in a rebuilt map.
class AppStreams final : public host_core::stream_choice::StreamPolicy {
 public:
  explicit AppStreams(const profiles::ProfileBook& book);

  // Control loop: the choices as the book now has them.
  void update(const profiles::ProfileBook& book);
  // Session threads: the device's choice, auto and auto when it has none.
  host_core::stream_choice::StreamChoice for_session(const transport::secure::store::PairedPeer& device) override;

 private:
  using ChoiceMap = std::map<std::string, host_core::stream_choice::StreamChoice, std::less<>>;

  std::mutex mutex_;
  ChoiceMap choices_;  // guarded by mutex_; only devices with a choice that is not auto
};

// The codecs a paired device can be given, in the order H.264, HEVC, AV1:
// those it decodes that this computer also encodes, or all it decodes while
// the encoder list has not arrived.
std::vector<protocol::Codec> supported_video(protocol::CodecSet decoders,
                                             std::optional<std::span<const protocol::Codec>> encoders);

}  // namespace host_app::streams
