/*
 * Implements the small object layer declared in CFLite.h. Every object begins with a
 * CFObjectHeader, so the generic calls cast any pointer to that header, check its type ID and work
 * on its count. Heap objects start at a count of one and free themselves through their own
 * deallocate pointer when the last release drops the count to zero. Constants carry a negative
 * count and no deallocator, so retain and release pass them by. Typed getters return a neutral
 * value (null, 0, false or zero bytes) for null or wrongly typed input.
 */
#include "ulmo_audio/CFLite.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace {

using namespace ulmo_audio_codes;

// Relies on the header being each object struct's first member, so an object pointer and its
// header pointer are the same address.
const CFObjectHeader* Header(CFTypeRef object) { return static_cast<const CFObjectHeader*>(object); }

template <class T>
void DeleteObject(const CFObjectHeader* header) {
  delete reinterpret_cast<const T*>(header);
}

// A string owns a heap copy of its text, which is freed before the object itself.
void DeleteString(const CFObjectHeader* header) {
  auto* string = reinterpret_cast<const CFStringObject*>(header);
  delete[] string->utf8;
  delete string;
}

// Gives back the reference the URL took on its path at creation; the string itself is freed only
// if that was its last reference.
void DeleteURL(const CFObjectHeader* header) {
  auto* url = reinterpret_cast<const CFURLObject*>(header);
  CFRelease(url->path);
  delete url;
}

// Typed access: null, or an object whose header names another kind, yields null.
template <class T>
const T* As(CFTypeRef object, CFTypeID type) {
  if (object == nullptr || Header(object)->typeID != type) return nullptr;
  return static_cast<const T*>(object);
}

// The two booleans every caller shares; the count of -1 marks them as constants, so they are never
// deallocated.
constinit CFBooleanObject gTrue{{kTypeBoolean, -1, nullptr}, true};
constinit CFBooleanObject gFalse{{kTypeBoolean, -1, nullptr}, false};

}  // namespace

const CFBooleanRef kCFBooleanTrue = &gTrue;
const CFBooleanRef kCFBooleanFalse = &gFalse;

CFTypeRef CFRetain(CFTypeRef object) {
  if (object == nullptr) return nullptr;
  auto& count = Header(object)->refCount;
  // A negative count marks a constant and is left unchanged, so retaining a constant only returns
  // the pointer.
  if (count.load(std::memory_order_relaxed) >= 0) count.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void CFRelease(CFTypeRef object) {
  if (object == nullptr) return;
  const CFObjectHeader* header = Header(object);
  if (header->refCount.load(std::memory_order_relaxed) < 0) return;
  // fetch_sub returns the count before the decrement, so 1 means this call dropped the last
  // reference; acq_rel makes every other holder's writes visible before deallocate runs.
  if (header->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) header->deallocate(header);
}

CFIndex CFGetRetainCount(CFTypeRef object) {
  if (object == nullptr) return 0;
  const std::int32_t count = Header(object)->refCount.load(std::memory_order_relaxed);
  // Constants report the largest CFIndex instead of their negative marker.
  return count < 0 ? std::numeric_limits<CFIndex>::max() : count;
}

CFTypeID CFGetTypeID(CFTypeRef object) { return object == nullptr ? 0 : Header(object)->typeID; }

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr || CFGetTypeID(a) != CFGetTypeID(b)) return false;
  switch (CFGetTypeID(a)) {
    case kTypeString: {
      auto* x = static_cast<CFStringRef>(a);
      auto* y = static_cast<CFStringRef>(b);
      // Compares the stored length first, then the bytes: "ab" and "abc" differ by length before
      // memcmp runs.
      return x->length == y->length && std::memcmp(x->utf8, y->utf8, x->length) == 0;
    }
    case kTypeBoolean:
      return static_cast<CFBooleanRef>(a)->value == static_cast<CFBooleanRef>(b)->value;
    case kTypeNumber:
      return static_cast<CFNumberRef>(a)->value == static_cast<CFNumberRef>(b)->value;
    case kTypeUUID:
      return static_cast<CFUUIDRef>(a)->uuid == static_cast<CFUUIDRef>(b)->uuid;
    case kTypeURL:
      // Two URLs are equal when their path strings are, by the string case above.
      return CFEqual(static_cast<CFURLRef>(a)->path, static_cast<CFURLRef>(b)->path);
    default:
      return false;
  }
}

