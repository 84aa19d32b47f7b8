#pragma once
// CoreGraphics images of the stand-in: images (one or more representations
// of one picture), the sRGB colour space, and bitmap contexts to draw them
// into. A context is 8 bits a component, 4 bytes a pixel, premultiplied
// alpha last in big-endian order (R, G, B, A in memory), rows top to bottom.
// CGContextDrawImage scales the representation nearest the target size,
// averaging the source pixels each target pixel covers, and composes it
// premultiplied over what the buffer holds.
//
// All are CoreFoundation objects. A context is used by one thread at a time.

#include <cstddef>
#include <cstdint>

#include "macsim/core_foundation.hpp"
#include "macsim/core_graphics.hpp"

extern "C" {

typedef struct macsim_cg_image* CGImageRef;
typedef struct macsim_cg_color_space* CGColorSpaceRef;
typedef struct macsim_cg_context* CGContextRef;
typedef std::uint32_t CGBitmapInfo;

enum : CGBitmapInfo {
  kCGImageAlphaPremultipliedLast = 1,
  kCGImageAlphaPremultipliedFirst = 2,
  kCGImageAlphaLast = 3,
  kCGBitmapByteOrder32Little = 2 << 12,
  kCGBitmapByteOrder32Big = 4 << 12,
};

extern const CFStringRef kCGColorSpaceSRGB;

// NULL for any name but kCGColorSpaceSRGB.
CGColorSpaceRef CGColorSpaceCreateWithName(CFStringRef name);
void CGColorSpaceRelease(CGColorSpaceRef space);

// The size of the image's first (lowest) representation.
std::size_t CGImageGetWidth(CGImageRef image);
std::size_t CGImageGetHeight(CGImageRef image);
CGImageRef CGImageRetain(CGImageRef image);
void CGImageRelease(CGImageRef image);

// NULL unless: width and height from 1, 8 bits a component, rows of at
// least width x 4 bytes, a colour space, and kCGImageAlphaPremultipliedLast
// with kCGBitmapByteOrder32Big. NULL data: the context keeps a zeroed buffer
// of its own. The caller's buffer must outlive the context.
CGContextRef CGBitmapContextCreate(void* data, std::size_t width, std::size_t height,
                                   std::size_t bits_per_component, std::size_t bytes_per_row,
                                   CGColorSpaceRef space, CGBitmapInfo info);
void* CGBitmapContextGetData(CGContextRef context);
// `rect` is in the context's space: origin at the bottom left, y up.
void CGContextDrawImage(CGContextRef context, CGRect rect, CGImageRef image);
void CGContextRelease(CGContextRef context);

}  // extern "C"
