// One table of every property of every object, run through has / settable / size / get, with a
// short buffer for each; then the rules for unknown objects, unknown selectors, scopes, elements
// and qualifiers.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <variant>

#include "DriverHost.h"
#include "ulmo_audio/PlugInInterface.h"

namespace ulmo_audio_test {
namespace {

// Checks every property of every object against one table of expected rows, then the refusals for
// unknown objects and selectors, missing pointers, UID qualifiers, the custom property and the
// device icon. PropertyTable builds the rows, and CheckRow runs each one through has, settable,
// size and get, first with room to spare and then with a buffer one byte short. A text row is read
// as an eight-byte string reference and compared by its text; a bytes row is compared byte for
// byte. In the short read, a single value must be refused untouched, while a list is cut down to
// the whole entries that fit.
constexpr auto kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr auto kInput = kAudioObjectPropertyScopeInput;
constexpr auto kOutput = kAudioObjectPropertyScopeOutput;

// A single value of fixed bytes; a list of entries of a given size; or a text.
struct Bytes {
  std::vector<UInt8> bytes;
  UInt32 entrySize = 0;  // 0: a single value
};
// Expected text, compared after converting the returned string reference.
struct TextValue {
  const char* text;
};
using Expected = std::variant<Bytes, TextValue>;

template <class T>
Bytes Value(const T& value) {
  Bytes out;
  out.bytes.resize(sizeof(T));
  std::memcpy(out.bytes.data(), &value, sizeof(T));
  return out;
}
template <class T>
Bytes ListOf(std::initializer_list<T> entries) {
  Bytes out;
  for (const T& entry : entries) {
    const Bytes one = Value(entry);
    out.bytes.insert(out.bytes.end(), one.bytes.begin(), one.bytes.end());
  }
  out.entrySize = sizeof(T);
  return out;
}
Bytes IDs(std::initializer_list<AudioObjectID> ids) { return ListOf<AudioObjectID>(ids); }
Bytes U32(UInt32 value) { return Value(value); }
Expected Says(const char* text) { return TextValue{text}; }

AudioStreamBasicDescription Format48k() {
  // 48 kHz packed float, 8 bytes per packet and per frame, 1 frame per packet, 2 channels of 32
  // bits.
  return {48000.0, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 8, 1, 8, 2, 32, 0};
}

AudioChannelLayout Stereo() {
  AudioChannelLayout layout{};
  layout.mNumberChannelDescriptions = 2;
  layout.mChannelDescriptions[0].mChannelLabel = 1;
  layout.mChannelDescriptions[1].mChannelLabel = 2;
  return layout;
}

// Rows with has false are ones HasProperty denies for that scope or element, yet CheckRow still
// expects size and get to answer as the row says.
struct Row {
  AudioObjectID object;
  const char* selector;
  UInt32 size;  // what the size query answers
  Expected value;
  bool settable = false;
  AudioObjectPropertyScope scope = kGlobal;
  AudioObjectPropertyElement element = 0;
  bool has = true;
};

std::string Describe(const Row& row) {
  // The scope is printed as four characters taken from its bytes, high byte first.
  return "object " + std::to_string(row.object) + " '" + row.selector + "' scope " +
         std::string{char(row.scope >> 24), char(row.scope >> 16), char(row.scope >> 8), char(row.scope)} +
         " element " + std::to_string(row.element);
}

std::vector<Row> PropertyTable() {
  // The one supported range pins the rate to 48000 at both ends.
  const AudioStreamRangedDescription ranged{Format48k(), {48000.0, 48000.0}};
  std::vector<Row> rows = {
      // Plug-in.
      {1, "bcls", 4, U32(FourCC("aobj"))},
      {1, "clas", 4, U32(FourCC("aplg"))},
      {1, "stdv", 4, U32(0)},
      {1, "lmak", 8, Says("Apple Inc.")},
      {1, "ownd", 8, IDs({2, 3})},
      {1, "box#", 4, IDs({2})},
      {1, "dev#", 4, IDs({3})},
      {1, "rsrc", 8, Says("")},
      {1, "cust", 12,
       Value(AudioServerPlugInCustomPropertyInfo{FourCC("PCst"), FourCC("cfst"), FourCC("plst")})},
      // Box.
      {2, "bcls", 4, U32(FourCC("aobj"))},
      {2, "clas", 4, U32(FourCC("abox"))},
      {2, "stdv", 4, U32(1)},
      {2, "lnam", 8, Says("Null Box"), true},
      {2, "lmod", 8, Says("Null Model")},
      {2, "lmak", 8, Says("Apple Inc.")},
      {2, "ownd", 0, IDs({})},
      {2, "iden", 4, U32(0), true},
      {2, "snum", 8, Says("00000001")},
      {2, "fwvn", 8, Says("1.0")},
      {2, "buid", 8, Says("ULMOHubAudioBox_UID")},
      {2, "tran", 4, U32(FourCC("virt"))},
      {2, "bhau", 4, U32(1)},
      {2, "bhvi", 4, U32(0)},
      {2, "bhmi", 4, U32(0)},
      {2, "bpro", 4, U32(0)},
      {2, "bxon", 4, U32(1), true},
      {2, "bxof", 4, U32(0)},
      {2, "bdv#", 4, IDs({3})},
      // Device.
      {3, "bcls", 4, U32(FourCC("aobj"))},
      {3, "clas", 4, U32(FourCC("adev"))},
      {3, "stdv", 4, U32(1)},
      {3, "lnam", 8, Says("ULMO Hub Mic")},
      {3, "lmak", 8, Says("ManufacturerName")},
      {3, "ownd", 24, IDs({4, 5, 6, 8, 9, 10})},
      {3, "ownd", 12, IDs({4, 5, 6}), false, kInput},
      {3, "ownd", 12, IDs({8, 9, 10}), false, kOutput},
      {3, "ownd", 0, IDs({}), false, kAudioObjectPropertyScopePlayThrough},
      {3, "ctrl", 16, IDs({5, 6, 9, 10})},
      {3, "lchn", 8, Says("MasterElementName")},
      {3, "lchn", 8, Says("LeftElementName"), false, kGlobal, 1},
      {3, "lchn", 8, Says("RightElementName"), false, kInput, 2},
      {3, "lchn", 8, Says("unknown"), false, kGlobal, 5, false},
      {3, "uid ", 8, Says("ULMOHubAudioDevice_UID")},
      {3, "muid", 8, Says("ULMOHubAudioDevice_ModelUID")},
      {3, "tran", 4, U32(FourCC("virt"))},
      {3, "akin", 4, IDs({3})},
      {3, "clkd", 4, U32(0)},
      {3, "livn", 4, U32(1)},
      {3, "goin", 4, U32(0)},
      {3, "dflt", 4, U32(1), false, kInput},
      {3, "dflt", 4, U32(1), false, kGlobal, 0, false},
      {3, "sflt", 4, U32(1), false, kOutput},
      {3, "hidn", 4, U32(0)},
      {3, "ltnc", 4, U32(0), false, kInput},
      {3, "ltnc", 4, U32(0), false, kGlobal, 0, false},
      {3, "saft", 4, U32(0), false, kOutput},
      {3, "stm#", 8, IDs({4, 8})},
      {3, "stm#", 4, IDs({4}), false, kInput},
      {3, "stm#", 4, IDs({8}), false, kOutput},
      {3, "stm#", 0, IDs({}), false, kAudioObjectPropertyScopePlayThrough},
      {3, "nsrt", 8, Value(48000.0), true},
      {3, "nsr#", 32, ListOf<AudioValueRange>({{48000.0, 48000.0}})},
      {3, "ring", 4, U32(16384)},
      {3, "dch2", 8, Value(std::array<UInt32, 2>{1, 2}), false, kInput},
      {3, "srnd", 52, Value(Stereo()), false, kOutput},
  };
  // Stream 4 is the input one and 8 the output; they differ only in name, direction and terminal
  // type.
  for (AudioObjectID stream : {4u, 8u}) {
    const bool input = stream == 4;
    const std::vector<Row> streamRows = {
        {stream, "bcls", 4, U32(FourCC("aobj"))},
        {stream, "clas", 4, U32(FourCC("astr"))},
        {stream, "stdv", 4, U32(3)},
        {stream, "lnam", 8, Says(input ? "InputStreamName" : "OutputStreamName")},
        {stream, "ownd", 0, IDs({})},
        {stream, "sact", 4, U32(1), true},
        {stream, "sdir", 4, U32(input ? 1 : 0)},
        {stream, "term", 4, U32(FourCC(input ? "micr" : "spkr"))},
        {stream, "schn", 4, U32(1)},
        {stream, "ltnc", 4, U32(0)},
        {stream, "sfmt", 40, Value(Format48k()), true},
        {stream, "pft ", 40, Value(Format48k()), true},
        {stream, "sfma", 112, ListOf({ranged})},
        {stream, "pfta", 112, ListOf({ranged})},
    };
    rows.insert(rows.end(), streamRows.begin(), streamRows.end());
  }
  // Volume 5 sits in the input scope and 9 in the output scope; both start at a scalar of 0.5,
  // which is -72 dB.
  for (AudioObjectID volume : {5u, 9u}) {
    const std::vector<Row> volumeRows = {
        {volume, "bcls", 4, U32(FourCC("lvel"))},
        {volume, "clas", 4, U32(FourCC("vlme"))},
        {volume, "stdv", 4, U32(3)},
        {volume, "ownd", 0, IDs({})},
        {volume, "cscp", 4, U32(FourCC(volume == 5 ? "inpt" : "outp"))},
        {volume, "celm", 4, U32(0)},
        {volume, "lcsv", 4, Value(0.5f), true},
        {volume, "lcdv", 4, Value(-72.0f), true},
        {volume, "lcdr", 16, Value(AudioValueRange{-96.0, 0.0})},
    };
    rows.insert(rows.end(), volumeRows.begin(), volumeRows.end());
  }
  // Mute 6 is the input control and 10 the output one; both start off.
  for (AudioObjectID mute : {6u, 10u}) {
    const std::vector<Row> muteRows = {
        {mute, "bcls", 4, U32(FourCC("togl"))},
        {mute, "clas", 4, U32(FourCC("mute"))},
        {mute, "stdv", 4, U32(3)},
        {mute, "ownd", 0, IDs({})},
        {mute, "cscp", 4, U32(FourCC(mute == 6 ? "inpt" : "outp"))},
        {mute, "celm", 4, U32(0)},
        {mute, "bcvl", 4, U32(0), true},
    };
    rows.insert(rows.end(), muteRows.begin(), muteRows.end());
  }
  return rows;
}

class PropertyTableTest : public ::testing::Test {
 protected:
  void SetUp() override { driver.Start(host); }