void CFShow(CFTypeRef object) {
  switch (CFGetTypeID(object)) {
    case kTypeString:
      std::fprintf(stderr, "%s\n", static_cast<CFStringRef>(object)->utf8);
      break;
    case kTypeBoolean:
      std::fprintf(stderr, "%s\n", static_cast<CFBooleanRef>(object)->value ? "true" : "false");
      break;
    case kTypeNumber:
      std::fprintf(stderr, "%" PRId64 "\n", static_cast<CFNumberRef>(object)->value);
      break;
    case kTypeUUID: {
      const auto& b = static_cast<CFUUIDRef>(object)->uuid.bytes;
      std::fprintf(stderr,
                   "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X\n", b[0],
                   b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                   b[14], b[15]);
      break;
    }
    case kTypeURL:
      std::fprintf(stderr, "file://%s\n", static_cast<CFURLRef>(object)->path->utf8);
      break;
    default:
      std::fprintf(stderr, "%s\n", object == nullptr ? "(null)" : "(unknown object)");
      break;
  }
}

CFTypeID CFStringGetTypeID() { return kTypeString; }

// The allocator and encoding are ignored; the text is copied with its NUL, so the caller may free
// its own buffer afterwards.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding) {
  if (text == nullptr) return nullptr;
  const std::size_t length = std::strlen(text);
  char* copy = new (std::nothrow) char[length + 1];
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length + 1);
  auto* string = new (std::nothrow) CFStringObject{{kTypeString, 1, &DeleteString}, copy, length};
  // If the object cannot be allocated, the copy is freed and null is returned, just as when the
  // copy itself fails.
  if (string == nullptr) delete[] copy;
  return string;
}

const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding) {
  auto* s = As<CFStringObject>(string, kTypeString);
  return s == nullptr ? nullptr : s->utf8;
}

CFIndex CFStringGetLength(CFStringRef string) {
  auto* s = As<CFStringObject>(string, kTypeString);
  return s == nullptr ? 0 : static_cast<CFIndex>(s->length);
}

CFTypeID CFBooleanGetTypeID() { return kTypeBoolean; }

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  auto* b = As<CFBooleanObject>(boolean, kTypeBoolean);
  return b != nullptr && b->value;
}

CFTypeID CFNumberGetTypeID() { return kTypeNumber; }

// A 32-bit input is widened as it is stored, so every number is held as 64 bits; any other type
// gives null.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) {
  if (value == nullptr) return nullptr;
  std::int64_t v = 0;
  if (type == kCFNumberSInt32Type) {
    std::int32_t v32 = 0;
    std::memcpy(&v32, value, sizeof v32);
    v = v32;
  } else if (type == kCFNumberSInt64Type) {
    std::memcpy(&v, value, sizeof v);
  } else {
    return nullptr;
  }
  return new (std::nothrow) CFNumberObject{{kTypeNumber, 1, &DeleteObject<CFNumberObject>}, v};
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* out) {
  auto* n = As<CFNumberObject>(number, kTypeNumber);
  if (n == nullptr || out == nullptr) return false;
  if (type == kCFNumberSInt64Type) {
    std::memcpy(out, &n->value, sizeof n->value);
    return true;
  }
  // A 32-bit read truncates and reports whether the value survived: 5 gives true, 4294967297 (2^32
  // + 1) writes 1 and gives false.
  if (type != kCFNumberSInt32Type) return false;
  const auto v32 = static_cast<std::int32_t>(n->value);
  std::memcpy(out, &v32, sizeof v32);
  return v32 == n->value;
}

CFTypeID CFUUIDGetTypeID() { return kTypeUUID; }

// The sixteen bytes are copied into the object, which starts at a count of one.
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  return new (std::nothrow) CFUUIDObject{{kTypeUUID, 1, &DeleteObject<CFUUIDObject>}, bytes};
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  auto* u = As<CFUUIDObject>(uuid, kTypeUUID);
  return u == nullptr ? CFUUIDBytes{} : u->uuid;
}

CFTypeID CFURLGetTypeID() { return kTypeURL; }

// Only a real string is accepted; the URL shares the path object instead of copying it and takes
// its own reference, which DeleteURL gives back.
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef path) {
  if (As<CFStringObject>(path, kTypeString) == nullptr) return nullptr;
  auto* url = new (std::nothrow) CFURLObject{{kTypeURL, 1, &DeleteURL}, path};
  if (url != nullptr) CFRetain(path);
  return url;
}

// Follows the copy rule: the path is retained for the caller, who must CFRelease it.
CFStringRef CFURLCopyFileSystemPath(CFURLRef url) {
  auto* u = As<CFURLObject>(url, kTypeURL);
  if (u == nullptr) return nullptr;
  CFRetain(u->path);
  return u->path;
}
