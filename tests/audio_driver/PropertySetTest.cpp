// Sets of the settable properties and what each one announces, stores or asks of the host.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "DriverHost.h"

namespace ulmo_audio_test {
namespace {

// Drives property sets through the loaded driver and checks, through the fake host, what the
// plug-in announces, stores and asks the host to change. SetUp starts the driver against a fresh
// FakeHost for each test. Announcements that arrive before the set returns are compared directly;
// delayed ones go through WaitForAnnouncements, which sorts both lists so the order of arrival
// between objects does not matter. AnswerInTime bounds calls made from inside host callbacks, so a
// plug-in that holds its lock across a notification shows up as a missing answer instead of a hung
// test. kSecond is one second of the fake host clock, used with AdvanceHostTime.
constexpr std::uint64_t kSecond = 1'000'000'000ull;

// Builds an expected announcement for one object, with its selector codes in the order given and
// the last field left at zero.
Announcement Announced(AudioObjectID object, std::vector<const char*> selectors) {
  Announcement announcement{object, {}, 0};
  for (const char* selector : selectors) {
    announcement.selectors.push_back(Code(selector));
  }
  return announcement;
}

// Runs the call on a thread of its own for a bounded time: a call that waits for a lock the plug-in
// holds across a notification shows as no answer instead of a hang.
template <class Call>
std::optional<OSStatus> AnswerInTime(Call call) {
  // The promise is shared with the detached thread, which can still set it after this function has
  // given up and returned.
  auto answer = std::make_shared<std::promise<OSStatus>>();
  std::future<OSStatus> answered = answer->get_future();
  // The call is captured by value and the thread is detached, so a call that never returns leaves
  // only a stray thread behind, not a blocked test.
  std::thread([answer, call] { answer->set_value(call()); }).detach();
  // One second without an answer yields nullopt, while the call may still finish later on its own
  // thread.
  if (answered.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return std::nullopt;
  return answered.get();
}

// Each test gets its own host and driver; the driver is declared after the host, so it is
// destroyed first.
class PropertySetTest : public ::testing::Test {
 protected:
  void SetUp() override { driver.Start(host); }

  // Waits for the announcements to be exactly these, in any order of arrival between objects.
  bool WaitForAnnouncements(std::vector<Announcement> expected) {
    // Takes the list by value and orders it by object, then by selector list; no other field of an
    // announcement takes part in the ordering.
    auto sorted = [](std::vector<Announcement> list) {
      std::sort(list.begin(), list.end(), [](const Announcement& a, const Announcement& b) {
        return std::tie(a.object, a.selectors) < std::tie(b.object, b.selectors);
      });
      return list;
    };
    expected = sorted(expected);
    // Polls the host's announcements until they match exactly, and returns false if they never do
    // within WaitFor's limit.
    return host.WaitFor([&](const FakeHost& h) { return sorted(h.Announcements()) == expected; });
  }

  FakeHost host;
  LoadedDriver driver;
};

TEST_F(PropertySetTest, BoxNameIsKeptRetainedAndAnnounced) {
  CFStringRef first = MakeString("Studio");
  // The set is handed the string itself, and it must announce before returning, because the next
  // line checks without waiting.
  ASSERT_EQ(driver.Write(2, FourCC("lnam"), first), 0);
  EXPECT_EQ(host.Announcements(), std::vector{Announced(2, {"lnam"})});
  // A count of two means the caller's reference plus one taken by the plug-in.
  EXPECT_EQ(CFGetRetainCount(first), 2);

  CFStringRef handedOut = driver.Read<CFStringRef>(2, FourCC("lnam"));
  EXPECT_EQ(handedOut, first);
  // Each read hands out a further reference, which the caller must release.
  EXPECT_EQ(CFGetRetainCount(first), 3) << "handed out retained";

  // Renaming releases the plug-in's reference; the caller's copy stays valid.
  CFStringRef second = MakeString("Stage");
  ASSERT_EQ(driver.Write(2, FourCC("lnam"), second), 0);
  // The rename drops only the plug-in's reference to the old string, so the count falls from three
  // to two and the copy handed out still reads "Studio".
  EXPECT_EQ(CFGetRetainCount(first), 2);
  EXPECT_EQ(Text(handedOut), "Studio");
  CFRelease(handedOut);
  CFRelease(first);
  // The new name now lives on the plug-in's reference alone, so the read below still finds it.
  CFRelease(second);  // the plug-in's reference keeps it
  CFStringRef current = driver.Read<CFStringRef>(2, FourCC("lnam"));
  EXPECT_EQ(Text(current), "Stage");
  CFRelease(current);
}

TEST_F(PropertySetTest, BoxNameHandedOutSurvivesAConcurrentRename) {
  std::atomic<bool> done{false};
  std::thread renamer([&] {
    for (int i = 0; i < 2000; ++i) {
      // The plug-in holds the only reference once the set returns.
      CFStringRef name = MakeString(("Box " + std::to_string(i)).c_str());
      driver.Write(2, FourCC("lnam"), name);
      // Releasing right after the set leaves the plug-in's reference as the only one, so a read
      // racing the next rename must take its own reference before the old string is released.
      CFRelease(name);
    }
    done = true;
  });
  std::size_t reads = 0;
  // Runs at least one read even if the renamer finishes first; a read may see the default name if
  // it comes before the first rename.
  while (!done || reads == 0) {
    CFStringRef name = driver.Read<CFStringRef>(2, FourCC("lnam"));
    const std::string text = Text(name);
    EXPECT_TRUE(text.rfind("Box ", 0) == 0 || text == "Null Box") << text;
    CFRelease(name);
    ++reads;
  }
  renamer.join();
  EXPECT_GT(reads, 0u);
}

TEST_F(PropertySetTest, BoxNameRefusesWhatIsNotOneString) {
  const SInt32 one = 1;
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
  CFStringRef name = MakeString("Studio");
  CFTypeRef null = nullptr;
  // Four bytes is too short for a string reference, so this is a size error, while the three
  // refusals below have the right size but no usable string.
  EXPECT_EQ(driver.Set(2, FourCC("lnam"), &name, 4), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(driver.Set(2, FourCC("lnam"), nullptr, 8), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(driver.Set(2, FourCC("lnam"), &null, 8), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(driver.Set(2, FourCC("lnam"), &number, 8), kAudioHardwareIllegalOperationError);
  // No refused set may announce anything or change the default name.
  EXPECT_TRUE(host.Announcements().empty());
  CFStringRef current = driver.Read<CFStringRef>(2, FourCC("lnam"));
  EXPECT_EQ(Text(current), "Null Box");
  CFRelease(current);
  CFRelease(number);
  CFRelease(name);
}

TEST_F(PropertySetTest, IdentifyIsAnnouncedTwoSecondsLater) {
  // The identify set logs a line to standard error, which is captured here and searched for below.
  testing::internal::CaptureStderr();
  EXPECT_EQ(driver.Write<UInt32>(2, FourCC("iden"), 2), kAudioHardwareNoError);
  // The time is taken after the set, so the bound below checks the announcement time against a
  // point no earlier than the set.
  const std::uint64_t setAt = HostTime();
  // A two-byte value is refused by size and must not schedule a second announcement.
  EXPECT_EQ(driver.Set(2, FourCC("iden"), "ab", 2), kAudioHardwareBadPropertySizeError);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("The identify property has been set on the Box implemented by the UlmoAudio driver."),
            std::string::npos);

  AdvanceHostTime(2 * kSecond - 1);
  // One tick before two seconds, the announcement must not arrive within 50 ms; one more tick must
  // release it.
  EXPECT_FALSE(host.WaitFor([](const FakeHost& h) { return !h.Announcements().empty(); },
                            std::chrono::milliseconds(50)));
  AdvanceHostTime(1);
  ASSERT_TRUE(WaitForAnnouncements({Announced(2, {"iden"})}));
  EXPECT_GE(host.Announcements()[0].hostTime, setAt + 2 * kSecond);
  EXPECT_EQ(driver.Read<UInt32>(2, FourCC("iden")), 0u) << "the value is not kept";
}

TEST_F(PropertySetTest, AcquiringTheBoxStoresAndAnnouncesOnlyChanges) {
  // The box starts acquired, and any nonzero value counts as acquired, so writing 5 changes
  // nothing and stores nothing.
  ASSERT_EQ(driver.Write<UInt32>(2, FourCC("bxon"), 5), 0);
  EXPECT_EQ(host.Stored("box acquired"), nullptr) << "already acquired: nothing to store";

  ASSERT_EQ(driver.Write<UInt32>(2, FourCC("bxon"), 0), 0);
  // Releasing the box stores a CFBoolean false under "box acquired" and announces the box's own
  // two selectors and the plug-in's device list.
  ASSERT_EQ(CFGetTypeID(host.Stored("box acquired")), CFBooleanGetTypeID());
  EXPECT_FALSE(CFBooleanGetValue(static_cast<CFBooleanRef>(host.Stored("box acquired"))));
  ASSERT_TRUE(WaitForAnnouncements({Announced(2, {"bxon", "bdv#"}), Announced(1, {"dev#"})}));

  host.ClearRecords();
  // Writing 0 again is no change; only the write of 1 may announce, so exactly one pair of
  // announcements is expected after the records are cleared.
  ASSERT_EQ(driver.Write<UInt32>(2, FourCC("bxon"), 0), 0);
  ASSERT_EQ(driver.Write<UInt32>(2, FourCC("bxon"), 1), 0);
  EXPECT_TRUE(CFBooleanGetValue(static_cast<CFBooleanRef>(host.Stored("box acquired"))));
  ASSERT_TRUE(WaitForAnnouncements({Announced(2, {"bxon", "bdv#"}), Announced(1, {"dev#"})}));

  EXPECT_EQ(driver.Set(2, FourCC("bxon"), "ab", 2), kAudioHardwareBadPropertySizeError);
}

TEST_F(PropertySetTest, NominalRateAnnouncesAndAsksTheHost) {
  ASSERT_EQ(driver.Write(3, FourCC("nsrt"), 44100.0), 0);
  // The announcement comes before the set returns, while the configuration request reaches the
  // host later.
  EXPECT_EQ(host.Announcements(), std::vector{Announced(3, {"nsrt"})}) << "announced at once";
  ASSERT_TRUE(host.WaitFor([](const FakeHost& h) { return !h.ConfigurationRequests().empty(); }));
  const ConfigurationRequest request = host.ConfigurationRequests()[0];
  EXPECT_EQ(request.device, 3u);
  // The request carries the new rate as its change action, so 44100.0 arrives as 44100.
  EXPECT_EQ(request.changeAction, 44100u);
  // The stored rate stays 48000 until the host performs the change.
  EXPECT_EQ(driver.Read<Float64>(3, FourCC("nsrt")), 48000.0) << "the rate waits for the host";

  host.ClearRecords();
  struct Case {
    Float64 rate;
    UInt32 size;
    OSStatus status;
  };
  const Case refused[] = {
      {48000.0, 8, 0},  // unchanged: nothing to do
      {32000.0, 8, kAudioHardwareIllegalOperationError},
      {std::numeric_limits<Float64>::quiet_NaN(), 8, kAudioHardwareIllegalOperationError},
      {44100.0, 4, kAudioHardwareBadPropertySizeError},
  };
  // Each refused case must leave no announcement and no configuration request, which the 50 ms
  // wait below checks for all of them together.
  for (const Case& c : refused) EXPECT_EQ(driver.Set(3, FourCC("nsrt"), &c.rate, c.size), c.status) << c.rate;
  EXPECT_FALSE(host.WaitFor([](const FakeHost& h) { return !h.ConfigurationRequests().empty() || !h.Announcements().empty(); },
                            std::chrono::milliseconds(50)));
}

TEST_F(PropertySetTest, StreamFormatAcceptsOnlyItsOwnShape) {
  const AudioStreamBasicDescription supported{
      48000.0, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 8, 1, 8, 2, 32, 0};
  struct Case {
    const char* name;
    void (*change)(AudioStreamBasicDescription&);
    OSStatus status;
  };
  const Case cases[] = {
      {"the current format", [](AudioStreamBasicDescription&) {}, 0},
      {"one channel", [](AudioStreamBasicDescription& f) { f.mChannelsPerFrame = 1; }, kAudioDeviceUnsupportedFormatError},
      {"integer samples", [](AudioStreamBasicDescription& f) { f.mFormatFlags = kAudioFormatFlagIsPacked; },
       kAudioDeviceUnsupportedFormatError},
      {"16 bits", [](AudioStreamBasicDescription& f) { f.mBitsPerChannel = 16; }, kAudioDeviceUnsupportedFormatError},
      {"another format", [](AudioStreamBasicDescription& f) { f.mFormatID = FourCC("aac "); },
       kAudioDeviceUnsupportedFormatError},
      {"32 kHz", [](AudioStreamBasicDescription& f) { f.mSampleRate = 32000.0; }, kAudioHardwareIllegalOperationError},
  };
  // Both streams and both format selectors must accept and refuse the same shapes: a wrong shape
  // gives an unsupported-format error, while an unsupported rate is refused as an illegal
  // operation.
  for (AudioObjectID stream : {4u, 8u}) {
    for (const char* selector : {"sfmt", "pft "}) {
      for (const Case& c : cases) {
        AudioStreamBasicDescription format = supported;
        c.change(format);
        EXPECT_EQ(driver.Set(stream, Code(selector), &format, sizeof format),
                  c.status)
            << stream << " " << selector << " " << c.name;
      }
    }
  }
  // Thirty-nine bytes is one short of the 40-byte description, so the set is refused by size.
  EXPECT_EQ(driver.Set(4, FourCC("sfmt"), &supported, 39), kAudioHardwareBadPropertySizeError);
  // Setting the current format is accepted yet asks nothing of the host, as this wait shows.
  EXPECT_FALSE(host.WaitFor([](const FakeHost& h) { return !h.ConfigurationRequests().empty(); },
                            std::chrono::milliseconds(50)));

  AudioStreamBasicDescription cd = supported;
  cd.mSampleRate = 44100.0;
  // A supported rate on a stream format is not applied at once but passed to the host as a
  // configuration change.
  ASSERT_EQ(driver.Set(8, FourCC("pft "), &cd, sizeof cd), 0);
  ASSERT_TRUE(host.WaitFor([](const FakeHost& h) { return h.ConfigurationRequests().size() == 1; }));
  EXPECT_EQ(host.ConfigurationRequests()[0].changeAction, 44100u);
  EXPECT_TRUE(host.Announcements().empty()) << "a format set announces nothing";
}

TEST_F(PropertySetTest, StreamActiveFlagsAreReportedOnly) {
  // The second write of 0 is no change, so only one announcement is expected, and stream 4 keeps
  // its own flag of 1.
  ASSERT_EQ(driver.Write<UInt32>(8, FourCC("sact"), 0), 0);
  ASSERT_EQ(driver.Write<UInt32>(8, FourCC("sact"), 0), 0);
  EXPECT_EQ(host.Announcements(), std::vector{Announced(8, {"sact"})});
  EXPECT_EQ(driver.Read<UInt32>(8, FourCC("sact")), 0u);
  EXPECT_EQ(driver.Read<UInt32>(4, FourCC("sact")), 1u);
  EXPECT_EQ(driver.Set(4, FourCC("sact"), "a", 1), kAudioHardwareBadPropertySizeError);
}

// Scalars clamp to 0 through 1 and decibels to -96 through 0, with decibels equal to the scalar
// squared times 96, minus 96: for -72 dB the square is 24/96 = 0.25, so the scalar is 0.5.
TEST_F(PropertySetTest, VolumeIsClampedStoredAndAnnouncedOnChange) {
  struct Case {
    const char* selector;
    Float32 value;
    Float32 scalar;    // stored afterwards
    bool announced;
  };
  const Case cases[] = {
      {"lcsv", 1.5f, 1.0f, true},
      {"lcsv", 1.0f, 1.0f, false},  // equal: nothing
      {"lcdv", -120.0f, 0.0f, true},
      {"lcdv", -72.0f, 0.5f, true},
      {"lcsv", -3.0f, 0.0f, true},
      {"lcdv", 6.0f, 1.0f, true},
  };
  for (AudioObjectID volume : {5u, 9u}) {
    // The cases run in order on one control, so the "equal" case relies on the case before it
    // having left 1.0.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(volume) + " " + c.selector + " " + std::to_string(c.value));
      host.ClearRecords();
      ASSERT_EQ(driver.Write(volume, Code(c.selector), c.value), 0);
      EXPECT_FLOAT_EQ(driver.Read<Float32>(volume, FourCC("lcsv")), c.scalar);
      EXPECT_FLOAT_EQ(driver.Read<Float32>(volume, FourCC("lcdv")), c.scalar * c.scalar * 96.0f - 96.0f);
      const std::vector<Announcement> expected =
          c.announced ? std::vector{Announced(volume, {"lcsv", "lcdv"})} : std::vector<Announcement>{};
      // Every change announces both the scalar and the decibel selector, whichever one was set.
      EXPECT_EQ(host.Announcements(), expected);
    }
  }
  EXPECT_EQ(driver.Write(5, FourCC("lcsv"), std::numeric_limits<Float32>::quiet_NaN()),
            kAudioHardwareIllegalOperationError);
  // The value here is a Float64 of eight bytes, so the size check refuses it before the value is
  // looked at.
  EXPECT_EQ(driver.Write(5, FourCC("lcsv"), 0.5), kAudioHardwareBadPropertySizeError) << "a Float64 is not a Float32";
}

TEST_F(PropertySetTest, VolumeConversionsAnswerInPlace) {
  struct Case {
    const char* selector;
    Float32 in;
    Float32 out;
  };
  const Case cases[] = {
      {"lcsd", 0.5f, -72.0f}, {"lcsd", 2.0f, 0.0f},   {"lcsd", -1.0f, -96.0f},
      {"lcds", -120.0f, 0.0f}, {"lcds", 0.0f, 1.0f}, {"lcds", -72.0f, 0.5f},
  };
  for (const Case& c : cases) {
    // The buffer carries the input in and the converted answer out, using the same four bytes.
    Float32 value = c.in;
    UInt32 written = 0;
    // 'lcsd' maps a scalar to decibels (0.5 gives 0.25 times 96, minus 96 = -72, and out-of-range
    // scalars are clamped first); 'lcds' maps decibels back to a scalar.
    ASSERT_EQ(driver.Get(9, Code(c.selector), &value, 4, &written), 0);
    EXPECT_FLOAT_EQ(value, c.out) << c.selector << " " << c.in;
    EXPECT_EQ(written, 4u);
  }
  Float32 value = 0.5f;
  UInt32 written = 0;
  EXPECT_EQ(driver.Get(9, FourCC("lcsd"), &value, 3, &written), kAudioHardwareBadPropertySizeError);
  // A conversion reads the control's curve but must not store its input; the scalar stays at its
  // default of 0.5.
  EXPECT_EQ(driver.Read<Float32>(9, FourCC("lcsv")), 0.5f) << "converting changes nothing";
}

TEST_F(PropertySetTest, MuteIsStoredAndAnnouncedOnChange) {
  // Any nonzero value counts as muted, so writing 1 after 7 is no change and only one announcement
  // is made.
  ASSERT_EQ(driver.Write<UInt32>(6, FourCC("bcvl"), 7), 0);
  ASSERT_EQ(driver.Write<UInt32>(6, FourCC("bcvl"), 1), 0);
  EXPECT_EQ(driver.Read<UInt32>(6, FourCC("bcvl")), 1u);
  // The output mute, object 10, is a separate control and stays off.
  EXPECT_EQ(driver.Read<UInt32>(10, FourCC("bcvl")), 0u);
  EXPECT_EQ(host.Announcements(), std::vector{Announced(6, {"bcvl"})});
  EXPECT_EQ(driver.Set(10, FourCC("bcvl"), "ab", 2), kAudioHardwareBadPropertySizeError);
}

// A real host reads a changed property back from inside its notification, and may perform a
// configuration change from inside the request for it: the plug-in must make neither call while it
// holds its state lock, and the value read must already be the new one.
TEST_F(PropertySetTest, HostReadsBackInsideEveryNotificationAndPerformsTheRequestedChange) {
  struct Seen {
    // nullopt when the read gave no answer within a second.
    std::optional<OSStatus> status;
    std::vector<UInt8> bytes;
  };
  std::mutex seenMutex;
  std::map<std::pair<AudioObjectID, AudioObjectPropertySelector>, Seen> seen;
  std::optional<OSStatus> performed;
  std::string nameSeen;
  // The first callback runs for each announced selector and reads it back; the second runs for
  // each configuration request and performs it at once.
  host.React(
      [&](AudioObjectID object, AudioObjectPropertySelector selector) {
        // Shared with the reading thread so that a late answer after a timeout still writes into
        // live memory.
        auto bytes = std::make_shared<std::vector<UInt8>>(64);
        const std::optional<OSStatus> status = AnswerInTime([this, object, selector, bytes] {
          UInt32 size = 0;
          const OSStatus read = driver.Get(object, selector, bytes->data(), 64, &size);
          // Keeps only the bytes the read reports as written, or none when the read failed.
          bytes->resize(read == 0 ? size : 0);
          return read;
        });
        std::lock_guard lock(seenMutex);
        // A name read hands out a retained string whose pointer sits in the bytes; its text is
        // taken and the reference released.
        if (status == 0 && object == 2 && selector == FourCC("lnam")) {
          CFStringRef name = nullptr;
          std::memcpy(&name, bytes->data(), sizeof name);
          nameSeen = Text(name);
          CFRelease(name);
        }
        // A second notification for the same object and selector replaces the first record.
        seen[{object, selector}] = {status, status.has_value() ? *bytes : std::vector<UInt8>{}};
      },
      [&](AudioObjectID device, UInt64 action) {
        const std::optional<OSStatus> status = AnswerInTime([this, device, action] {
          return driver.Ops().PerformDeviceConfigurationChange(driver.Ref(), device, action, nullptr);
        });
        std::lock_guard lock(seenMutex);
        performed = status;
      });

  CFStringRef name = MakeString("Renamed");
  ASSERT_EQ(driver.Write(2, FourCC("lnam"), name), 0);
  CFRelease(name);
  // The identify announcement is delayed by two seconds of host time, so the clock is advanced to
  // let it fire during the wait below.
  ASSERT_EQ(driver.Write<UInt32>(2, FourCC("iden"), 1), 0);
  AdvanceHostTime(2 * kSecond);
  ASSERT_EQ(driver.Write<UInt32>(2, FourCC("bxon"), 0), 0);
  ASSERT_EQ(driver.Write(3, FourCC("nsrt"), 44100.0), 0);
  ASSERT_EQ(driver.Write<UInt32>(4, FourCC("sact"), 0), 0);
  ASSERT_EQ(driver.Write<Float32>(5, FourCC("lcsv"), 0.25f), 0);
  ASSERT_EQ(driver.Write<UInt32>(6, FourCC("bcvl"), 1), 0);
  // Eight announcements: one per set, except that releasing the box makes two, on the box and on
  // the plug-in; the callback still sees each of their selectors separately, giving the ten cases
  // below.
  ASSERT_TRUE(host.WaitFor(
      [](const FakeHost& h) { return h.Announcements().size() == 8 && h.ConfigurationRequests().size() == 1; },
      std::chrono::seconds(20)));

  auto bytesOf = [](auto value) {
    std::vector<UInt8> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
  };
  struct Case {
    AudioObjectID object;
    const char* selector;
    std::optional<std::vector<UInt8>> value;  // none: not compared
  };
  const Case cases[] = {
      {2, "lnam", std::nullopt},
      {2, "iden", bytesOf(UInt32{0})},
      {2, "bxon", bytesOf(UInt32{0})},
      {2, "bdv#", std::vector<UInt8>{}},
      {1, "dev#", std::vector<UInt8>{}},
      {3, "nsrt", std::nullopt},  // the host's change may or may not have come first
      {4, "sact", bytesOf(UInt32{0})},
      {5, "lcsv", bytesOf(0.25f)},
      {5, "lcdv", bytesOf(0.25f * 0.25f * 96.0f - 96.0f)},
      {6, "bcvl", bytesOf(UInt32{1})},
  };
  std::lock_guard lock(seenMutex);
  EXPECT_EQ(seen.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.object) + " " + c.selector);
    const auto it = seen.find({c.object, Code(c.selector)});
    ASSERT_NE(it, seen.end());
    // A missing status means the read back never answered, which is how a lock held across the
    // notification shows.
    EXPECT_EQ(it->second.status, std::optional<OSStatus>(0)) << "no answer means the plug-in held its lock";
    if (c.value) {
      EXPECT_EQ(it->second.bytes, *c.value);
    }
  }
  EXPECT_EQ(nameSeen, "Renamed");
  EXPECT_EQ(performed, std::optional<OSStatus>(0));
  // The host's perform inside the request must have applied the new rate.
  EXPECT_EQ(driver.Read<Float64>(3, FourCC("nsrt")), 44100.0);
}

}  // namespace
}  // namespace ulmo_audio_test
