#include "macsim/detail/convert.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace macsim::detail {
namespace {

AVPixelFormat av_format(PictureFormat f) {
  switch (f) {
    case PictureFormat::kBgra:
      return AV_PIX_FMT_BGRA;
    case PictureFormat::kNv12:
      return AV_PIX_FMT_NV12;
    case PictureFormat::kI420:
      return AV_PIX_FMT_YUV420P;
  }
  return AV_PIX_FMT_NONE;
}

int plane_count(PictureFormat f) {
  switch (f) {
    case PictureFormat::kBgra:
      return 1;
    case PictureFormat::kNv12:
      return 2;
    case PictureFormat::kI420:
      return 3;
  }
  return 0;
}

}  // namespace

Converter::~Converter() { sws_freeContext(context_); }

bool Converter::convert(const Picture& from, const Picture& to, bool video_range) {
  // Full-resolution chroma in and exact rounding: the capture's colours are
  // checked to within 2 of the painted ones.
  const int flags = SWS_BILINEAR | SWS_ACCURATE_RND | (from.format == PictureFormat::kBgra ? SWS_FULL_CHR_H_INP : 0);
  context_ = sws_getCachedContext(context_, from.width, from.height, av_format(from.format), to.width, to.height,
                                  av_format(to.format), flags, nullptr, nullptr, nullptr);
  if (!context_) return false;
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  const bool from_rgb = from.format == PictureFormat::kBgra;
  const bool to_rgb = to.format == PictureFormat::kBgra;
  const int src_range = from_rgb ? 1 : (video_range ? 0 : 1);
  const int dst_range = to_rgb ? 1 : (video_range ? 0 : 1);
  sws_setColorspaceDetails(context_, bt709, src_range, bt709, dst_range, 0, 1 << 16, 1 << 16);
  const std::uint8_t* src[4] = {from.planes[0], from.planes[1], from.planes[2], nullptr};
  int src_strides[4] = {from.strides[0], from.strides[1], from.strides[2], 0};
  std::uint8_t* dst[4] = {to.planes[0], to.planes[1], to.planes[2], nullptr};
  int dst_strides[4] = {to.strides[0], to.strides[1], to.strides[2], 0};
  return sws_scale(context_, src, src_strides, 0, from.height, dst, dst_strides) == to.height;
}

Picture i420_in(std::vector<std::uint8_t>& storage, int w, int h) {
  Picture p;
  p.format = PictureFormat::kI420;
  p.width = w;
  p.height = h;
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  const int luma_stride = (w + 63) / 64 * 64, chroma_stride = (cw + 63) / 64 * 64;
  const std::size_t luma = static_cast<std::size_t>(luma_stride) * h;
  const std::size_t chroma = static_cast<std::size_t>(chroma_stride) * ch;
  if (storage.size() < luma + 2 * chroma + 64) storage.resize(luma + 2 * chroma + 64);
  p.planes[0] = storage.data();
  p.planes[1] = storage.data() + luma;
  p.planes[2] = storage.data() + luma + chroma;
  p.strides[0] = luma_stride;
  p.strides[1] = p.strides[2] = chroma_stride;
  return p;
}

Picture window(const Picture& p, int x, int y, int w, int h) {
  Picture out = p;
  out.width = w;
  out.height = h;
  switch (p.format) {
    case PictureFormat::kBgra:
      out.planes[0] += static_cast<std::ptrdiff_t>(y) * p.strides[0] + x * 4;
      break;
    case PictureFormat::kNv12:
      out.planes[0] += static_cast<std::ptrdiff_t>(y) * p.strides[0] + x;
      out.planes[1] += static_cast<std::ptrdiff_t>(y / 2) * p.strides[1] + x;
      break;
    case PictureFormat::kI420:
      out.planes[0] += static_cast<std::ptrdiff_t>(y) * p.strides[0] + x;
      out.planes[1] += static_cast<std::ptrdiff_t>(y / 2) * p.strides[1] + x / 2;
      out.planes[2] += static_cast<std::ptrdiff_t>(y / 2) * p.strides[2] + x / 2;
      break;
  }
  return out;
}

void fill_black(const Picture& p, bool video_range) {
  const int planes = plane_count(p.format);
  for (int i = 0; i < planes; ++i) {
    const bool chroma = i > 0;
    const int rows = chroma ? (p.height + 1) / 2 : p.height;
    for (int y = 0; y < rows; ++y) {
      std::uint8_t* row = p.planes[i] + static_cast<std::ptrdiff_t>(y) * p.strides[i];
      switch (p.format) {
        case PictureFormat::kBgra:
          for (int x = 0; x < p.width; ++x) {
            row[x * 4] = row[x * 4 + 1] = row[x * 4 + 2] = 0;
            row[x * 4 + 3] = 255;
          }
          break;
        case PictureFormat::kNv12:
          std::memset(row, chroma ? 128 : (video_range ? 16 : 0), chroma ? (p.width + 1) / 2 * 2 : p.width);
          break;
        case PictureFormat::kI420:
          std::memset(row, chroma ? 128 : (video_range ? 16 : 0), chroma ? (p.width + 1) / 2 : p.width);
          break;
      }
    }
  }
}

}  // namespace macsim::detail