  // Asks for the data size as client 0, with an optional qualifier.
  OSStatus Size(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32* size,
                const void* qualifier = nullptr, UInt32 qualifierSize = 0) {
    return driver.Ops().GetPropertyDataSize(driver.Ref(), object, 0, &address, qualifierSize, qualifier, size);
  }

  void CheckRow(const Row& row) {
    SCOPED_TRACE(Describe(row));
    const AudioObjectPropertyAddress address{Code(row.selector), row.scope, row.element};
    // HasProperty is checked with the row's scope and element, since some rows differ only in
    // those.
    EXPECT_EQ(driver.Has(row.object, address.mSelector, row.scope, row.element), row.has);
    // Starts at the opposite of the expected answer, so a call that leaves it unwritten fails.
    Boolean settable = !row.settable;
    EXPECT_EQ(driver.Ops().IsPropertySettable(driver.Ref(), row.object, 0, &address, &settable), 0);
    EXPECT_EQ(settable, row.settable);
    // An unlikely size, so a size query that writes nothing is caught.
    UInt32 size = 0xDEAD;
    EXPECT_EQ(Size(row.object, address, &size), 0);
    EXPECT_EQ(size, row.size);

    if (const auto* text = std::get_if<TextValue>(&row.value)) {
      CFTypeRef string = nullptr;
      UInt32 written = 0;
      // Eight bytes is one string reference; the plug-in hands it out retained, so it is released
      // after the comparison.
      ASSERT_EQ(driver.Get(row.object, address.mSelector, &string, 8, &written, row.scope, row.element), 0);
      EXPECT_EQ(written, 8u);
      EXPECT_EQ(ulmo_audio_test::Text(string), text->text);
      CFRelease(string);
      written = 0xDEAD;
      // Seven bytes cannot hold a reference, so the read must fail and leave the written count
      // alone.
      EXPECT_EQ(driver.Get(row.object, address.mSelector, &string, 7, &written, row.scope, row.element),
                kAudioHardwareBadPropertySizeError);
      EXPECT_EQ(written, 0xDEADu) << "nothing is written on a size error";
      return;
    }
    const Bytes& expected = std::get<Bytes>(row.value);
    // Sixty-four spare bytes, so a plug-in that reports more or less than the value shows up in
    // the written count.
    std::vector<UInt8> buffer(expected.bytes.size() + 64, 0xAB);
    UInt32 written = 0xDEAD;
    ASSERT_EQ(driver.Get(row.object, address.mSelector, buffer.data(), static_cast<UInt32>(buffer.size()), &written,
                         row.scope, row.element),
              0);
    ASSERT_EQ(written, expected.bytes.size());
    EXPECT_EQ(std::vector<UInt8>(buffer.begin(), buffer.begin() + written), expected.bytes);

    // An empty list has nothing shorter to try.
    if (expected.bytes.empty()) return;
    // One byte short of the whole value.
    const auto shortSize = static_cast<UInt32>(expected.bytes.size() - 1);
    std::vector<UInt8> shortBuffer(shortSize, 0xAB);
    written = 0xDEAD;
    const OSStatus status = driver.Get(row.object, address.mSelector, shortBuffer.data(), shortSize, &written,
                                       row.scope, row.element);
    if (expected.entrySize == 0) {
      EXPECT_EQ(status, kAudioHardwareBadPropertySizeError);
      EXPECT_EQ(written, 0xDEADu);
      EXPECT_EQ(shortBuffer, std::vector<UInt8>(shortSize, 0xAB));
    } else {
      EXPECT_EQ(status, 0);
      // For example, the device's list of six IDs is 24 bytes; the 23-byte buffer fits five whole
      // entries, so 20 bytes come back.
      const UInt32 wholeEntries = expected.bytes.size() / expected.entrySize - 1;
      EXPECT_EQ(written, wholeEntries * expected.entrySize) << "a list is cut to the whole entries that fit";
      EXPECT_TRUE(std::equal(shortBuffer.begin(), shortBuffer.begin() + written, expected.bytes.begin()));
    }
  }

