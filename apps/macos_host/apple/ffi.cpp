/*
 * Turns framework values into C++ ones and back: strings, dictionaries, status codes, NSErrors and
 * clock ticks. Objects made here come from Create calls, so they are adopted into Owned without a
 * further retain, while text coming out is copied into std::string and outlives its source. Status
 * codes pass through check, which lets status_text word the failure. Both clock functions share
 * one scaling helper, used in opposite directions.
 */
#include "macos_host/apple/ffi.hpp"

#include <fmt/format.h>

#include <vector>

namespace macos_host::apple::ffi {

Owned<CFStringRef> string(std::string_view text) {
  // The length is passed in bytes, so the view needs no terminator. Bytes that are not valid UTF-8
  // give a null reference, which the caller sees as a false Owned.
  return Owned<CFStringRef>::adopt(CFStringCreateWithBytes(kCFAllocatorDefault,
                                                           reinterpret_cast<const UInt8*>(text.data()),
                                                           static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, 0));
}

std::string text(const void* s) {
  if (!s) return {};
  const CFStringRef ref = static_cast<CFStringRef>(s);
  // A null here only means the string has no directly readable UTF-8 storage, so the copy below
  // must follow.
  if (const char* direct = CFStringGetCStringPtr(ref, kCFStringEncodingUTF8)) return direct;
  // The maximum size leaves out the terminator, hence the extra byte.
  std::vector<char> buffer(static_cast<std::size_t>(CFStringGetMaximumSizeForEncoding(CFStringGetLength(ref),
                                                                                      kCFStringEncodingUTF8)) + 1);
  if (!CFStringGetCString(ref, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8)) return {};
  return buffer.data();
}

Owned<CFDictionaryRef> dictionary(std::initializer_list<std::pair<CFTypeRef, CFTypeRef>> pairs) {
  std::vector<const void*> keys;
  std::vector<const void*> values;
  for (const auto& [k, v] : pairs) {
    keys.push_back(k);
    values.push_back(v);
  }
  // The callbacks retain the entries and compare keys by CFEqual, so the temporary vectors can go
  // and an equal key string at another address still matches.
  return Owned<CFDictionaryRef>::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys.data(), values.data(),
                                                          static_cast<CFIndex>(keys.size()),
                                                          &kCFTypeDictionaryKeyCallBacks,
                                                          &kCFTypeDictionaryValueCallBacks));
}

std::string status_text(std::int32_t status) {
  // Each name brings its own leading space, so an unlisted code such as -50 gives just "OSStatus
  // -50".
  const char* name = "";
  switch (status) {
    case -12915:
      name = " (kVTVideoEncoderNotAvailableNowErr)";
      break;
    case -12911:
      name = " (kVTVideoEncoderMalfunctionErr)";
      break;
    case -12908:
      name = " (kVTCouldNotFindVideoEncoderErr: no hardware encoder for this codec and size)";
      break;
    case -12905:
      name = " (kVTPixelTransferNotSupportedErr)";
      break;
    case -12904:
      name = " (kVTAllocationFailedErr)";
      break;
    case -12903:
      name = " (kVTInvalidSessionErr)";
      break;
    case -12902:
      name = " (kVTParameterErr)";
      break;
    case -12901:
      name = " (kVTPropertyReadOnlyErr)";
      break;
    case -12900:
      name = " (kVTPropertyNotSupportedErr)";
      break;
    default:
      break;
  }
  return fmt::format("OSStatus {}{}", status, name);
}

base::Result<void, std::string> check(std::int32_t status, std::string_view what) {
  if (status == 0) return base::ok;
  return base::Err{fmt::format("{} failed: {}", what, status_text(status))};
}

stream_error::StreamFailure stream_failure(id error) {
  // The accessors return borrowed strings, so nothing is released here; text copies them.
  const std::string description = text(send<id>(error, "localizedDescription"));
  const std::string domain = text(send<id>(error, "domain"));
  const long code = send<long>(error, "code");
  return stream_error::stream_failure(description, domain, code);
}

namespace {
// a * numer / denom without overflowing on the way.
std::uint64_t scaled(std::uint64_t a, std::uint32_t numer, std::uint32_t denom) {
  if (numer == 0 || denom == 0) return a;
  // Splitting off the remainder keeps the intermediate product small: 10 * 125 / 3 becomes 3 * 125
  // + 1 * 125 / 3 = 375 + 41 = 416.
  return a / denom * numer + a % denom * numer / denom;
}
}  // namespace

std::chrono::nanoseconds now() {
  mach_timebase_info_data_t base{1, 1};
  mach_timebase_info(&base);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(scaled(mach_absolute_time(), base.numer, base.denom)));
}

void sleep_for(std::chrono::nanoseconds duration) {
  // A negative count would become a huge unsigned wait in the cast below.
  if (duration.count() <= 0) return;
  mach_timebase_info_data_t base{1, 1};
  mach_timebase_info(&base);
  // Numerator and denominator are swapped to go from nanoseconds to ticks: with a 125/3 timebase,
  // 1000 ns is 24 ticks.
  const std::uint64_t ticks = scaled(static_cast<std::uint64_t>(duration.count()), base.denom, base.numer);
  mach_wait_until(mach_absolute_time() + ticks);
}

}  // namespace macos_host::apple::ffi
