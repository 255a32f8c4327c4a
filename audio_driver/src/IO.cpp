// IO start and stop, the device clock, the loop-back IO and the sample-rate change.

#include <cmath>
#include <cstring>
#include <limits>

#include "Notify.h"
#include "Operations.h"
#include "Platform.h"
#include "State.h"

namespace ulmo_audio {
namespace {

constexpr std::size_t kRingSamples = std::size_t{kRingFrames} * kChannelsPerFrame;

// The ring lives as long as the library: an IO call that races the last stop still finds memory
// there, where a ring freed at the stop would be gone under it.
alignas(64) float gRing[kRingSamples];

bool IsOurDevice(AudioServerPlugInDriverRef driver, AudioObjectID device) {
  return IsOurDriver(driver) && device == kObjectID_Device;
}

// The ring frame for a sample time. Times just after a start may be negative, so this floors and
// takes the positive remainder; NaN and infinities have no position.
bool RingPosition(Float64 sampleTime, std::size_t& outFrame) {
  if (!std::isfinite(sampleTime)) return false;
  Float64 frame = std::fmod(std::floor(sampleTime), static_cast<Float64>(kRingFrames));
  if (frame < 0.0) frame += kRingFrames;
  outFrame = static_cast<std::size_t>(frame);
  return true;
}

void WriteMix(std::size_t frame, const float* samples, UInt32 frames) {
  const std::size_t untilEnd = std::min<std::size_t>(frames, kRingFrames - frame);
  std::memcpy(gRing + frame * kChannelsPerFrame, samples, untilEnd * kChannelsPerFrame * sizeof(float));
  std::memcpy(gRing, samples + untilEnd * kChannelsPerFrame, (frames - untilEnd) * kChannelsPerFrame * sizeof(float));
}

void ReadInput(std::size_t frame, float* samples, UInt32 frames) {
  const std::size_t untilEnd = std::min<std::size_t>(frames, kRingFrames - frame);
  std::memcpy(samples, gRing + frame * kChannelsPerFrame, untilEnd * kChannelsPerFrame * sizeof(float));
  std::memcpy(samples + untilEnd * kChannelsPerFrame, gRing, (frames - untilEnd) * kChannelsPerFrame * sizeof(float));
}

OSStatus DoWriteMix(const AudioServerPlugInIOCycleInfo& cycle, UInt32 frames, const float* samples) {
  // Outside a started cycle there is nowhere the mix may go.
  if (!gState.ioRunning.load(std::memory_order_acquire)) return kAudioHardwareIllegalOperationError;
  const Float64 outputTime = cycle.mOutputTime.mSampleTime;
  if (cycle.mCurrentTime.mSampleTime > outputTime + frames) return kAudioHardwareUnspecifiedError;
  std::size_t frame = 0;
  if (!RingPosition(outputTime, frame)) return kAudioHardwareIllegalOperationError;
  WriteMix(frame, samples, frames);
  gState.lastWriteEnd.store(outputTime + frames, std::memory_order_relaxed);
  gState.written.store(true, std::memory_order_relaxed);
  return kAudioHardwareNoError;
}

OSStatus DoReadInput(const AudioServerPlugInIOCycleInfo& cycle, UInt32 frames, float* samples) {
  const std::size_t sampleCount = std::size_t{frames} * kChannelsPerFrame;
  if (!gState.ioRunning.load(std::memory_order_acquire)) {
    VectorClear(samples, sampleCount);
    return kAudioHardwareNoError;
  }
  const Float64 inputTime = cycle.mInputTime.mSampleTime;
  std::size_t frame = 0;
  if (!RingPosition(inputTime, frame)) {
    VectorClear(samples, sampleCount);
    return kAudioHardwareIllegalOperationError;
  }
  const bool covered = inputTime <= gState.lastWriteEnd.load(std::memory_order_relaxed) - frames;
  if (!gState.inputMute.load(std::memory_order_relaxed) && covered) {
    ReadInput(frame, samples, frames);
    VectorScale(samples, gState.inputVolume.load(std::memory_order_relaxed), samples, sampleCount);
    return kAudioHardwareNoError;
  }
  VectorClear(samples, sampleCount);
  // Clear once, so that output left from before a gap is never heard later.
  if (gState.written.exchange(false, std::memory_order_relaxed)) VectorClear(gRing, kRingSamples);
  return kAudioHardwareNoError;
}

}  // namespace

OSStatus UlmoAudio_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32) {
  if (!IsOurDevice(driver, device)) return kAudioHardwareBadObjectError;
  std::lock_guard lock(gState.stateLock);
  if (gState.ioCount == std::numeric_limits<UInt64>::max()) return kAudioHardwareIllegalOperationError;
  if (gState.ioCount++ == 0) {
    // The clock's counter and anchor and the ring change as one, under the lock every IO call
    // takes: a zero timestamp that read the new anchor with the old counter stood minutes in the
    // future, and an IO copy raced the clearing of the ring.
    std::lock_guard io(gState.ioLock);
    gState.zeroTimeStampCounter = 0;
    gState.anchorHostTime = HostClockNow();
    VectorClear(gRing, kRingSamples);
    gState.ioRunning.store(true, std::memory_order_release);
  }
  return kAudioHardwareNoError;
}

