// CoreVideo pixel buffers.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "macsim/core_video.hpp"
#include "macsim/detail/classes.hpp"
#include "macsim/detail/foundation.hpp"
#include "macsim/detail/media.hpp"
#include "macsim/detail/world.hpp"

namespace macsim::detail {
namespace {

objc_class* g_pixel_buffer = nullptr;

StaticString g_iosurface_key("IOSurfaceProperties");
StaticString g_primaries_709("ITU_R_709_2");
StaticString g_transfer_709("ITU_R_709_2");
StaticString g_matrix_709("ITU_R_709_2");

constexpr std::size_t kMaxSide = 16384;

std::size_t padded(std::size_t n) { return (n + kPixelAlignment - 1) / kPixelAlignment * kPixelAlignment; }

// Gives up one lock; false when none was held.
bool unlock_one(PixelBuffer& b) {
  int held = b.locks.load();
  while (held > 0 && !b.locks.compare_exchange_weak(held, held - 1)) {
  }
  return held > 0;
}

PixelBuffer* checked(CVPixelBufferRef ref, const char* who) {
  PixelBuffer* b = pixel_buffer(ref);
  if (!b) {
    std::fprintf(stderr, "macsim: %s: not a pixel buffer\n", who);
    std::abort();
  }
  return b;
}

std::optional<CVReturn> control_error(std::optional<std::int32_t> PixelBufferControl::*which) {
  World& w = world();
  std::lock_guard lock(w.lock);
  return w.control.pixel_buffers.*which;
}

}  // namespace

PixelBuffer::PixelBuffer(objc_class* c, std::size_t w, std::size_t h, OSType f)
    : objc_object(c), width(w), height(h), format(f) {}

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MACSIM_POISONS_FREED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MACSIM_POISONS_FREED 1
#endif

#if !defined(MACSIM_POISONS_FREED)
struct MemoryStore {
  static constexpr std::size_t kBlocks = 4;
  std::mutex lock;
  std::vector<std::pair<std::size_t, std::uint8_t*>> blocks;  // released, newest last
};

MemoryStore& memory_store() {
  static auto* store = new MemoryStore;  // outlives every buffer released at exit
  return *store;
}
#endif

void free_block(std::uint8_t* p) { ::operator delete[](p, std::align_val_t{kPixelAlignment}); }

}  // namespace

void AlignedDelete::operator()(std::uint8_t* p) const {
#if defined(MACSIM_POISONS_FREED)
  // Under the address sanitizer every block is freed, so a read after the
  // buffer's release is caught.
  free_block(p);
#else
  std::uint8_t* dropped = nullptr;
  {
    MemoryStore& s = memory_store();
    std::lock_guard hold(s.lock);
    if (s.blocks.size() == MemoryStore::kBlocks) {
      dropped = s.blocks.front().second;
      s.blocks.erase(s.blocks.begin());
    }
    s.blocks.emplace_back(size, p);
  }
  if (dropped) free_block(dropped);
#endif
}

PixelMemory pixel_memory(std::size_t size) {
#if !defined(MACSIM_POISONS_FREED)
  {
    MemoryStore& s = memory_store();
    std::lock_guard hold(s.lock);
    for (auto it = s.blocks.rbegin(); it != s.blocks.rend(); ++it) {
      if (it->first != size) continue;
      std::uint8_t* p = it->second;
      s.blocks.erase(std::next(it).base());
      return PixelMemory(p, AlignedDelete{size});
    }
  }
#endif
  return PixelMemory(new (std::align_val_t{kPixelAlignment}) std::uint8_t[size], AlignedDelete{size});
}

PixelBuffer* make_pixel_buffer(std::size_t width, std::size_t height, OSType format,
                               std::optional<std::size_t> bytes_per_row) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return nullptr;
  ensure_classes();
  std::vector<Plane> planes;
  switch (format) {
    case kCVPixelFormatType_32BGRA:
      planes.push_back({0, bytes_per_row.value_or(padded(width * 4)), width, height});
      break;
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange: {
      const std::size_t luma_rows = padded(width);
      const std::size_t chroma_w = (width + 1) / 2, chroma_h = (height + 1) / 2;
      planes.push_back({0, luma_rows, width, height});
      planes.push_back({luma_rows * height, padded(chroma_w * 2), chroma_w, chroma_h});
      break;
    }
    default:
      return nullptr;
  }
  auto* b = new PixelBuffer(g_pixel_buffer, width, height, format);
  b->planes = std::move(planes);
  const Plane& last = b->planes.back();
  b->size = last.offset + last.bytes_per_row * last.height;
  // Not cleared, as an IOSurface's memory is not: whoever makes the picture writes it.
  b->memory = pixel_memory(b->size);
  return b;
}

std::optional<Picture> picture_of(const PixelBuffer& b) {
  Picture p;
  p.width = static_cast<int>(b.width);
  p.height = static_cast<int>(b.height);
  if (b.format == kCVPixelFormatType_32BGRA) {
    p.format = PictureFormat::kBgra;
    if (b.planes[0].bytes_per_row < b.width * 4) return std::nullopt;
  } else {
    p.format = PictureFormat::kNv12;
  }
  for (std::size_t i = 0; i < b.planes.size(); ++i) {
    p.planes[i] = b.plane(i);
    p.strides[i] = static_cast<int>(b.planes[i].bytes_per_row);
  }
  return p;
}

PixelBuffer* pixel_buffer(const void* ref) {
  if (!ref) return nullptr;
  ensure_classes();
  objc_object* o = object(ref);
  return is_kind_of(o, g_pixel_buffer) ? static_cast<PixelBuffer*>(o) : nullptr;
}

