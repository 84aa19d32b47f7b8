#include "macos_host/testing/decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <cstring>

namespace macos_host::testing {

Decoder::Decoder(protocol::Codec codec, std::vector<std::pair<int, int>> probes) : probes_(std::move(probes)) {
  av_log_set_level(AV_LOG_QUIET);
  const AVCodec* c = avcodec_find_decoder(codec == protocol::Codec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (!c) return;
  context_ = avcodec_alloc_context3(c);
  if (!context_) return;
  context_->thread_count = 1;
  if (avcodec_open2(context_, c, nullptr) < 0) avcodec_free_context(&context_);
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
}

Decoder::~Decoder() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
}

bool Decoder::ok() const { return context_ && packet_ && frame_; }

bool Decoder::send(base::ByteSpan access_unit) {
  if (av_new_packet(packet_, static_cast<int>(access_unit.size())) < 0) return false;
  std::memcpy(packet_->data, access_unit.data(), access_unit.size());
  const int rc = avcodec_send_packet(context_, packet_);
  av_packet_unref(packet_);
  receive();
  return rc >= 0;
}

std::vector<DecodedPicture> Decoder::drain() {
  avcodec_send_packet(context_, nullptr);
  receive();
  return pictures_;
}

int Decoder::profile() const { return context_ ? context_->profile : FF_PROFILE_UNKNOWN; }

void Decoder::receive() {
  while (avcodec_receive_frame(context_, frame_) >= 0) {
    DecodedPicture p;
    p.width = frame_->width;
    p.height = frame_->height;
    p.keyframe = frame_->key_frame != 0;
    p.color_primaries = frame_->color_primaries;
    p.color_trc = frame_->color_trc;
    p.colorspace = frame_->colorspace;
    p.color_range = frame_->color_range;
    // 4:2:0 planar, 8 bits: the pictures the encoders here make.
    for (const auto& [x, y] : probes_) {
      if (x < 0 || y < 0 || x >= frame_->width || y >= frame_->height) {
        p.probes.push_back({});
        continue;
      }
      p.probes.push_back(Samples{frame_->data[0][y * frame_->linesize[0] + x],
                                 frame_->data[1][(y / 2) * frame_->linesize[1] + x / 2],
                                 frame_->data[2][(y / 2) * frame_->linesize[2] + x / 2]});
    }
    pictures_.push_back(std::move(p));
    av_frame_unref(frame_);
  }
}

}  // namespace macos_host::testing