OSStatus UlmoAudio_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32) {
  if (!IsOurDevice(driver, device)) return kAudioHardwareBadObjectError;
  std::lock_guard lock(gState.stateLock);
  if (gState.ioCount == 0) return kAudioHardwareIllegalOperationError;
  if (--gState.ioCount == 0) {
    std::lock_guard io(gState.ioLock);
    gState.ioRunning.store(false, std::memory_order_release);
  }
  return kAudioHardwareNoError;
}

OSStatus UlmoAudio_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32,
                                    Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed) {
  if (!IsOurDevice(driver, device)) return kAudioHardwareBadObjectError;
  if (outSampleTime == nullptr || outHostTime == nullptr || outSeed == nullptr) {
    return kAudioHardwareIllegalOperationError;
  }
  std::lock_guard lock(gState.ioLock);
  const UInt64 now = HostClockNow();
  const Float64 ticksPerPeriod = gState.hostTicksPerFrame.load() * kZeroTimeStampPeriod;
  const auto anchor = static_cast<Float64>(gState.anchorHostTime.load());
  UInt64 period = gState.zeroTimeStampCounter.load();
  // At most one period per call, however long the host went without asking.
  if (static_cast<Float64>(now) >= anchor + ticksPerPeriod * static_cast<Float64>(period + 1)) {
    gState.zeroTimeStampCounter = ++period;
  }
  *outSampleTime = static_cast<Float64>(period) * kZeroTimeStampPeriod;
  *outHostTime = static_cast<UInt64>(anchor + static_cast<Float64>(period) * ticksPerPeriod);
  *outSeed = 1;
  return kAudioHardwareNoError;
}

OSStatus UlmoAudio_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32,
                                     UInt32 operation, Boolean* outWillDo, Boolean* outWillDoInPlace) {
  if (!IsOurDevice(driver, device)) return kAudioHardwareBadObjectError;
  if (outWillDo == nullptr || outWillDoInPlace == nullptr) return kAudioHardwareIllegalOperationError;
  *outWillDo = operation == kAudioServerPlugInIOOperationReadInput || operation == kAudioServerPlugInIOOperationWriteMix;
  *outWillDoInPlace = true;
  return kAudioHardwareNoError;
}

OSStatus UlmoAudio_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32, UInt32,
                                    UInt32, const AudioServerPlugInIOCycleInfo*) {
  return IsOurDevice(driver, device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus UlmoAudio_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32, UInt32,
                                  UInt32, const AudioServerPlugInIOCycleInfo*) {
  return IsOurDevice(driver, device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus UlmoAudio_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                                 UInt32, UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle,
                                 void* mainBuffer, void*) {
  if (!IsOurDevice(driver, device)) return kAudioHardwareBadObjectError;
  if (stream != kObjectID_Stream_Input && stream != kObjectID_Stream_Output) return kAudioHardwareBadObjectError;
  if (operation != kAudioServerPlugInIOOperationWriteMix && operation != kAudioServerPlugInIOOperationReadInput) {
    return kAudioHardwareNoError;
  }
  if (cycle == nullptr || mainBuffer == nullptr) return kAudioHardwareIllegalOperationError;
  auto* samples = static_cast<float*>(mainBuffer);
  // More frames than the ring holds would lap it within one copy.
  if (frames > kRingFrames) {
    if (operation == kAudioServerPlugInIOOperationReadInput) VectorClear(samples, std::size_t{frames} * kChannelsPerFrame);
    return kAudioHardwareIllegalOperationError;
  }
  // Uncontended but for a start or stop, which must not change the ring under the copy.
  std::lock_guard io(gState.ioLock);
  if (operation == kAudioServerPlugInIOOperationWriteMix) return DoWriteMix(*cycle, frames, samples);
  return DoReadInput(*cycle, frames, samples);
}

OSStatus UlmoAudio_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                                    UInt64 changeAction, void*) {
  if (!IsOurDevice(driver, device)) return kAudioHardwareBadObjectError;
  const auto rate = static_cast<Float64>(changeAction);
  if (!IsSupportedSampleRate(rate)) return kAudioHardwareBadObjectError;
  std::lock_guard lock(gState.stateLock);
  gState.sampleRate = rate;
  gState.hostTicksPerFrame = HostTicksPerFrameAt(rate);
  return kAudioHardwareNoError;
}

OSStatus UlmoAudio_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt64,
                                                  void*) {
  return IsOurDevice(driver, device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

}  // namespace ulmo_audio
