#pragma once
// A minimal reference-counted object layer in the manner the plug-in interface expects: strings,
// booleans, numbers, UUIDs and file URLs. The host and the plug-in may each carry a copy of this
// layer, so an object is self-describing: its kind is a fixed number and it carries its own
// deallocator, which makes it safe to retain and release on either side of the boundary.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ulmo_audio/OpenCodes.h"

using Boolean = bool;
using CFIndex = long;
using CFTypeID = std::uint32_t;
using CFTypeRef = const void*;
using CFPropertyListRef = CFTypeRef;
using CFAllocatorRef = const void*;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

struct CFObjectHeader {
  CFTypeID typeID;
  // Below zero: a constant that retain and release leave alone.
  mutable std::atomic<std::int32_t> refCount;
  void (*deallocate)(const CFObjectHeader*);
};

struct CFStringObject {
  CFObjectHeader header;
  const char* utf8;  // always NUL-terminated
  std::size_t length;
};
struct CFBooleanObject {
  CFObjectHeader header;
  bool value;
};
struct CFNumberObject {
  CFObjectHeader header;
  std::int64_t value;
};
struct CFUUIDBytes {
  std::uint8_t bytes[16];
  friend bool operator==(const CFUUIDBytes&, const CFUUIDBytes&) = default;
};
struct CFUUIDObject {
  CFObjectHeader header;
  CFUUIDBytes uuid;
};
struct CFURLObject {
  CFObjectHeader header;
  const CFStringObject* path;
};

using CFStringRef = const CFStringObject*;
using CFBooleanRef = const CFBooleanObject*;
using CFNumberRef = const CFNumberObject*;
using CFUUIDRef = const CFUUIDObject*;
using CFURLRef = const CFURLObject*;

// A constant string object, for namespace-scope definitions: `constinit CFStringObject k = CFConstString("x");`
consteval CFStringObject CFConstString(const char* text) {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  return CFStringObject{{ulmo_audio_codes::kTypeString, -1, nullptr}, text, n};
}
// A constant string at its point of use.
#define CFSTR(text)                                                      \
  ([]() -> CFStringRef {                                                 \
    static constinit CFStringObject constant_ = CFConstString("" text); \
    return &constant_;                                                   \
  }())

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);  // a null object is ignored
CFIndex CFGetRetainCount(CFTypeRef object);
CFTypeID CFGetTypeID(CFTypeRef object);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
// Writes a one-line description of the object to standard error.
void CFShow(CFTypeRef object);

enum CFStringEncoding : std::uint32_t { kCFStringEncodingUTF8 = 0x08000100 };
CFTypeID CFStringGetTypeID();
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding);
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding);
CFIndex CFStringGetLength(CFStringRef string);

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
CFTypeID CFBooleanGetTypeID();
Boolean CFBooleanGetValue(CFBooleanRef boolean);

enum CFNumberType : std::uint32_t { kCFNumberSInt32Type = 3, kCFNumberSInt64Type = 4 };
CFTypeID CFNumberGetTypeID();
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value);
// False when the value does not fit the requested type (the truncated value is still written).
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* out);

CFTypeID CFUUIDGetTypeID();
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes);
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);

CFTypeID CFURLGetTypeID();
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef path);
CFStringRef CFURLCopyFileSystemPath(CFURLRef url);
