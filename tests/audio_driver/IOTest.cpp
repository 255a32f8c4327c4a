// The loop-back IO, the device clock, IO start and stop and the sample-rate change, driven through
// the IO simulator with synthetic sample times.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <limits>

#include "IOSimulator.h"

namespace ulmo_audio_test {
namespace {

constexpr Float64 kRingFrames = 65536;
constexpr UInt32 kPeriod = 16384;
const std::vector<float> kSilence512(1024, 0.0f);

class IOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver.Start(host);
    ASSERT_EQ(io.Start(), 0);
  }

  std::vector<float> ReadBack(Float64 inputTime, std::size_t frames, OSStatus expected = 0) {
    std::vector<float> samples(frames * 2, 123.0f);  // anything but what the plug-in should leave
    EXPECT_EQ(io.Read(inputTime, samples), expected);
    return samples;
  }

  FakeHost host;
  LoadedDriver driver;
  IOSimulator io{driver};
};

TEST_F(IOTest, WhatIsWrittenComesBackScaledByTheInputVolume) {
  struct Case {
    const char* name;
    Float64 time;  // write and read at the same sample time
  };
  const Case cases[] = {
      {"inside the ring", 1024},
      {"across the ring's end", kRingFrames - 256},
      {"a later lap of the ring", 3 * kRingFrames + 100},
      {"negative, just after a start", -256},
      {"fractional times floor", 2048.75},
  };
  for (const Case& c : cases) {
    std::vector<float> written = Ramp(512);
    ASSERT_EQ(io.Write(c.time, written), 0) << c.name;
    EXPECT_EQ(ReadBack(c.time, 512), Scaled(written, 0.5f)) << c.name;
  }
}

TEST_F(IOTest, NegativeTimesAndTheirPositiveTwinShareRingPositions) {
  std::vector<float> written = Ramp(512);
  ASSERT_EQ(io.Write(-256, written), 0);
  // -256 and 65280 are the same ring frame; the later write end covers the read.
  std::vector<float> later = Ramp(512, 5000.0f);
  ASSERT_EQ(io.Write(kRingFrames - 256 + 1024, later), 0);
  EXPECT_EQ(ReadBack(kRingFrames - 256, 512), Scaled(written, 0.5f));
}

TEST_F(IOTest, InputVolumeAndMuteShapeWhatComesBack) {
  std::vector<float> written = Ramp(512);
  ASSERT_EQ(io.Write(0, written), 0);

  ASSERT_EQ(driver.Write<Float32>(5, FourCC("lcsv"), 1.0f), 0);
  EXPECT_EQ(ReadBack(0, 512), written);

  // The output side's controls do not change the sound.
  ASSERT_EQ(driver.Write<Float32>(9, FourCC("lcsv"), 0.0f), 0);
  ASSERT_EQ(driver.Write<UInt32>(10, FourCC("bcvl"), 1), 0);
  EXPECT_EQ(ReadBack(0, 512), written);

  ASSERT_EQ(driver.Write<UInt32>(6, FourCC("bcvl"), 1), 0);
  EXPECT_EQ(ReadBack(0, 512), kSilence512);
  std::vector<float> again = Ramp(512);
  ASSERT_EQ(io.Write(512, again), 0);
  EXPECT_EQ(ReadBack(512, 512), kSilence512) << "muted input stays silent whatever is written";
}

TEST_F(IOTest, ControlChangesDuringIOReachWholeCycles) {
  std::vector<float> written = Ramp(512);
  ASSERT_EQ(io.Write(0, written), 0);
  std::atomic<bool> done{false};
  std::thread controls([&] {
    for (int i = 0; i < 500; ++i) {
      driver.Write<Float32>(5, FourCC("lcsv"), i % 2 == 0 ? 0.25f : 0.75f);
      driver.Write<UInt32>(6, FourCC("bcvl"), i % 3 == 0 ? 1 : 0);
    }
    done = true;
  });
  const std::vector<float> quarter = Scaled(written, 0.25f);
  const std::vector<float> threeQuarters = Scaled(written, 0.75f);
  const std::vector<float> half = Scaled(written, 0.5f);
  while (!done) {
    std::vector<float> read(1024);
    ASSERT_EQ(io.Read(0, read), 0);
    // A cycle takes one volume and one mute state for all its samples.
    ASSERT_TRUE(read == quarter || read == threeQuarters || read == half || read == kSilence512);
    if (read == kSilence512) {
      // A muted read clears the ring as every silent read does: put the block back.
      ASSERT_EQ(io.Write(0, written), 0);
    }
  }
  controls.join();
}