bool pixel_buffer_unused(const PixelBuffer& b) { return b.refs.load() == 1 && b.locks.load() == 0; }

void define_core_video_classes() {
  g_pixel_buffer = define_class("CVPixelBuffer", "NSObject");
  for (StaticString* s : {&g_iosurface_key, &g_primaries_709, &g_transfer_709, &g_matrix_709}) s->isa = string_class();
}

}  // namespace macsim::detail

using namespace macsim::detail;

extern "C" {

const CFStringRef kCVPixelBufferIOSurfacePropertiesKey = ref<CFStringRef>(&g_iosurface_key);
const CFStringRef kCVImageBufferColorPrimaries_ITU_R_709_2 = ref<CFStringRef>(&g_primaries_709);
const CFStringRef kCVImageBufferTransferFunction_ITU_R_709_2 = ref<CFStringRef>(&g_transfer_709);
const CFStringRef kCVImageBufferYCbCrMatrix_ITU_R_709_2 = ref<CFStringRef>(&g_matrix_709);

CFTypeID CVPixelBufferGetTypeID(void) {
  ensure_classes();
  return g_pixel_buffer->type_id;
}

CVReturn CVPixelBufferCreate(CFAllocatorRef, std::size_t width, std::size_t height, OSType format,
                             CFDictionaryRef attributes, CVPixelBufferRef* buffer_out) {
  if (!buffer_out) return kCVReturnInvalidArgument;
  *buffer_out = nullptr;
  bool iosurface = false;
  if (attributes) iosurface = CFDictionaryGetValue(attributes, kCVPixelBufferIOSurfacePropertiesKey) != nullptr;
  bool short_rows;
  std::optional<CVReturn> refused;
  {
    World& w = world();
    std::lock_guard lock(w.lock);
    refused = w.control.pixel_buffers.create_error;
    short_rows = w.control.pixel_buffers.short_rows;
  }
  nlohmann::json detail = {{"width", width}, {"height", height}, {"format", format}, {"iosurface", iosurface}};
  CVReturn result = kCVReturnSuccess;
  if (refused) {
    result = *refused;
  } else if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    result = kCVReturnInvalidSize;
  } else {
    // Short rows: a BGRA buffer one pixel narrower in memory than in width.
    std::optional<std::size_t> rows;
    if (short_rows && format == kCVPixelFormatType_32BGRA) rows = width * 4 - 4;
    PixelBuffer* b = make_pixel_buffer(width, height, format, rows);
    if (!b) {
      result = kCVReturnInvalidPixelFormat;
    } else {
      *buffer_out = ref<CVPixelBufferRef>(b);
      detail["bytes_per_row"] = b->planes[0].bytes_per_row;
    }
  }
  detail["result"] = result;
  trace("call", "CVPixelBufferCreate", detail);
  return result;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer) {
  if (buffer) retain(checked(buffer, "CVPixelBufferRetain"));
  return buffer;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer) {
  if (buffer) release(checked(buffer, "CVPixelBufferRelease"));
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags) {
  PixelBuffer* b = pixel_buffer(buffer);
  if (!b) return kCVReturnInvalidArgument;
  if (auto e = control_error(&macsim::PixelBufferControl::lock_error)) return *e;
  b->locks.fetch_add(1);
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags) {
  PixelBuffer* b = pixel_buffer(buffer);
  if (!b) return kCVReturnInvalidArgument;
  const bool held = unlock_one(*b);
  // A refused unlock still gives the lock up: the failure is only reported.
  if (auto e = control_error(&macsim::PixelBufferControl::unlock_error)) return *e;
  return held ? kCVReturnSuccess : kCVReturnError;
}

std::size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer) { return checked(buffer, "CVPixelBufferGetWidth")->width; }
std::size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer) {
  return checked(buffer, "CVPixelBufferGetHeight")->height;
}
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer) {
  return checked(buffer, "CVPixelBufferGetPixelFormatType")->format;
}
Boolean CVPixelBufferIsPlanar(CVPixelBufferRef buffer) { return checked(buffer, "CVPixelBufferIsPlanar")->planar(); }
std::size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef buffer) {
  PixelBuffer* b = checked(buffer, "CVPixelBufferGetPlaneCount");
  return b->planar() ? b->planes.size() : 0;
}
std::size_t CVPixelBufferGetDataSize(CVPixelBufferRef buffer) {
  return checked(buffer, "CVPixelBufferGetDataSize")->size;
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer) {
  PixelBuffer* b = checked(buffer, "CVPixelBufferGetBaseAddress");
  return b->locks.load() > 0 ? b->plane(0) : nullptr;
}

std::size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer) {
  return checked(buffer, "CVPixelBufferGetBytesPerRow")->planes[0].bytes_per_row;
}

void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer, std::size_t plane) {
  PixelBuffer* b = checked(buffer, "CVPixelBufferGetBaseAddressOfPlane");
  if (!b->planar() || plane >= b->planes.size() || b->locks.load() == 0) return nullptr;
  return b->plane(plane);
}

std::size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer, std::size_t plane) {
  PixelBuffer* b = checked(buffer, "CVPixelBufferGetBytesPerRowOfPlane");
  return b->planar() && plane < b->planes.size() ? b->planes[plane].bytes_per_row : 0;
}

std::size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef buffer, std::size_t plane) {
  PixelBuffer* b = checked(buffer, "CVPixelBufferGetWidthOfPlane");
  return b->planar() && plane < b->planes.size() ? b->planes[plane].width : 0;
}

std::size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef buffer, std::size_t plane) {
  PixelBuffer* b = checked(buffer, "CVPixelBufferGetHeightOfPlane");
  return b->planar() && plane < b->planes.size() ? b->planes[plane].height : 0;
}

}  // extern "C"
