#include "host_app/streams.hpp"

#include <algorithm>
#include <utility>

namespace host_app::streams {

using host_core::stream_choice::StreamChoice;

AppStreams::AppStreams(const profiles::ProfileBook& book) { update(book); }

void AppStreams::update(const profiles::ProfileBook& book) {
  ChoiceMap fresh;
  for (const auto& [id, profile] : book.profiles()) {
    if (profile.video.is_auto() && profile.frame_rate.is_auto()) continue;
    fresh.emplace_hint(fresh.end(), id, StreamChoice{profile.video, profile.frame_rate});
  }
  {
    std::lock_guard lock(mutex_);
    choices_.swap(fresh);
  }
  // `fresh` now holds the old map, freed here without the lock.
}

StreamChoice AppStreams::for_session(const transport::secure::store::PairedPeer& device) {
  const std::string id = device.key.to_hex();
  std::lock_guard lock(mutex_);
  auto it = choices_.find(id);
  return it == choices_.end() ? StreamChoice{} : it->second;
}

std::vector<protocol::Codec> supported_video(protocol::CodecSet decoders,
                                             std::optional<std::span<const protocol::Codec>> encoders) {
  std::vector<protocol::Codec> codecs;
  for (const protocol::Codec codec : protocol::kAllCodecs) {
    if (!decoders.contains(codec)) continue;
    if (encoders && std::find(encoders->begin(), encoders->end(), codec) == encoders->end()) continue;
    codecs.push_back(codec);
  }
  return codecs;
}

}  // namespace host_app::streams
