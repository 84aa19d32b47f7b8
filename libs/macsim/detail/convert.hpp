#pragma once
// Picture scaling and colour conversion for the stand-in's screen capture and
// encoder, over libswscale. RGB is full range; YCbCr uses the BT.709 matrix
// in video or full range. One Converter serves one thread at a time and keeps
// its scaling context while the shape of the work stays the same.

#include <cstdint>
#include <vector>

struct SwsContext;

namespace macsim::detail {

enum class PictureFormat : std::uint8_t { kBgra, kNv12, kI420 };

struct Picture {
  PictureFormat format = PictureFormat::kBgra;
  int width = 0, height = 0;
  std::uint8_t* planes[3] = {};
  int strides[3] = {};
};

class Converter {
 public:
  Converter() = default;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter();

  // Scales and converts `from` into `to` (sizes may differ); `video_range`
  // applies to a YCbCr destination. False when libswscale refuses the shape.
  bool convert(const Picture& from, const Picture& to, bool video_range);

 private:
  SwsContext* context_ = nullptr;
};

// A window of `picture` at (x, y) of size w x h; x and y must be even for
// the 4:2:0 formats.
Picture window(const Picture& picture, int x, int y, int w, int h);

// A planar 4:2:0 picture of w x h in `storage` (grown when short), rows
// 64-byte aligned: libswscale's vector code reads and writes whole blocks of
// a row.
Picture i420_in(std::vector<std::uint8_t>& storage, int w, int h);

// Fills a YCbCr picture with black (or BGRA with opaque black).
void fill_black(const Picture& picture, bool video_range);

}  // namespace macsim::detail
