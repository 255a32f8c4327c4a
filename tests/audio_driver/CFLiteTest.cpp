// The object layer the plug-in and its host share.

#include <gtest/gtest.h>

#include <limits>

#include "ulmo_audio/CFLite.h"

namespace {

// A created string starts at count 1 and CFRetain hands back the same pointer with the count at 2.
// The release that follows brings it back to 1, and the text must still read "box", so an object
// is freed only when its count reaches zero. The test also calls CFRelease on null and passes only
// if that call returns.
TEST(CFLite, CountedObjectsLiveUntilTheLastRelease) {
  CFStringRef text = CFStringCreateWithCString(nullptr, "box", kCFStringEncodingUTF8);
  EXPECT_EQ(CFGetRetainCount(text), 1);
  EXPECT_EQ(CFRetain(text), text);
  EXPECT_EQ(CFGetRetainCount(text), 2);
  CFRelease(text);
  EXPECT_STREQ(CFStringGetCStringPtr(text, kCFStringEncodingUTF8), "box");
  CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, text);
  CFRelease(text);  // the URL keeps its path
  CFStringRef path = CFURLCopyFileSystemPath(url);
  EXPECT_STREQ(CFStringGetCStringPtr(path, kCFStringEncodingUTF8), "box");
  CFRelease(path);
  CFRelease(url);
  CFRelease(nullptr);
}

// Each constant reports the largest CFIndex as its count. It must also survive two releases in a
// row, which would free an ordinary object that had a count of 1.
TEST(CFLite, ConstantsAreNeverCountedOrFreed) {
  CFStringRef constant = CFSTR("constant");
  for (CFTypeRef object : {CFTypeRef(constant), CFTypeRef(kCFBooleanTrue), CFTypeRef(kCFBooleanFalse)}) {
    CFRelease(object);
    CFRelease(object);
    CFRetain(object);
    EXPECT_EQ(CFGetRetainCount(object), std::numeric_limits<CFIndex>::max());
  }
  CFStringRef seen[2] = {};
  // Both passes through the loop evaluate the same CFSTR use site.
  for (CFStringRef& each : seen) each = CFSTR("site");
  EXPECT_EQ(seen[0], seen[1]) << "a use site hands out the same object every time";
  // Eight is the number of characters in "constant".
  EXPECT_EQ(CFStringGetLength(constant), 8);
}

// Two strings holding "3" are equal whether they were created or are constants. The string "3" and
// the number 3 differ because their kinds differ, a comparison with null is false, and two UUIDs
// made from the same bytes are equal. Bytes left out of the brace list are zero.
TEST(CFLite, EqualityGoesByKindAndContent) {
  CFStringRef a = CFStringCreateWithCString(nullptr, "3", kCFStringEncodingUTF8);
  CFStringRef b = CFStringCreateWithCString(nullptr, "3", kCFStringEncodingUTF8);
  const std::int32_t three = 3;
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &three);
  CFUUIDRef uuid = CFUUIDCreateFromUUIDBytes(nullptr, CFUUIDBytes{{1, 2, 3}});
  CFUUIDRef same = CFUUIDCreateFromUUIDBytes(nullptr, CFUUIDBytes{{1, 2, 3}});
  EXPECT_TRUE(CFEqual(a, b));
  EXPECT_TRUE(CFEqual(a, CFSTR("3")));
  EXPECT_FALSE(CFEqual(a, CFSTR("33")));
  EXPECT_FALSE(CFEqual(a, number));
  EXPECT_FALSE(CFEqual(a, nullptr));
  EXPECT_TRUE(CFEqual(uuid, same));
  EXPECT_FALSE(CFEqual(kCFBooleanTrue, kCFBooleanFalse));
  for (CFTypeRef object : {CFTypeRef(a), CFTypeRef(b), CFTypeRef(number), CFTypeRef(uuid), CFTypeRef(same)}) {
    CFRelease(object);
  }
}

// 1 << 40 is 1099511627776, which is above the int32 maximum of 2147483647, so reading it as
// SInt32 must return false. Reading it as SInt64 returns the value whole.
TEST(CFLite, NumbersReportValuesThatDoNotFit) {
  const std::int64_t big = std::int64_t{1} << 40;
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt64Type, &big);
  std::int32_t narrow = -1;
  EXPECT_FALSE(CFNumberGetValue(number, kCFNumberSInt32Type, &narrow));
  std::int64_t wide = 0;
  EXPECT_TRUE(CFNumberGetValue(number, kCFNumberSInt64Type, &wide));
  EXPECT_EQ(wide, big);
  EXPECT_FALSE(CFNumberGetValue(static_cast<CFNumberRef>(static_cast<CFTypeRef>(kCFBooleanTrue)), kCFNumberSInt32Type,
                                &narrow))
      << "a boolean is not a number";
  CFRelease(number);
}

}  // namespace