TEST_F(IOTest, UncoveredReadsAreSilentAndClearTheRingOnce) {
  EXPECT_EQ(ReadBack(0, 512), kSilence512) << "nothing written yet";

  std::vector<float> written = Ramp(512);
  ASSERT_EQ(io.Write(0, written), 0);
  // Reading past the write end is silence, and drops what the ring held...
  EXPECT_EQ(ReadBack(1, 512), kSilence512);
  // ...so the frames that were covered are gone too.
  EXPECT_EQ(ReadBack(0, 512), kSilence512);

  // Output written after the clear is heard again.
  std::vector<float> next = Ramp(512, 7.0f);
  ASSERT_EQ(io.Write(1024, next), 0);
  EXPECT_EQ(ReadBack(1024, 512), Scaled(next, 0.5f));
}

TEST_F(IOTest, LateWriteIsRefusedAndLeavesTheRingAlone) {
  std::vector<float> onTime = Ramp(512);
  ASSERT_EQ(io.Write(0, onTime), 0);
  std::vector<float> late = Ramp(512, 900.0f);
  EXPECT_EQ(io.Write(0, 512.5, late), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(io.Write(0, 512, late), 0) << "a current time at the write's end is still on time";
  onTime = Ramp(512);
  ASSERT_EQ(io.Write(512, onTime), 0);
  EXPECT_EQ(io.Write(512, 2000, late), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(ReadBack(512, 512), Scaled(onTime, 0.5f));
}

TEST_F(IOTest, RefusesFrameCountsAndTimesTheRingCannotHold) {
  std::vector<float> written = Ramp(512);
  ASSERT_EQ(io.Write(0, written), 0);

  std::vector<float> tooMany = Ramp(65537);
  EXPECT_EQ(io.Write(0, tooMany), kAudioHardwareIllegalOperationError);
  std::vector<float> readTooMany(65537 * 2, 1.0f);
  EXPECT_EQ(io.Read(0, readTooMany), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(readTooMany, std::vector<float>(65537 * 2, 0.0f));

  std::vector<float> nan = Ramp(512);
  EXPECT_EQ(io.Write(std::numeric_limits<Float64>::quiet_NaN(), nan), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(ReadBack(-std::numeric_limits<Float64>::infinity(), 512, kAudioHardwareIllegalOperationError),
            kSilence512);
  EXPECT_EQ(ReadBack(0, 512), Scaled(written, 0.5f)) << "the refused calls left the ring alone";

  std::vector<float> whole = Ramp(65536);
  ASSERT_EQ(io.Write(65536, whole), 0) << "exactly the ring's length fits";
  EXPECT_EQ(ReadBack(65536, 65536), Scaled(whole, 0.5f));
}

TEST_F(IOTest, OtherOperationsAndStreamsAndMissingPointers) {
  EXPECT_EQ(io.WillDo(kAudioServerPlugInIOOperationReadInput), std::make_pair(true, true));
  EXPECT_EQ(io.WillDo(kAudioServerPlugInIOOperationWriteMix), std::make_pair(true, true));
  EXPECT_EQ(io.WillDo(FourCC("mixo")), std::make_pair(false, true));

  AudioServerPlugInIOCycleInfo cycle{};
  std::vector<float> samples = Ramp(4);
  const std::vector<float> untouched = samples;
  EXPECT_EQ(io.Do(4, FourCC("mixo"), 4, cycle, samples.data()), 0);
  EXPECT_EQ(samples, untouched);
  for (AudioObjectID stream : {3u, 5u, 7u}) {
    EXPECT_EQ(io.Do(stream, kAudioServerPlugInIOOperationReadInput, 4, cycle, samples.data()),
              kAudioHardwareBadObjectError);
  }
  // The stream is not matched to the operation.
  EXPECT_EQ(io.Do(4, kAudioServerPlugInIOOperationWriteMix, 4, cycle, samples.data()), 0);
  auto& ops = driver.Ops();
  EXPECT_EQ(ops.DoIOOperation(driver.Ref(), 3, 4, 1, kAudioServerPlugInIOOperationReadInput, 4, nullptr,
                              samples.data(), nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(ops.DoIOOperation(driver.Ref(), 3, 4, 1, kAudioServerPlugInIOOperationReadInput, 4, &cycle, nullptr,
                              nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(ops.DoIOOperation(driver.Ref(), 4, 4, 1, kAudioServerPlugInIOOperationReadInput, 4, &cycle,
                              samples.data(), nullptr),
            kAudioHardwareBadObjectError);
}

TEST_F(IOTest, ZeroTimestampAdvancesOnePeriodPerCall) {
  const UInt64 anchor = HostTime();
  const Float64 ticksPerPeriod = 1e9 / 48000.0 * kPeriod;

  ZeroStamp stamp = io.ZeroTimeStamp();
  EXPECT_EQ(stamp.status, 0);
  EXPECT_EQ(stamp.sampleTime, 0.0);
  EXPECT_EQ(stamp.hostTime, anchor);
  EXPECT_EQ(stamp.seed, 1u);

  AdvanceHostTime(static_cast<UInt64>(2.5 * ticksPerPeriod));
  const Float64 expected[] = {1.0, 2.0, 2.0};  // periods, one per call, none past the present
  for (Float64 periods : expected) {
    stamp = io.ZeroTimeStamp();
    EXPECT_EQ(stamp.sampleTime, periods * kPeriod);
    EXPECT_EQ(stamp.hostTime, static_cast<UInt64>(static_cast<Float64>(anchor) + periods * ticksPerPeriod));
  }

  // Another client's start does not move the clock.
  ASSERT_EQ(io.Start(), 0);
  EXPECT_EQ(io.ZeroTimeStamp().sampleTime, 2.0 * kPeriod);
}

TEST_F(IOTest, StartAndStopCountClientsAndReanchorTheClock) {
  EXPECT_EQ(driver.Read<UInt32>(3, FourCC("goin")), 1u);
  ASSERT_EQ(io.Start(), 0);
  ASSERT_EQ(io.Stop(), 0);
  EXPECT_EQ(driver.Read<UInt32>(3, FourCC("goin")), 1u) << "one client is still running";
  ASSERT_EQ(io.Stop(), 0);
  EXPECT_EQ(driver.Read<UInt32>(3, FourCC("goin")), 0u);
  EXPECT_EQ(io.Stop(), kAudioHardwareIllegalOperationError);

  // Outside a started cycle a write has nowhere to go and a read is silent.
  std::vector<float> written = Ramp(512);
  EXPECT_EQ(io.Write(0, written), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(ReadBack(0, 512), kSilence512);

  AdvanceHostTime(5'000'000'000ull);
  const UInt64 restart = HostTime();
  ASSERT_EQ(io.Start(), 0);
  const ZeroStamp stamp = io.ZeroTimeStamp();
  EXPECT_EQ(stamp.sampleTime, 0.0);
  EXPECT_EQ(stamp.hostTime, restart);

  for (AudioObjectID device : {2u, 4u}) {
    EXPECT_EQ(driver.Ops().StartIO(driver.Ref(), device, 1), kAudioHardwareBadObjectError);
    EXPECT_EQ(driver.Ops().StopIO(driver.Ref(), device, 1), kAudioHardwareBadObjectError);
  }
}

TEST_F(IOTest, RingIsZeroedAtEachFirstStart) {
  std::vector<float> written = Ramp(512);
  ASSERT_EQ(io.Write(0, written), 0);
  ASSERT_EQ(io.Stop(), 0);
  ASSERT_EQ(io.Start(), 0);
  // The write end survives the stop, so the read is covered, but the ring was cleared.
  EXPECT_EQ(ReadBack(0, 512), kSilence512);
}

// A client restarts the device while the host's IO thread asks for zero timestamps and moves
// samples. Every timestamp is one the clock could have given: never ahead of the host's present, and
// a whole number of periods from the anchor. (Run under ThreadSanitizer too: the restart's reset of
// the ring and the clock must be ordered against the IO calls.)
TEST_F(IOTest, RestartDuringIOKeepsTheZeroTimestampInThePast) {
  const Float64 ticksPerPeriod = 1e9 / 48000.0 * kPeriod;
  std::atomic<bool> done{false};
  std::atomic<int> futureStamps{0};
  std::atomic<int> cycles{0};
  std::thread ioThread([&] {
    std::vector<float> block = Ramp(512);
    std::vector<float> read(1024);
    Float64 time = 0;
    while (!done) {
      AdvanceHostTime(static_cast<UInt64>(ticksPerPeriod) + 1);
      ZeroStamp stamp = io.ZeroTimeStamp();
      if (stamp.hostTime > HostTime()) ++futureStamps;
      io.Write(time, block);
      io.Read(time, read);
      time += 512;
      ++cycles;
    }
  });
  for (int restart = 0; restart < 2000; ++restart) {
    ASSERT_EQ(io.Stop(), 0);
    ASSERT_EQ(io.Start(), 0);
    // Let the counter climb between restarts, as it does over a long session.
    for (int wait = cycles + 3; cycles < wait && restart % 4 == 0;) std::this_thread::yield();
  }
  done = true;
  ioThread.join();
  EXPECT_EQ(futureStamps, 0);
  // After the last restart the clock starts over from its anchor.
  ZeroStamp stamp = io.ZeroTimeStamp();
  EXPECT_LE(stamp.hostTime, HostTime());
}

TEST_F(IOTest, ConfigurationChangeSetsTheRateAndTheClock) {
  auto& ops = driver.Ops();
  EXPECT_EQ(ops.PerformDeviceConfigurationChange(driver.Ref(), 3, 32000, nullptr), kAudioHardwareBadObjectError);
  EXPECT_EQ(driver.Read<Float64>(3, FourCC("nsrt")), 48000.0);
  EXPECT_EQ(ops.AbortDeviceConfigurationChange(driver.Ref(), 3, 44100, nullptr), 0);
  EXPECT_EQ(driver.Read<Float64>(3, FourCC("nsrt")), 48000.0);

  ASSERT_EQ(ops.PerformDeviceConfigurationChange(driver.Ref(), 3, 44100, nullptr), 0);
  EXPECT_EQ(driver.Read<Float64>(3, FourCC("nsrt")), 44100.0);
  EXPECT_EQ(driver.Read<AudioStreamBasicDescription>(4, FourCC("sfmt")).mSampleRate, 44100.0);

  // The host stops IO around a change; the next start runs the clock at the new rate.
  ASSERT_EQ(io.Stop(), 0);
  ASSERT_EQ(io.Start(), 0);
  const UInt64 anchor = HostTime();
  const Float64 ticksPerPeriod = 1e9 / 44100.0 * kPeriod;
  AdvanceHostTime(static_cast<UInt64>(ticksPerPeriod) + 1);
  EXPECT_EQ(io.ZeroTimeStamp().hostTime, static_cast<UInt64>(static_cast<Float64>(anchor) + ticksPerPeriod));
  EXPECT_EQ(ops.PerformDeviceConfigurationChange(driver.Ref(), 2, 48000, nullptr), kAudioHardwareBadObjectError);
}

}  // namespace
}  // namespace ulmo_audio_test
