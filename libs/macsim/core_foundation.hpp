#pragma once
// CoreFoundation of the stand-in: reference counting, strings, typed numbers,
// booleans, arrays, dictionaries, data and errors. Every CoreFoundation
// object is also an Objective-C object (NSString, NSArray, NSError ...), so a
// reference may be passed as id and back, as the Mac bridges them.

#include <cstdint>

#include "macsim/objc.hpp"

extern "C" {

typedef const void* CFTypeRef;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFHashCode;
typedef unsigned char Boolean;
typedef unsigned char UInt8;
typedef unsigned int UInt32;
typedef UInt32 CFStringEncoding;
typedef CFIndex CFNumberType;

typedef const struct macsim_cf_allocator* CFAllocatorRef;
typedef const struct macsim_cf_string* CFStringRef;
typedef const struct macsim_cf_number* CFNumberRef;
typedef const struct macsim_cf_boolean* CFBooleanRef;
typedef const struct macsim_cf_array* CFArrayRef;
typedef const struct macsim_cf_dictionary* CFDictionaryRef;
typedef const struct macsim_cf_data* CFDataRef;
typedef struct macsim_cf_error* CFErrorRef;

extern const CFAllocatorRef kCFAllocatorDefault;

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
CFIndex CFGetRetainCount(CFTypeRef object);
CFTypeID CFGetTypeID(CFTypeRef object);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
CFHashCode CFHash(CFTypeRef object);

// ---- strings ----
enum : CFStringEncoding { kCFStringEncodingUTF8 = 0x08000100 };

CFTypeID CFStringGetTypeID(void);
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* text, CFStringEncoding encoding);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean external_representation);
// Length in UTF-16 code units.
CFIndex CFStringGetLength(CFStringRef s);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex size, CFStringEncoding encoding);
const char* CFStringGetCStringPtr(CFStringRef s, CFStringEncoding encoding);
// A string that is never freed, for CFSTR.
CFStringRef macsim_constant_string(const char* text);
#define CFSTR(text) macsim_constant_string("" text "")

// ---- numbers and booleans ----
enum : CFNumberType {
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat64Type = 6,
};

CFTypeID CFNumberGetTypeID(void);
CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType type, const void* value);
CFNumberType CFNumberGetType(CFNumberRef n);
Boolean CFNumberIsFloatType(CFNumberRef n);
// False when the value does not fit the asked type exactly (it is still stored).
Boolean CFNumberGetValue(CFNumberRef n, CFNumberType type, void* value);

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
CFTypeID CFBooleanGetTypeID(void);
Boolean CFBooleanGetValue(CFBooleanRef b);

// ---- arrays and dictionaries ----
// Only the standard callbacks (the elements are retained) or none (they are not).
typedef struct {
  CFIndex version;
  const void* (*retain)(CFAllocatorRef, const void*);
  void (*release)(CFAllocatorRef, const void*);
  CFStringRef (*copy_description)(const void*);
  Boolean (*equal)(const void*, const void*);
} CFArrayCallBacks;
typedef struct {
  CFIndex version;
  const void* (*retain)(CFAllocatorRef, const void*);
  void (*release)(CFAllocatorRef, const void*);
  CFStringRef (*copy_description)(const void*);
  Boolean (*equal)(const void*, const void*);
  CFHashCode (*hash)(const void*);
} CFDictionaryKeyCallBacks;
typedef struct {
  CFIndex version;
  const void* (*retain)(CFAllocatorRef, const void*);
  void (*release)(CFAllocatorRef, const void*);
  CFStringRef (*copy_description)(const void*);
  Boolean (*equal)(const void*, const void*);
} CFDictionaryValueCallBacks;

extern const CFArrayCallBacks kCFTypeArrayCallBacks;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

CFTypeID CFArrayGetTypeID(void);
CFArrayRef CFArrayCreate(CFAllocatorRef alloc, const void** values, CFIndex count,
                         const CFArrayCallBacks* callbacks);
CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

CFTypeID CFDictionaryGetTypeID(void);
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef alloc, const void** keys, const void** values,
                                   CFIndex count, const CFDictionaryKeyCallBacks* key_callbacks,
                                   const CFDictionaryValueCallBacks* value_callbacks);
CFIndex CFDictionaryGetCount(CFDictionaryRef d);
const void* CFDictionaryGetValue(CFDictionaryRef d, const void* key);
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef d, const void* key, const void** value);
void CFDictionaryGetKeysAndValues(CFDictionaryRef d, const void** keys, const void** values);

// ---- data ----
CFTypeID CFDataGetTypeID(void);
CFDataRef CFDataCreate(CFAllocatorRef alloc, const UInt8* bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef data);
const UInt8* CFDataGetBytePtr(CFDataRef data);

// ---- errors (NSError) ----
CFTypeID CFErrorGetTypeID(void);
// user_info may hold kCFErrorLocalizedDescriptionKey with the description.
CFErrorRef CFErrorCreate(CFAllocatorRef alloc, CFStringRef domain, CFIndex code, CFDictionaryRef user_info);
CFStringRef CFErrorGetDomain(CFErrorRef error);
CFIndex CFErrorGetCode(CFErrorRef error);
CFStringRef CFErrorCopyDescription(CFErrorRef error);
extern const CFStringRef kCFErrorLocalizedDescriptionKey;

}  // extern "C"
