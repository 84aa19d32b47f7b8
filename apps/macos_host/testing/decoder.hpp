#pragma once
// libavcodec reading what a device would get: one H.264 or HEVC stream of
// Annex B access units, the pictures that come out with their size, colour
// tags and the samples at the points a test asks about.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "protocol/protocol.hpp"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace macos_host::testing {

struct Samples {
  int y = 0, cb = 0, cr = 0;
};

struct DecodedPicture {
  int width = 0, height = 0;
  bool keyframe = false;
  int color_primaries = 0, color_trc = 0, colorspace = 0, color_range = 0;  // libavcodec's enums
  std::vector<Samples> probes;  // at the decoder's probe points, in their order
};

class Decoder {
 public:
  // `probes`: points (x, y) whose samples each picture records.
  explicit Decoder(protocol::Codec codec, std::vector<std::pair<int, int>> probes = {});
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool ok() const;
  // Feeds one access unit; false when the decoder refuses it.
  bool send(base::ByteSpan access_unit);
  // Ends the stream: every picture that came out, in order.
  std::vector<DecodedPicture> drain();
  // The stream's profile as libavcodec names it (FF_PROFILE_*).
  int profile() const;

 private:
  void receive();

  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::vector<std::pair<int, int>> probes_;
  std::vector<DecodedPicture> pictures_;
};

}  // namespace macos_host::testing
