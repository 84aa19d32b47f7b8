// CoreMedia: times, sample buffers, block buffers, format descriptions.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "macsim/core_media.hpp"
#include "macsim/detail/classes.hpp"
#include "macsim/detail/foundation.hpp"
#include "macsim/detail/media.hpp"

namespace macsim::detail {
namespace {

objc_class* g_sample = nullptr;
objc_class* g_block = nullptr;
objc_class* g_description = nullptr;

StaticString g_not_sync("NotSync");
StaticString g_depends("DependsOnOthers");

template <class T>
T* of(const void* ref, objc_class* cls, const char* who) {
  if (!ref) {
    std::fprintf(stderr, "macsim: %s: NULL reference\n", who);
    std::abort();
  }
  ensure_classes();
  objc_object* o = object(ref);
  if (!is_kind_of(o, cls)) {
    std::fprintf(stderr, "macsim: %s: not a %s\n", who, cls->name.c_str());
    std::abort();
  }
  return static_cast<T*>(o);
}

OSStatus parameter_set(CMFormatDescriptionRef description, CMVideoCodecType codec, std::size_t index,
                       const std::uint8_t** set_out, std::size_t* size_out, std::size_t* count_out,
                       int* nal_length_out, const char* who) {
  auto* d = of<FormatDescription>(description, g_description, who);
  if (d->codec != codec) return kCMFormatDescriptionBridgeError_InvalidParameter;
  if (count_out) *count_out = d->parameter_sets.size();
  if (nal_length_out) *nal_length_out = d->nal_length;
  if (set_out || size_out) {
    if (index >= d->parameter_sets.size()) return kCMFormatDescriptionBridgeError_InvalidParameter;
    const auto& set = d->parameter_sets[index];
    if (set_out) *set_out = set.empty() ? nullptr : set.data();
    if (size_out) *size_out = set.size();
  }
  return 0;
}

}  // namespace

SampleBuffer::~SampleBuffer() {
  for (objc_object* o : {image, data, description, attachments})
    if (o) release(o);
}

FormatDescription* make_format_description(CMVideoCodecType codec, std::int32_t width, std::int32_t height,
                                           std::vector<std::vector<std::uint8_t>> sets, int nal_length) {
  ensure_classes();
  auto* d = new FormatDescription(g_description);
  d->codec = codec;
  d->width = width;
  d->height = height;
  d->parameter_sets = std::move(sets);
  d->nal_length = nal_length;
  return d;
}

BlockBuffer* make_block_buffer(std::vector<std::uint8_t> bytes) {
  ensure_classes();
  auto* b = new BlockBuffer(g_block);
  b->bytes = std::move(bytes);
  return b;
}

SampleBuffer* make_sample_buffer(objc_object* image, objc_object* data, objc_object* description,
                                 CFDictionaryRef attachments, CMTime presented) {
  ensure_classes();
  auto* s = new SampleBuffer(g_sample);
  s->image = image ? retain(image) : nullptr;
  s->data = data ? retain(data) : nullptr;
  s->description = description ? retain(description) : nullptr;
  if (attachments) {
    const void* one[] = {attachments};
    s->attachments = object(CFArrayCreate(nullptr, one, 1, &kCFTypeArrayCallBacks));
  }
  s->presented = presented;
  return s;
}

void define_core_media_classes() {
  g_sample = define_class("CMSampleBuffer", "NSObject");
  g_block = define_class("CMBlockBuffer", "NSObject");
  g_description = define_class("CMFormatDescription", "NSObject");
  g_not_sync.isa = string_class();
  g_depends.isa = string_class();
}

}  // namespace macsim::detail

using namespace macsim::detail;

extern "C" {

const CMTime kCMTimeInvalid = {0, 0, 0, 0};
const CFStringRef kCMSampleAttachmentKey_NotSync = ref<CFStringRef>(&g_not_sync);
const CFStringRef kCMSampleAttachmentKey_DependsOnOthers = ref<CFStringRef>(&g_depends);

CMTime CMTimeMake(CMTimeValue value, CMTimeScale timescale) { return CMTime{value, timescale, kCMTimeFlags_Valid, 0}; }

double CMTimeGetSeconds(CMTime time) {
  if (!(time.flags & kCMTimeFlags_Valid) || time.timescale == 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(time.value) / time.timescale;
}

CFTypeID CMSampleBufferGetTypeID(void) {
  ensure_classes();
  return g_sample->type_id;
}

Boolean CMSampleBufferIsValid(CMSampleBufferRef sample) {
  return of<SampleBuffer>(sample, g_sample, "CMSampleBufferIsValid")->valid;
}

CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sample) {
  return ref<CVImageBufferRef>(of<SampleBuffer>(sample, g_sample, "CMSampleBufferGetImageBuffer")->image);
}

CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sample) {
  return ref<CMBlockBufferRef>(of<SampleBuffer>(sample, g_sample, "CMSampleBufferGetDataBuffer")->data);
}

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sample) {
  return ref<CMFormatDescriptionRef>(
      of<SampleBuffer>(sample, g_sample, "CMSampleBufferGetFormatDescription")->description);
}

CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sample) {
  return of<SampleBuffer>(sample, g_sample, "CMSampleBufferGetPresentationTimeStamp")->presented;
}

CFArrayRef CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef sample, Boolean create) {
  auto* s = of<SampleBuffer>(sample, g_sample, "CMSampleBufferGetSampleAttachmentsArray");
  if (!s->attachments && create) {
    CFDictionaryRef empty = CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks);
    const void* one[] = {empty};
    s->attachments = object(CFArrayCreate(nullptr, one, 1, &kCFTypeArrayCallBacks));
    CFRelease(empty);
  }
  return ref<CFArrayRef>(s->attachments);
}

std::size_t CMBlockBufferGetDataLength(CMBlockBufferRef block) {
  return of<BlockBuffer>(block, g_block, "CMBlockBufferGetDataLength")->bytes.size();
}

OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef block, std::size_t offset, std::size_t length, void* destination) {
  auto* b = of<BlockBuffer>(block, g_block, "CMBlockBufferCopyDataBytes");
  if (offset > b->bytes.size()) return kCMBlockBufferBadOffsetParameterErr;
  if (length > b->bytes.size() - offset || (length && !destination)) return kCMBlockBufferBadLengthParameterErr;
  if (length) std::memcpy(destination, b->bytes.data() + offset, length);
  return 0;
}

CMVideoCodecType CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef description) {
  return of<FormatDescription>(description, g_description, "CMFormatDescriptionGetMediaSubType")->codec;
}

CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef description) {
  auto* d = of<FormatDescription>(description, g_description, "CMVideoFormatDescriptionGetDimensions");
  return CMVideoDimensions{d->width, d->height};
}

OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(CMFormatDescriptionRef description, std::size_t index,
                                                            const std::uint8_t** set_out, std::size_t* size_out,
                                                            std::size_t* count_out, int* nal_length_out) {
  return parameter_set(description, kCMVideoCodecType_H264, index, set_out, size_out, count_out, nal_length_out,
                       "CMVideoFormatDescriptionGetH264ParameterSetAtIndex");
}

OSStatus CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(CMFormatDescriptionRef description, std::size_t index,
                                                            const std::uint8_t** set_out, std::size_t* size_out,
                                                            std::size_t* count_out, int* nal_length_out) {
  return parameter_set(description, kCMVideoCodecType_HEVC, index, set_out, size_out, count_out, nal_length_out,
                       "CMVideoFormatDescriptionGetHEVCParameterSetAtIndex");
}

}  // extern "C"
