// CoreGraphics images, the sRGB colour space and bitmap contexts.

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "macsim/core_graphics_images.hpp"
#include "macsim/detail/classes.hpp"
#include "macsim/detail/foundation.hpp"
#include "macsim/detail/hid.hpp"
#include "macsim/detail/world.hpp"

namespace macsim::detail {
namespace {

struct ImageObject : objc_object {
  ImageObject(objc_class* c, Representations r) : objc_object(c), reps(std::move(r)) {}
  Representations reps;
};

struct ColorSpaceObject : objc_object {
  explicit ColorSpaceObject(objc_class* c) : objc_object(c) {}
};

struct ContextObject : objc_object {
  explicit ContextObject(objc_class* c) : objc_object(c) {}
  std::uint8_t* data = nullptr;
  std::size_t width = 0, height = 0, stride = 0;
  std::vector<std::uint8_t> own;  // when the caller gave no buffer
};

objc_class* g_image_class = nullptr;
objc_class* g_color_space_class = nullptr;
objc_class* g_context_class = nullptr;
StaticString g_srgb_name("kCGColorSpaceSRGB");

// Larger buffers are refused rather than allocated.
constexpr std::size_t kMaxContextSide = 1 << 16;

// The representation nearest `width` x `height` pixels; on a tie the larger.
const Representation& nearest(const std::vector<Representation>& reps, double width, double height) {
  const Representation* best = &reps.front();
  double best_gap = std::numeric_limits<double>::infinity();
  for (const Representation& r : reps) {
    const double gap = std::fabs(r.width - width) + std::fabs(r.height - height);
    if (gap < best_gap || (gap == best_gap && r.width > best->width)) {
      best = &r;
      best_gap = gap;
    }
  }
  return *best;
}

struct Tap {
  std::uint32_t source;
  double weight;
};

// For each of `count` target pixels, the source pixels it covers and by how
// much: target pixel i spans [i, i + 1) in target units, and target units
// [start, start + length) show source pixels [0, source). The weights of a
// pixel add up to the part of it the image covers.
std::vector<std::vector<Tap>> taps(std::size_t count, double start, double length, std::uint32_t source) {
  std::vector<std::vector<Tap>> out(count);
  if (!(length > 0) || source == 0) return out;
  const double per_target = source / length;  // source pixels in one target pixel
  for (std::size_t i = 0; i < count; ++i) {
    const double lo = std::max(0.0, (static_cast<double>(i) - start) * per_target);
    const double hi = std::min(static_cast<double>(source), (static_cast<double>(i) + 1 - start) * per_target);
    if (!(hi > lo)) continue;
    for (auto s = static_cast<std::uint32_t>(std::floor(lo)); s < source && s < hi; ++s) {
      const double overlap = std::min(hi, s + 1.0) - std::max(lo, static_cast<double>(s));
      if (overlap > 0) out[i].push_back(Tap{s, overlap / per_target});
    }
  }
  return out;
}

std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

void define_image_classes() {
  g_image_class = define_class("CGImage", "NSObject");
  g_color_space_class = define_class("CGColorSpace", "NSObject");
  g_context_class = define_class("CGContext", "NSObject");
  g_srgb_name.isa = string_class();
}

CGImageRef make_image(Representations reps) {
  ensure_classes();
  return ref<CGImageRef>(new ImageObject(g_image_class, std::move(reps)));
}

}  // namespace macsim::detail

using namespace macsim::detail;

extern "C" {

const CFStringRef kCGColorSpaceSRGB = ref<CFStringRef>(&g_srgb_name);

CGColorSpaceRef CGColorSpaceCreateWithName(CFStringRef name) {
  ensure_classes();
  if (!name || text_of(name, "CGColorSpaceCreateWithName") != g_srgb_name.text) return nullptr;
  return ref<CGColorSpaceRef>(new ColorSpaceObject(g_color_space_class));
}

void CGColorSpaceRelease(CGColorSpaceRef space) {
  if (space) release(checked<ColorSpaceObject>(space, g_color_space_class, "CGColorSpaceRelease"));
}

std::size_t CGImageGetWidth(CGImageRef image) {
  return checked<ImageObject>(image, g_image_class, "CGImageGetWidth")->reps->front().width;
}

std::size_t CGImageGetHeight(CGImageRef image) {
  return checked<ImageObject>(image, g_image_class, "CGImageGetHeight")->reps->front().height;
}

CGImageRef CGImageRetain(CGImageRef image) {
  if (image) retain(checked<ImageObject>(image, g_image_class, "CGImageRetain"));
  return image;
}

void CGImageRelease(CGImageRef image) {
  if (image) release(checked<ImageObject>(image, g_image_class, "CGImageRelease"));
}

CGContextRef CGBitmapContextCreate(void* data, std::size_t width, std::size_t height, std::size_t bits_per_component,
                                   std::size_t bytes_per_row, CGColorSpaceRef space, CGBitmapInfo info) {
  ensure_classes();
  const char* refused = nullptr;
  if (width == 0 || height == 0 || width > kMaxContextSide || height > kMaxContextSide) {
    refused = "the size is outside 1 to 65536";
  } else if (bits_per_component != 8) {
    refused = "only 8 bits a component are drawn";
  } else if (bytes_per_row < width * 4 || bytes_per_row > kMaxContextSide * 8) {
    refused = "the rows are shorter than 4 bytes a pixel, or longer than 524288 bytes";
  } else if (!space) {
    refused = "no colour space";
  } else if (info != (kCGImageAlphaPremultipliedLast | kCGBitmapByteOrder32Big)) {
    refused = "only premultiplied alpha last in big-endian order is drawn";
  }
  if (refused) {
    trace("event", "bitmap context refused", {{"reason", refused}});
    return nullptr;
  }
  checked<ColorSpaceObject>(space, g_color_space_class, "CGBitmapContextCreate");
  auto* c = new ContextObject(g_context_class);
  c->width = width;
  c->height = height;
  c->stride = bytes_per_row;
  if (data) {
    c->data = static_cast<std::uint8_t*>(data);
  } else {
    c->own.assign(bytes_per_row * height, 0);
    c->data = c->own.data();
  }
  return ref<CGContextRef>(c);
}

void* CGBitmapContextGetData(CGContextRef context) {
  return checked<ContextObject>(context, g_context_class, "CGBitmapContextGetData")->data;
}

void CGContextDrawImage(CGContextRef context, CGRect rect, CGImageRef image) {
  ContextObject* c = checked<ContextObject>(context, g_context_class, "CGContextDrawImage");
  const ImageObject* img = checked<ImageObject>(image, g_image_class, "CGContextDrawImage");
  if (!(rect.size.width > 0) || !(rect.size.height > 0) || !std::isfinite(rect.origin.x) ||
      !std::isfinite(rect.origin.y) || !std::isfinite(rect.size.width) || !std::isfinite(rect.size.height))
    return;
  const Representation& rep = nearest(*img->reps, rect.size.width, rect.size.height);
  const auto columns = taps(c->width, rect.origin.x, rect.size.width, rep.width);
  // Memory row r is the context's y from height - r - 1 up; the image's top
  // row is at the rectangle's top.
  const double top_from_first_row = static_cast<double>(c->height) - (rect.origin.y + rect.size.height);
  const auto rows = taps(c->height, top_from_first_row, rect.size.height, rep.height);
  for (std::size_t r = 0; r < c->height; ++r) {
    if (rows[r].empty()) continue;
    std::uint8_t* out = c->data + r * c->stride;
    for (std::size_t x = 0; x < c->width; ++x) {
      if (columns[x].empty()) continue;
      double sum[4] = {0, 0, 0, 0};  // premultiplied, 0 to 255
      for (const Tap& ty : rows[r]) {
        const std::uint8_t* src_row = rep.rgba.data() + std::size_t{ty.source} * rep.width * 4;
        for (const Tap& tx : columns[x]) {
          const std::uint8_t* p = src_row + std::size_t{tx.source} * 4;
          const double w = ty.weight * tx.weight;
          const double a = p[3];
          sum[0] += w * p[0] * a / 255;
          sum[1] += w * p[1] * a / 255;
          sum[2] += w * p[2] * a / 255;
          sum[3] += w * a;
        }
      }
      std::uint8_t* d = out + x * 4;
      const double keep = 1 - sum[3] / 255;  // source over
      for (int k = 0; k < 4; ++k) d[k] = to_byte(sum[k] + d[k] * keep);
    }
  }
}

void CGContextRelease(CGContextRef context) {
  if (context) release(checked<ContextObject>(context, g_context_class, "CGContextRelease"));
}

}  // extern "C"
