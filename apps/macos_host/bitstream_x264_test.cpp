// The conversion against a real encoder and a real decoder: x264 set up the
// way the hardware encoder hands frames over (length-prefixed units, the
// parameter sets apart), libavcodec reading what the device would get.

#include <stdint.h>  // before x264.h, which needs it

extern "C" {
#include <x264.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "macos_host/bitstream.hpp"
#include "macos_host/testing/decoder.hpp"

namespace macos_host::bitstream {
namespace {

// Both sizes are even, as the chroma planes are half as wide and half as high.
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Returns a view into x264's own buffer, good only until the next call into the encoder. i_payload
// counts the 4 length bytes as well, so they come off the size too.
base::ByteSpan payload_without_length(const x264_nal_t& nal) {
  // Without Annex B, x264 writes a 4-byte big-endian length in place of the
  // start code.
  return {nal.p_payload + 4, static_cast<std::size_t>(nal.i_payload - 4)};
}

// Owns one encoder and one input picture that is refilled for each frame. The constructor cannot
// report a failure, so ok() has to be checked before the other methods are used.
class X264 {
 public:
  X264() {
    x264_param_t param;
    // "zerolatency" turns off lookahead and B-frames, so each picture comes out of the call it
    // went into. encode() depends on this, since it never flushes delayed frames.
    if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) return;
    param.i_width = kWidth;
    param.i_height = kHeight;
    param.i_csp = X264_CSP_I420;
    param.i_threads = 1;
    param.b_annexb = 0;
    // Keeps SPS and PPS out of the keyframes. With them repeated, the IDR sample would hold its
    // own SPS and the conversion would add no prefix.
    param.b_repeat_headers = 0;
    param.i_log_level = X264_LOG_NONE;
    // Applied last, because it restricts the settings made above to what the profile allows.
    if (x264_param_apply_profile(&param, "baseline") < 0) return;
    encoder_ = x264_encoder_open(&param);
    if (encoder_ != nullptr && x264_picture_alloc(&picture_, X264_CSP_I420, kWidth, kHeight) == 0) allocated_ = true;
  }
  // Releases only what was obtained, so an object whose constructor gave up early is destroyed
  // without touching x264.
  ~X264() {
    if (allocated_) x264_picture_clean(&picture_);
    if (encoder_ != nullptr) x264_encoder_close(encoder_);
  }
  bool ok() const { return encoder_ != nullptr && allocated_; }

  // SPS and PPS as the format description would hold them.
  std::vector<base::Bytes> parameter_sets() {
    x264_nal_t* nals = nullptr;
    int count = 0;
    std::vector<base::Bytes> sets;
    // An empty list is enough to report the failure: check_parameter_sets then finds SPS and PPS
    // missing.
    if (x264_encoder_headers(encoder_, &nals, &count) < 0) return sets;
    for (int i = 0; i < count; ++i) {
      // x264 returns an SEI unit along with the headers, which is no parameter set.
      if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
      const base::ByteSpan p = payload_without_length(nals[i]);
      // Copied, because the next encoder call may reuse the memory behind the view.
      sets.emplace_back(p.begin(), p.end());
    }
    return sets;
  }

  // One frame as the encoder's sample: its units back to back, each behind
  // its length.
  std::optional<base::Bytes> encode(int frame, bool idr, bool* keyframe) {
    // Plane 0 is luma at full size, planes 1 and 2 are chroma at half size. The luma gradient
    // moves with the frame number and wraps at 256: x 319, y 239 in frame 0 is 558, stored as 46.
    for (int plane = 0; plane < 3; ++plane) {
      const int w = plane == 0 ? kWidth : kWidth / 2;
      const int h = plane == 0 ? kHeight : kHeight / 2;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          picture_.img.plane[plane][y * picture_.img.i_stride[plane] + x] =
              static_cast<std::uint8_t>(plane == 0 ? x + y + frame * 3 : 128 + frame);
    }
    picture_.i_pts = frame;
    picture_.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &picture_, &out);
    // A negative size is an error and 0 means that no frame came out; neither leaves a payload to
    // copy.
    if (size <= 0) return std::nullopt;
    *keyframe = out.b_keyframe != 0;
    // The payloads of one call are contiguous.
    return base::Bytes(nals[0].p_payload, nals[0].p_payload + size);
  }

 private:
  x264_t* encoder_ = nullptr;
  x264_picture_t picture_{};
  bool allocated_ = false;
};

struct Stream {
  base::Bytes prefix;
  std::vector<AccessUnit> units;
};

// Stops at the first failure and returns the units made so far. It returns a value, so it cannot
// use ASSERT; the tests check for three units instead.
Stream convert_frames(bool with_parameter_sets) {
  X264 x264;
  EXPECT_TRUE(x264.ok());
  Stream stream;
  if (!x264.ok()) return stream;
  const std::vector<base::Bytes> sets = x264.parameter_sets();
  // Views into sets, which has to stay alive while they are used.
  const std::vector<base::ByteSpan> views(sets.begin(), sets.end());
  EXPECT_TRUE(check_parameter_sets(protocol::Codec::H264, views).ok());
  // Otherwise the prefix stays empty and the conversion puts nothing in front of the keyframe.
  if (with_parameter_sets) stream.prefix = parameter_sets_annex_b(views);
  for (int frame = 0; frame < 3; ++frame) {
    bool keyframe = false;
    const auto sample = x264.encode(frame, frame == 0, &keyframe);
    EXPECT_TRUE(sample.has_value()) << frame;
    if (!sample) return stream;
    EXPECT_EQ(keyframe, frame == 0);
    // The 4 matches the length x264 writes with b_annexb at 0.
    auto au = access_unit_from_avcc(protocol::Codec::H264, *sample, 4, keyframe, stream.prefix);
    EXPECT_TRUE(au.ok()) << au.error();
    if (!au.ok()) return stream;
    stream.units.push_back(std::move(*au));
  }
  return stream;
}

TEST(BitstreamWithX264, AConvertedIdrAndItsDeltasDecodeAtTheEncodedSize) {
  const Stream stream = convert_frames(true);
  ASSERT_EQ(stream.units.size(), 3u);
  EXPECT_TRUE(stream.units[0].keyframe);
  EXPECT_FALSE(stream.units[1].keyframe);
  EXPECT_FALSE(stream.units[2].keyframe);
  // Only the keyframe is led by the parameter sets.
  ASSERT_GT(stream.units[0].bytes.size(), stream.prefix.size());
  EXPECT_TRUE(std::equal(stream.prefix.begin(), stream.prefix.end(), stream.units[0].bytes.begin()));
  // Both begin with a start code, so the earliest they can differ is the fifth byte, the unit
  // header.
  EXPECT_FALSE(std::equal(stream.prefix.begin(), stream.prefix.end(), stream.units[1].bytes.begin()));

  testing::Decoder decoder(protocol::Codec::H264);
  ASSERT_TRUE(decoder.ok());
  for (const auto& au : stream.units) EXPECT_TRUE(decoder.send(au.bytes));
  const auto pictures = decoder.drain();
  ASSERT_EQ(pictures.size(), 3u);
  // The decoder is told only the codec, so the size has to come from the SPS in front of the
  // keyframe.
  for (const auto& p : pictures) EXPECT_EQ(std::make_pair(p.width, p.height), std::make_pair(kWidth, kHeight));
}

// The counterpart of the test above: it shows that decoding there depends on the prefix. The first
// unit is still marked as a keyframe, since its IDR slice decides that and not the sets.
TEST(BitstreamWithX264, WithoutItsParameterSetsTheStreamDoesNotDecode) {
  const Stream stream = convert_frames(false);
  ASSERT_EQ(stream.units.size(), 3u);
  EXPECT_TRUE(stream.units[0].keyframe);
  testing::Decoder decoder(protocol::Codec::H264);
  ASSERT_TRUE(decoder.ok());
  // The result of send is left open, as the decoder may refuse the data here; what counts is that
  // no picture comes out.
  for (const auto& au : stream.units) decoder.send(au.bytes);
  EXPECT_TRUE(decoder.drain().empty());
}

}  // namespace
}  // namespace macos_host::bitstream