  FakeHost host;
  LoadedDriver driver;
};

TEST_F(PropertyTableTest, EveryPropertyOfEveryObject) {
  for (const Row& row : PropertyTable()) CheckRow(row);
}

TEST_F(PropertyTableTest, ReleasedBoxHidesTheDevice) {
  // Releasing the box leaves the plug-in owning only the box and empties both device lists, while
  // the box's acquired flag reads 0 and stays settable.
  ASSERT_EQ(driver.Write<UInt32>(2, FourCC("bxon"), 0), 0);
  const Row rows[] = {
      {1, "ownd", 4, IDs({2})},
      {1, "dev#", 0, IDs({})},
      {2, "bdv#", 0, IDs({})},
      {2, "bxon", 4, U32(0), true},
  };
  for (const Row& row : rows) CheckRow(row);
  // The release announces on the box and on the plug-in, two announcements in all.
  ASSERT_TRUE(host.WaitFor([](const FakeHost& h) { return h.Announcements().size() == 2; }));
}

TEST_F(PropertyTableTest, UnknownObjectsAnswerNothing) {
  UInt32 value = 0;
  UInt32 size = 0;
  Boolean settable = false;
  // None of these IDs is an object of the plug-in, whose objects are 1 through 6 and 8 through 10.
  for (AudioObjectID object : {0u, 7u, 11u, 12u, 1000u}) {
    for (const char* selector : {"bcls", "clas", "lnam", "ownd"}) {
      SCOPED_TRACE(std::to_string(object) + " " + selector);
      const AudioObjectPropertyAddress address{Code(selector), kGlobal, 0};
      EXPECT_FALSE(driver.Has(object, address.mSelector));
      EXPECT_EQ(driver.Ops().IsPropertySettable(driver.Ref(), object, 0, &address, &settable),
                kAudioHardwareBadObjectError);
      EXPECT_EQ(Size(object, address, &size), kAudioHardwareBadObjectError);
      EXPECT_EQ(driver.Get(object, address.mSelector, &value, 4, &size), kAudioHardwareBadObjectError);
      EXPECT_EQ(driver.Set(object, address.mSelector, &value, 4), kAudioHardwareBadObjectError);
    }
  }
}

TEST_F(PropertyTableTest, UnknownSelectorsAndReadOnlyProperties) {
  UInt32 value = 0;
  UInt32 size = 0;
  Boolean settable = false;
  for (AudioObjectID object : {1u, 2u, 3u, 4u, 5u, 6u, 8u, 9u, 10u}) {
    SCOPED_TRACE(object);
    // 'nsrt' and 'bcvl' belong to other kinds of object than most of these.
    const AudioObjectPropertyAddress unknown{object == 3 ? FourCC("bcvl") : FourCC("nsrt"), kGlobal, 0};
    EXPECT_FALSE(driver.Has(object, unknown.mSelector));
    EXPECT_EQ(driver.Ops().IsPropertySettable(driver.Ref(), object, 0, &unknown, &settable),
              kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(Size(object, unknown, &size), kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(driver.Get(object, unknown.mSelector, &value, 4, &size), kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(driver.Set(object, unknown.mSelector, &value, 4), kAudioHardwareUnknownPropertyError);
    // Every object has a class, and none lets it be set.
    EXPECT_EQ(driver.Set(object, FourCC("clas"), &value, 4), kAudioHardwareUnknownPropertyError);
  }
}

TEST_F(PropertyTableTest, MissingPointersAreRefused) {
  const AudioObjectPropertyAddress address{FourCC("clas"), kGlobal, 0};
  auto& ops = driver.Ops();
  UInt32 value = 0;
  UInt32 size = 0;
  Boolean settable = false;
  const OSStatus nope = kAudioHardwareIllegalOperationError;
  // A missing address makes HasProperty answer false, since it has no status to return.
  EXPECT_FALSE(ops.HasProperty(driver.Ref(), 3, 0, nullptr));
  EXPECT_EQ(ops.IsPropertySettable(driver.Ref(), 3, 0, nullptr, &settable), nope);
  EXPECT_EQ(ops.IsPropertySettable(driver.Ref(), 3, 0, &address, nullptr), nope);
  EXPECT_EQ(ops.GetPropertyDataSize(driver.Ref(), 3, 0, &address, 0, nullptr, nullptr), nope);
  EXPECT_EQ(ops.GetPropertyData(driver.Ref(), 3, 0, &address, 0, nullptr, 4, nullptr, &value), nope);
  EXPECT_EQ(ops.GetPropertyData(driver.Ref(), 3, 0, &address, 0, nullptr, 4, &size, nullptr), nope);
  EXPECT_EQ(ops.SetPropertyData(driver.Ref(), 3, 0, nullptr, 0, nullptr, 4, &value), nope);
  // Pointers are checked before the object.
  EXPECT_EQ(ops.GetPropertyData(driver.Ref(), 7, 0, &address, 0, nullptr, 4, nullptr, &value), nope);
}

TEST_F(PropertyTableTest, TranslatingUIDsNeedsOneStringQualifier) {
  CFStringRef box = MakeString("ULMOHubAudioBox_UID");
  CFStringRef device = MakeString("ULMOHubAudioDevice_UID");
  CFStringRef lower = MakeString("ulmohubaudiodevice_uid");
  const SInt32 three = 3;
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &three);
  struct Case {
    const char* selector;
    CFTypeRef qualifier;
    UInt32 qualifierSize;
    OSStatus status;
    AudioObjectID object;
  };
  // Only an exact UID maps to its object, 2 for the box and 3 for the device; any other string, a
  // differently cased UID, a number or a null reference still succeeds, with object 0.
  const Case cases[] = {
      {"uidb", box, 8, 0, 2},       {"uidb", device, 8, 0, 0},
      {"uidd", device, 8, 0, 3},    {"uidd", box, 8, 0, 0},
      {"uidd", lower, 8, 0, 0},     {"uidd", number, 8, 0, 0},
      {"uidd", nullptr, 8, 0, 0},   {"uidd", device, 4, kAudioHardwareBadPropertySizeError, 0},
      {"uidb", box, 16, kAudioHardwareBadPropertySizeError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.selector) + " qualifier size " + std::to_string(c.qualifierSize));
    // The second slot is null, so a 16-byte qualifier size points at readable memory and is
    // refused only for its size.
    CFTypeRef qualifier[2] = {c.qualifier, nullptr};
    AudioObjectID found = 99;
    UInt32 written = 0;
    // The qualifier must be exactly one eight-byte reference: 4 and 16 bytes are size errors.
    EXPECT_EQ(driver.Get(1, Code(c.selector), &found, 4, &written, kGlobal, 0, qualifier, c.qualifierSize),
              c.status);
    if (c.status == 0) {
      EXPECT_EQ(found, c.object);
    }
  }
  UInt32 written = 0;
  AudioObjectID found = 0;
  // With no qualifier at all, the translation is refused by size.
  EXPECT_EQ(driver.Get(1, FourCC("uidd"), &found, 4, &written), kAudioHardwareBadPropertySizeError)
      << "no qualifier at all";
  for (CFTypeRef object : {CFTypeRef(box), CFTypeRef(device), CFTypeRef(lower), CFTypeRef(number)}) CFRelease(object);
}

TEST_F(PropertyTableTest, CustomPropertyShowsItsQualifier) {
  CFStringRef qualifier = MakeString("which one?");
  const AudioObjectPropertyAddress address{FourCC("PCst"), kGlobal, 0};
  EXPECT_TRUE(driver.Has(1, address.mSelector));
  Boolean settable = false;
  EXPECT_EQ(driver.Ops().IsPropertySettable(driver.Ref(), 1, 0, &address, &settable), 0);
  EXPECT_TRUE(settable);
  UInt32 size = 0;
  // Without a qualifier the size query is refused, because the custom property's answers depend on
  // it.
  EXPECT_EQ(Size(1, address, &size), kAudioHardwareBadPropertySizeError);
  testing::internal::CaptureStderr();
  // The size query and the get below each print the qualifier to standard error, which makes the
  // two captured lines.
  EXPECT_EQ(Size(1, address, &size, &qualifier, 8), 0);
  EXPECT_EQ(size, 8u);
  CFTypeRef value = nullptr;
  UInt32 written = 0;
  EXPECT_EQ(driver.Get(1, FourCC("PCst"), &value, 8, &written, kGlobal, 0, &qualifier, 8), 0);
  EXPECT_EQ(ulmo_audio_test::Text(value), "UlmoAudio PlugIn Custom Property");
  // The custom value is a string reference, and a four-byte qualifier is refused.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "which one?\nwhich one?\n");
  EXPECT_EQ(driver.Get(1, FourCC("PCst"), &value, 8, &written, kGlobal, 0, &qualifier, 4),
            kAudioHardwareBadPropertySizeError);

  CFStringRef newValue = MakeString("new value");
  testing::internal::CaptureStderr();
  EXPECT_EQ(driver.Set(1, FourCC("PCst"), &newValue, 8, &qualifier, 8), 0);
  // A set prints the qualifier and then the new value, one line each.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "which one?\nnew value\n");
  EXPECT_EQ(driver.Set(1, FourCC("PCst"), &newValue, 4, &qualifier, 8), kAudioHardwareBadPropertySizeError);
  // Four bytes of data, or no qualifier at all, are both refused by size.
  EXPECT_EQ(driver.Set(1, FourCC("PCst"), &newValue, 8), kAudioHardwareBadPropertySizeError);
  // The set must take no reference of its own to the new value.
  EXPECT_EQ(CFGetRetainCount(newValue), 1) << "the plug-in keeps nothing";
  CFRelease(newValue);
  CFRelease(qualifier);
}

TEST(DeviceIcon, IsAFileURLInTheBundleOrMissing) {
  {
    // The inner block tears down the first host and driver before the second pair is built without
    // an icon.
    FakeHost host;
    LoadedDriver driver(LoadedDriver::Icon::Present);
    driver.Start(host);
    CFTypeRef icon = nullptr;
    UInt32 written = 0;
    ASSERT_EQ(driver.Get(3, FourCC("icon"), &icon, 8, &written), 0);
    ASSERT_EQ(CFGetTypeID(icon), CFURLGetTypeID());
    CFStringRef path = CFURLCopyFileSystemPath(static_cast<CFURLRef>(icon));
    // The URL must point at the icon file inside the driver's bundle Resources folder.
    EXPECT_EQ(ulmo_audio_test::Text(path), (driver.Folder() / "Resources" / "DeviceIcon.icns").string());
    // The file is an icon container: its magic, then its whole length big-endian, then at least one image.
    std::ifstream file(ulmo_audio_test::Text(path), std::ios::binary);
    const std::vector<UInt8> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_GT(bytes.size(), 16u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "icns");
    // Bytes 4 to 7 hold the file's total length, most significant byte first, and must equal the
    // size read from disk.
    EXPECT_EQ(UInt32(bytes[4]) << 24 | UInt32(bytes[5]) << 16 | UInt32(bytes[6]) << 8 | bytes[7], bytes.size());
    // The URL is made new for each get, so the caller holds its only reference.
    EXPECT_EQ(CFGetRetainCount(icon), 1) << "a new reference for the caller";
    CFRelease(path);
    CFRelease(icon);
    EXPECT_EQ(driver.Get(3, FourCC("icon"), &icon, 4, &written), kAudioHardwareBadPropertySizeError);
  }
  FakeHost host;
  LoadedDriver driver(LoadedDriver::Icon::Missing);
  driver.Start(host);
  CFTypeRef icon = nullptr;
  UInt32 written = 0;
  // With the file missing, the get fails with an unspecified error and leaves the out value null.
  EXPECT_EQ(driver.Get(3, FourCC("icon"), &icon, 8, &written), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(icon, nullptr);
}

}  // namespace
}  // namespace ulmo_audio_test
