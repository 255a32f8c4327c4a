// The factory, the interface queries, reference counting, initialisation from storage and the
// operations that every call checks first.

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>

#include "DriverHost.h"

namespace ulmo_audio_test {
namespace {

// A UUID that is neither the plug-in type nor the driver interface.
constexpr CFUUIDBytes kOtherUUID{{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x4D, 0xEF, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};

// Each test gets a fresh host and a fresh library copy. Members are destroyed in reverse order, so
// the driver's destructor detaches the plug-in while the host still exists.
class EntryTest : public ::testing::Test {
 protected:
  FakeHost host;
  LoadedDriver driver;
};

// The factory returns the same object for the plug-in type on every call and null for everything
// else: the driver interface UUID, another UUID, a string object and null. It takes no reference,
// so the first AddRef gives 1.
TEST_F(EntryTest, FactoryAnswersOnlyThePlugInTypeAndLeavesTheCountAlone) {
  struct Case {
    const char* name;
    CFTypeRef type;
    bool answers;
  };
  CFUUIDRef pluginType = CFUUIDCreateFromUUIDBytes(nullptr, kAudioServerPlugInTypeUUID);
  CFUUIDRef driverInterface = CFUUIDCreateFromUUIDBytes(nullptr, kAudioServerPlugInDriverInterfaceUUID);
  CFUUIDRef other = CFUUIDCreateFromUUIDBytes(nullptr, kOtherUUID);
  CFStringRef notAUUID = MakeString("443ABAB8-E7B3-491A-B985-BEB9187030DB");
  const Case cases[] = {
      {"plug-in type", pluginType, true},    {"driver interface", driverInterface, false},
      {"other UUID", other, false},          {"a string", notAUUID, false},
      {"nothing", nullptr, false},
  };
  void* first = driver.Factory()(nullptr, pluginType);
  ASSERT_NE(first, nullptr);
  for (const Case& c : cases) {
    // A string passed as a UUID reference gives the factory an object of the wrong kind.
    void* created = driver.Factory()(nullptr, static_cast<CFUUIDRef>(c.type));
    EXPECT_EQ(created, c.answers ? first : nullptr) << c.name;
  }
  auto** table = static_cast<AudioServerPlugInDriverInterface**>(first);
  EXPECT_EQ((*table)->_reserved, nullptr);
  EXPECT_EQ((*table)->AddRef(first), 1u) << "the factory must not count references";
  for (CFTypeRef object : {CFTypeRef(pluginType), CFTypeRef(driverInterface), CFTypeRef(other), CFTypeRef(notAUUID)}) {
    CFRelease(object);
  }
}

// The count starts at 0 after the factory. The IUnknown query takes it to 1, the Release and
// AddRef pair leaves it at 1, and the driver-interface query makes it 2. The two failing queries
// leave it at 2.
TEST_F(EntryTest, QueryInterfaceCountsOnlyTheInterfacesItOffers) {
  CFUUIDRef pluginType = CFUUIDCreateFromUUIDBytes(nullptr, kAudioServerPlugInTypeUUID);
  void* created = driver.Factory()(nullptr, pluginType);
  CFRelease(pluginType);
  auto& ops = **static_cast<AudioServerPlugInDriverInterface**>(created);

  struct Case {
    const char* name;
    CFUUIDBytes uuid;
    HRESULT status;
    ULONG countAfter;
  };
  const Case cases[] = {
      {"IUnknown", IUnknownUUID, 0, 1},
      {"driver interface", kAudioServerPlugInDriverInterfaceUUID, 0, 2},
      {"unknown UUID", kOtherUUID, E_NOINTERFACE, 2},
      {"plug-in type is not an interface", kAudioServerPlugInTypeUUID, E_NOINTERFACE, 2},
  };
  for (const Case& c : cases) {
    void* out = nullptr;
    EXPECT_EQ(ops.QueryInterface(created, c.uuid, &out), c.status) << c.name;
    // A failed query sets the out pointer to null.
    EXPECT_EQ(out, c.status == 0 ? created : nullptr) << c.name;
    // Release then AddRef reads the count without moving it.
    ops.Release(created);
    EXPECT_EQ(ops.AddRef(created), c.countAfter) << c.name;
  }
  // A null out pointer is refused as an illegal operation. A pointer that is not the plug-in's
  // object is refused as a bad object.
  EXPECT_EQ(ops.QueryInterface(created, IUnknownUUID, nullptr), kAudioHardwareIllegalOperationError);
  int foreign = 0;
  void* out = nullptr;
  EXPECT_EQ(ops.QueryInterface(&foreign, IUnknownUUID, &out), kAudioHardwareBadObjectError);
}

// After Start the count is 1. The first release brings it to 0, the second stays at 0 instead of
// wrapping, and AddRef brings it back to 1.
TEST_F(EntryTest, ReleaseStopsAtZero) {
  driver.Start(host);  // the query took one reference
  auto& ops = driver.Ops();
  EXPECT_EQ(ops.Release(driver.Ref()), 0u);
  EXPECT_EQ(ops.Release(driver.Ref()), 0u);
  EXPECT_EQ(ops.AddRef(driver.Ref()), 1u);
}

// The count climbs by one through every width a narrower or signed counter would wrap at, and
// stops at the largest UInt32 instead of wrapping to zero ("no references left"). The load starts
// just below each boundary, so the climb takes a few calls instead of four billion.
TEST(ReferenceCount, ClimbsThroughEveryWidthAndStopsAtTheLargestCount) {
  constexpr ULONG kMax = std::numeric_limits<ULONG>::max();
  // Each start sits just below a 16-bit, signed 32-bit or unsigned 32-bit boundary, or at the
  // maximum itself.
  const ULONG starts[] = {0xFFFDu, 0x7FFFFFFDu, 0xFFFFFFFDu, kMax};
  for (ULONG start : starts) {
    SCOPED_TRACE(start);
    FakeHost host;
    SetReferenceCountStart(start);
    LoadedDriver driver;
    SetReferenceCountStart(0);
    driver.Start(host);  // the query takes a reference too
    auto& ops = driver.Ops();
    // Start's query adds one unless the count is already saturated. For 0xFFFD the count stands at
    // 0xFFFE after Start, and four AddRefs give 0x10002, which is start + 5.
    ULONG expected = start == kMax ? kMax : start + 1;
    for (int i = 0; i < 4; ++i) {
      if (expected < kMax) ++expected;
      ASSERT_EQ(ops.AddRef(driver.Ref()), expected);
    }
    // For 0xFFFFFFFD, Start gives 0xFFFFFFFE and the first AddRef reaches 0xFFFFFFFF, where the
    // count stays. Any start at or above kMax - 4 therefore ends at kMax.
    ASSERT_EQ(expected, start >= kMax - 4 ? kMax : start + 5);
    void* out = nullptr;
    ASSERT_EQ(ops.QueryInterface(driver.Ref(), IUnknownUUID, &out), 0);
    // This second query adds one more unless the count is saturated, and Release then reports one
    // less.
    if (expected < kMax) ++expected;
    EXPECT_EQ(ops.Release(driver.Ref()), expected - 1) << "counting down continues from where the count stands";
  }
}

// The value stored under "box acquired" decides the bxon property on object 2. With nothing stored
// it is 1. Booleans and numbers map zero to 0 and anything else to 1, and a string is ignored,
// which also gives 1.
TEST_F(EntryTest, InitialisationReadsTheAcquiredFlagFromStorage) {
  const SInt32 zero = 0;
  const SInt32 seven = 7;
  struct Case {
    const char* name;
    CFPropertyListRef stored;  // owned by the case
    UInt32 acquired;
  };
  const Case cases[] = {
      {"nothing stored", nullptr, 1},
      {"false", kCFBooleanFalse, 0},
      {"true", kCFBooleanTrue, 1},
      {"number 0", CFNumberCreate(nullptr, kCFNumberSInt32Type, &zero), 0},
      {"number 7", CFNumberCreate(nullptr, kCFNumberSInt32Type, &seven), 1},
      {"a string is ignored", MakeString("NO"), 1},
  };
  for (const Case& c : cases) {
    FakeHost caseHost;
    LoadedDriver caseDriver;
    if (c.stored != nullptr) caseHost.Store("box acquired", c.stored);
    caseDriver.Start(caseHost);
    EXPECT_EQ(caseDriver.Read<UInt32>(2, FourCC("bxon")), c.acquired) << c.name;
    // Constants report the maximum count and are skipped. A counted value holds one reference for
    // the case and one for the host's storage, so a count of 2 shows the plug-in released the
    // retained copy it was handed.
    const bool counted = c.stored != nullptr && CFGetRetainCount(c.stored) != std::numeric_limits<CFIndex>::max();
    if (counted) {
      EXPECT_EQ(CFGetRetainCount(c.stored), 2) << c.name << ": the copy read must be released again";
    }
  }
  // Each case host has already released its own reference on destruction, which leaves only the
  // case's reference here.
  for (const Case& c : cases) {
    if (c.stored != nullptr && CFGetTypeID(c.stored) != CFBooleanGetTypeID()) CFRelease(c.stored);
  }
}

// Of these IDs only object 3 accepts and removes clients. The others all report a bad object.
TEST_F(EntryTest, DevicesCannotBeMadeAndOnlyTheDeviceTakesClients) {
  driver.Start(host);
  auto& ops = driver.Ops();
  AudioObjectID made = 0;
  EXPECT_EQ(ops.CreateDevice(driver.Ref(), nullptr, nullptr, &made), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(ops.DestroyDevice(driver.Ref(), 3), kAudioHardwareUnsupportedOperationError);
  for (AudioObjectID object : {1u, 2u, 3u, 4u, 7u, 11u}) {
    const OSStatus expected = object == 3 ? 0 : kAudioHardwareBadObjectError;
    EXPECT_EQ(ops.AddDeviceClient(driver.Ref(), object, nullptr), expected) << object;
    EXPECT_EQ(ops.RemoveDeviceClient(driver.Ref(), object, nullptr), expected) << object;
  }
}

// The foreign reference is a different pointer to the same table, so the plug-in must recognise
// itself by the reference's address, not by the table. Every status call reports a bad object, the
// counters return 0 and HasProperty is false.
TEST_F(EntryTest, EveryOperationRefusesAForeignDriver) {
  driver.Start(host);
  auto& ops = driver.Ops();
  AudioServerPlugInDriverInterface* foreignTable = &ops;  // same table, another reference
  AudioServerPlugInDriverRef foreign = &foreignTable;
  const AudioObjectPropertyAddress address{FourCC("clas"), kAudioObjectPropertyScopeGlobal, 0};
  UInt32 size = 0;
  UInt32 value = 0;
  Boolean flag = false;
  Float64 sampleTime = 0;
  UInt64 hostTime = 0;
  UInt64 seed = 0;
  float buffer[4] = {};
  AudioServerPlugInIOCycleInfo cycle{};
  AudioObjectID made = 0;
  void* out = nullptr;
  const OSStatus bad = kAudioHardwareBadObjectError;

  EXPECT_EQ(ops.QueryInterface(foreign, IUnknownUUID, &out), bad);
  EXPECT_EQ(ops.AddRef(foreign), 0u);
  EXPECT_EQ(ops.Release(foreign), 0u);
  EXPECT_EQ(ops.Initialize(foreign, host.Ref()), bad);
  EXPECT_EQ(ops.CreateDevice(foreign, nullptr, nullptr, &made), bad);
  EXPECT_EQ(ops.DestroyDevice(foreign, 3), bad);
  EXPECT_EQ(ops.AddDeviceClient(foreign, 3, nullptr), bad);
  EXPECT_EQ(ops.RemoveDeviceClient(foreign, 3, nullptr), bad);
  EXPECT_EQ(ops.PerformDeviceConfigurationChange(foreign, 3, 44100, nullptr), bad);
  EXPECT_EQ(ops.AbortDeviceConfigurationChange(foreign, 3, 44100, nullptr), bad);
  EXPECT_FALSE(ops.HasProperty(foreign, 3, 0, &address));
  EXPECT_EQ(ops.IsPropertySettable(foreign, 3, 0, &address, &flag), bad);
  EXPECT_EQ(ops.GetPropertyDataSize(foreign, 3, 0, &address, 0, nullptr, &size), bad);
  EXPECT_EQ(ops.GetPropertyData(foreign, 3, 0, &address, 0, nullptr, 4, &size, &value), bad);
  EXPECT_EQ(ops.SetPropertyData(foreign, 3, 0, &address, 0, nullptr, 4, &value), bad);
  EXPECT_EQ(ops.StartIO(foreign, 3, 0), bad);
  EXPECT_EQ(ops.StopIO(foreign, 3, 0), bad);
  EXPECT_EQ(ops.GetZeroTimeStamp(foreign, 3, 0, &sampleTime, &hostTime, &seed), bad);
  EXPECT_EQ(ops.WillDoIOOperation(foreign, 3, 0, FourCC("read"), &flag, &flag), bad);
  EXPECT_EQ(ops.BeginIOOperation(foreign, 3, 0, FourCC("read"), 2, &cycle), bad);
  EXPECT_EQ(ops.DoIOOperation(foreign, 3, 4, 0, FourCC("read"), 2, &cycle, buffer, nullptr), bad);
  EXPECT_EQ(ops.EndIOOperation(foreign, 3, 0, FourCC("read"), 2, &cycle), bad);
  // The real driver's count was not touched by the foreign calls.
  EXPECT_EQ(ops.Release(driver.Ref()), 0u);
}

TEST(PlugInLibrary, ExportsOnlyTheFactory) {
  // With --defined-only, nm lists only the symbols the library itself defines in its dynamic
  // table.
  const std::string command = "nm -D --defined-only '" + BuiltLibraryPath().string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string symbols;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string entry(line);
    // This keeps the last word of each line, the symbol name with its newline. A line with no
    // space is kept whole, because npos + 1 is 0.
    symbols += entry.substr(entry.rfind(' ') + 1);
  }
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(symbols, "UlmoAudioCreate\n");
}

}  // namespace
}  // namespace ulmo_audio_test
