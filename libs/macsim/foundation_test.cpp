#include <gtest/gtest.h>

#include <cstring>

#include "macsim/control.hpp"
#include "macsim/core_foundation.hpp"
#include "macsim/testing/main_thread.hpp"

namespace macsim {
namespace {

class FoundationTest : public ::testing::Test {
 protected:
  void SetUp() override { control().reset(); }
  void TearDown() override { EXPECT_EQ(testing::leftovers(), ""); }
};

TEST_F(FoundationTest, Strings) {
  CFStringRef s = CFStringCreateWithCString(nullptr, "iPad \xF0\x9F\x98\x80", kCFStringEncodingUTF8);
  ASSERT_TRUE(s);
  EXPECT_EQ(CFGetTypeID(s), CFStringGetTypeID());
  EXPECT_EQ(CFStringGetLength(s), 7);  // the emoji is two UTF-16 units
  char small[4];
  EXPECT_FALSE(CFStringGetCString(s, small, sizeof small, kCFStringEncodingUTF8));
  char big[32];
  ASSERT_TRUE(CFStringGetCString(s, big, sizeof big, kCFStringEncodingUTF8));
  EXPECT_STREQ(big, "iPad \xF0\x9F\x98\x80");
  CFStringRef same = CFStringCreateWithCString(nullptr, big, kCFStringEncodingUTF8);
  EXPECT_TRUE(CFEqual(s, same));
  EXPECT_EQ(CFHash(s), CFHash(same));
  EXPECT_EQ(CFStringCreateWithCString(nullptr, "bad \xC0\x80", kCFStringEncodingUTF8), nullptr);
  EXPECT_EQ(live_objects()["NSString"], 2);
  CFRelease(s);
  CFRelease(same);
  EXPECT_EQ(CFSTR("constant"), CFSTR("constant"));  // never counted, never freed
}

TEST_F(FoundationTest, NumbersKeepTheirTypes) {
  const std::int64_t big = 20'000'000'000;
  CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt64Type, &big);
  EXPECT_EQ(CFNumberGetType(n), kCFNumberSInt64Type);
  EXPECT_FALSE(CFNumberIsFloatType(n));
  std::int32_t small = 0;
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt32Type, &small));  // lossy
  double d = 0;
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberFloat64Type, &d));
  EXPECT_EQ(d, 2e10);
  const double rate = 59.94;
  CFNumberRef r = CFNumberCreate(nullptr, kCFNumberFloat64Type, &rate);
  EXPECT_TRUE(CFNumberIsFloatType(r));
  std::int32_t whole = 0;
  EXPECT_FALSE(CFNumberGetValue(r, kCFNumberSInt32Type, &whole));
  EXPECT_EQ(whole, 59);
  CFRelease(n);
  CFRelease(r);
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
}

TEST_F(FoundationTest, ContainersRetainWhatTheyHold) {
  CFStringRef key = CFStringCreateWithCString(nullptr, "k", kCFStringEncodingUTF8);
  const std::int32_t one = 1;
  CFNumberRef value = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
  const void* keys[] = {key};
  const void* values[] = {value};
  CFDictionaryRef dict =
      CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFArrayRef array = CFArrayCreate(nullptr, values, 1, &kCFTypeArrayCallBacks);
  EXPECT_EQ(CFGetRetainCount(value), 3);
  CFRelease(value);
  CFStringRef other_key = CFStringCreateWithCString(nullptr, "k", kCFStringEncodingUTF8);
  EXPECT_EQ(CFDictionaryGetValue(dict, other_key), value);  // found by equality, not identity
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 0), value);
  EXPECT_EQ(CFDictionaryGetCount(dict), 1);
  CFRelease(dict);
  CFRelease(array);
  CFRelease(key);
  CFRelease(other_key);
}

TEST_F(FoundationTest, ErrorsBridgeToNSError) {
  CFStringRef domain = CFStringCreateWithCString(nullptr, "com.example.test", kCFStringEncodingUTF8);
  CFStringRef text = CFStringCreateWithCString(nullptr, "it broke", kCFStringEncodingUTF8);
  const void* keys[] = {kCFErrorLocalizedDescriptionKey};
  const void* values[] = {text};
  CFDictionaryRef info =
      CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFErrorRef e = CFErrorCreate(nullptr, domain, -3801, info);
  EXPECT_EQ(CFErrorGetCode(e), -3801);
  auto send_id = reinterpret_cast<id (*)(id, SEL)>(&objc_msgSend);
  id description = send_id(reinterpret_cast<id>(e), sel_registerName("localizedDescription"));
  auto utf8 = reinterpret_cast<const char* (*)(id, SEL)>(&objc_msgSend);
  EXPECT_STREQ(utf8(description, sel_registerName("UTF8String")), "it broke");
  EXPECT_STREQ(utf8(send_id(reinterpret_cast<id>(e), sel_registerName("domain")), sel_registerName("UTF8String")),
               "com.example.test");
  for (CFTypeRef o : {static_cast<CFTypeRef>(e), static_cast<CFTypeRef>(info), static_cast<CFTypeRef>(text),
                      static_cast<CFTypeRef>(domain)})
    CFRelease(o);
}

}  // namespace
}  // namespace macsim
