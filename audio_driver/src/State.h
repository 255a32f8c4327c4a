#pragma once
// The plug-in's process-wide state: one set per load of the library.

#include <atomic>
#include <mutex>

#include "Texts.h"
#include "ulmo_audio/PlugInInterface.h"

namespace ulmo_audio {

enum ObjectID : AudioObjectID {
  kObjectID_PlugIn = 1,
  kObjectID_Box = 2,
  kObjectID_Device = 3,
  kObjectID_Stream_Input = 4,
  kObjectID_Volume_Input_Master = 5,
  kObjectID_Mute_Input_Master = 6,
  kObjectID_Stream_Output = 8,
  kObjectID_Volume_Output_Master = 9,
  kObjectID_Mute_Output_Master = 10,
};

inline constexpr UInt32 kZeroTimeStampPeriod = 16384;
inline constexpr UInt32 kRingFrames = 65536;
inline constexpr UInt32 kChannelsPerFrame = 2;
inline constexpr Float64 kInitialSampleRate = 48000.0;

struct DriverState {
  // Guards every field below that is not atomic. The atomics are written under it too, so that a
  // compare-and-store stays one step, but the IO path and a few properties read them without it.
  std::mutex stateLock;
  // Taken by the zero-timestamp and IO operations, and by a first start and last stop (after the
  // state lock) to change the clock, the ring and the running flag as one.
  std::mutex ioLock;

  std::atomic<AudioServerPlugInHostRef> host{nullptr};
  UInt32 refCount = 0;
  std::atomic<bool> boxAcquired{true};
  CFStringRef boxName = texts::kNullBox;
  Float64 sampleRate = kInitialSampleRate;
  std::atomic<Float64> hostTicksPerFrame{0.0};
  bool inputActive = true;
  bool outputActive = true;
  std::atomic<Float32> inputVolume{0.5f};
  std::atomic<Float32> outputVolume{0.5f};
  std::atomic<bool> inputMute{false};
  std::atomic<bool> outputMute{false};

  UInt64 ioCount = 0;
  // Whether IO may touch the ring: set at the first start, cleared at the last stop.
  std::atomic<bool> ioRunning{false};
  std::atomic<UInt64> zeroTimeStampCounter{0};
  std::atomic<UInt64> anchorHostTime{0};
  std::atomic<Float64> lastWriteEnd{0.0};
  std::atomic<bool> written{false};
};

extern DriverState gState;

AudioServerPlugInDriverRef DriverRef();
inline bool IsOurDriver(const void* driver) { return driver == static_cast<const void*>(DriverRef()); }

Float64 HostTicksPerFrameAt(Float64 sampleRate);

}  // namespace ulmo_audio

namespace ulmo_audio {

// Runs the reader under the state lock and hands back what it read.
template <class Reader>
auto UnderStateLock(Reader reader) {
  std::lock_guard lock(gState.stateLock);
  return reader();
}

}  // namespace ulmo_audio
