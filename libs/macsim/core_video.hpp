#pragma once
// CoreVideo pixel buffers of the stand-in: 32-bit BGRA and bi-planar 4:2:0
// YCbCr ('420v' video range, '420f' full range), every row padded to 64
// bytes as the Mac's IOSurfaces are. A buffer is an object (CFRetain and
// CFRelease count it); its memory is reachable only while it is locked, and
// locks are counted. Controls make creation, locking or unlocking fail with a
// CVReturn, or give new BGRA buffers rows too short for their width.

#include <cstddef>
#include <cstdint>

#include "macsim/core_foundation.hpp"

extern "C" {

typedef std::int32_t CVReturn;
typedef std::uint32_t OSType;
typedef std::uint64_t CVOptionFlags;
typedef std::uint64_t CVPixelBufferLockFlags;

typedef struct __CVBuffer* CVBufferRef;
typedef CVBufferRef CVImageBufferRef;
typedef CVImageBufferRef CVPixelBufferRef;

enum : CVReturn {
  kCVReturnSuccess = 0,
  kCVReturnError = -6660,
  kCVReturnInvalidArgument = -6661,
  kCVReturnAllocationFailed = -6662,
  kCVReturnInvalidPixelFormat = -6680,
  kCVReturnInvalidSize = -6681,
};

enum : OSType {
  kCVPixelFormatType_32BGRA = 0x42475241,                          // 'BGRA'
  kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = 0x34323076,   // '420v'
  kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = 0x34323066,    // '420f'
};

enum : CVPixelBufferLockFlags { kCVPixelBufferLock_ReadOnly = 1 };

// Attribute keys of CVPixelBufferCreate (the IOSurface key takes a dictionary).
extern const CFStringRef kCVPixelBufferIOSurfacePropertiesKey;

// Colour tags of image buffers, also the values of the encoder's colour properties.
extern const CFStringRef kCVImageBufferColorPrimaries_ITU_R_709_2;
extern const CFStringRef kCVImageBufferTransferFunction_ITU_R_709_2;
extern const CFStringRef kCVImageBufferYCbCrMatrix_ITU_R_709_2;

CFTypeID CVPixelBufferGetTypeID(void);
CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, std::size_t width, std::size_t height, OSType format,
                             CFDictionaryRef attributes, CVPixelBufferRef* buffer_out);
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer);
void CVPixelBufferRelease(CVPixelBufferRef buffer);

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags);
// kCVReturnError when the buffer is not locked.
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags);

std::size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
Boolean CVPixelBufferIsPlanar(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef buffer);  // 0 for a buffer that is not planar
std::size_t CVPixelBufferGetDataSize(CVPixelBufferRef buffer);
// NULL while the buffer is not locked. For a planar buffer, its first plane.
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer, std::size_t plane);
std::size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer, std::size_t plane);
std::size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef buffer, std::size_t plane);
std::size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef buffer, std::size_t plane);

}  // extern "C"
