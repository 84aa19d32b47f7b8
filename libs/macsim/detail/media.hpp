#pragma once
// The pixel buffers and CoreMedia objects from inside, for the stand-in's
// screen capture and encoder, which make and read them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "macsim/core_media.hpp"
#include "macsim/core_video.hpp"
#include "macsim/detail/convert.hpp"
#include "macsim/detail/object.hpp"

namespace macsim::detail {

struct Plane {
  std::size_t offset = 0;  // into the buffer's memory
  std::size_t bytes_per_row = 0;
  std::size_t width = 0, height = 0;  // in samples (a CbCr pair is one)
};

inline constexpr std::size_t kPixelAlignment = 64;

// Pixel memory goes back to a small store of released blocks
// (core_video.cpp), as the system's surface allocator keeps its pages: a
// buffer made for each frame then lands on memory already mapped instead of
// faulting in fresh pages every time.
struct AlignedDelete {
  std::size_t size = 0;
  void operator()(std::uint8_t* p) const;
};
using PixelMemory = std::unique_ptr<std::uint8_t[], AlignedDelete>;
// `size` bytes, 64-byte aligned, not cleared.
PixelMemory pixel_memory(std::size_t size);

struct PixelBuffer : objc_object {
  PixelBuffer(objc_class* c, std::size_t w, std::size_t h, OSType f);
  std::size_t width, height;
  OSType format;
  std::vector<Plane> planes;  // one for BGRA, two for the bi-planar formats
  std::size_t size = 0;
  PixelMemory memory;  // 64-byte aligned
  std::atomic<int> locks{0};

  bool planar() const { return planes.size() > 1; }
  std::uint8_t* plane(std::size_t i) const { return memory.get() + planes[i].offset; }
};

// A new buffer (owned, +1) with rows padded to 64 bytes (`bytes_per_row`
// given: exactly that many for a one-plane buffer); null for a format the
// stand-in does not have or a side of 0.
PixelBuffer* make_pixel_buffer(std::size_t width, std::size_t height, OSType format,
                               std::optional<std::size_t> bytes_per_row = std::nullopt);
// The buffer's planes as a picture to convert from or into; none for a
// buffer whose rows are too short for its width.
std::optional<Picture> picture_of(const PixelBuffer& buffer);
// The buffer behind a reference, or null when it is not a pixel buffer.
PixelBuffer* pixel_buffer(const void* ref);
// Nobody but its maker holds it, and nobody has it locked.
bool pixel_buffer_unused(const PixelBuffer& buffer);

struct FormatDescription : objc_object {
  explicit FormatDescription(objc_class* c) : objc_object(c) {}
  CMVideoCodecType codec = 0;
  std::int32_t width = 0, height = 0;
  std::vector<std::vector<std::uint8_t>> parameter_sets;
  int nal_length = 4;
};

struct BlockBuffer : objc_object {
  explicit BlockBuffer(objc_class* c) : objc_object(c) {}
  std::vector<std::uint8_t> bytes;
};

struct SampleBuffer : objc_object {
  explicit SampleBuffer(objc_class* c) : objc_object(c) {}
  ~SampleBuffer() override;
  bool valid = true;
  objc_object* image = nullptr;        // retained
  objc_object* data = nullptr;         // retained
  objc_object* description = nullptr;  // retained
  objc_object* attachments = nullptr;  // retained CFArray of one CFDictionary
  CMTime presented = kCMTimeInvalid;
};

// Owned (+1) objects.
FormatDescription* make_format_description(CMVideoCodecType codec, std::int32_t width, std::int32_t height,
                                           std::vector<std::vector<std::uint8_t>> sets, int nal_length);
BlockBuffer* make_block_buffer(std::vector<std::uint8_t> bytes);
// Takes a reference of its own to each object given (any may be null);
// `attachments` is the one dictionary of the sample's attachments, or null.
SampleBuffer* make_sample_buffer(objc_object* image, objc_object* data, objc_object* description,
                                 CFDictionaryRef attachments, CMTime presented);

}  // namespace macsim::detail
