#pragma once
// Drives the plug-in's IO the way an audio host's IO thread does, with sample times chosen by the
// test: start, zero timestamps, will-do, then begin / do / end per operation, and stop.

#include <vector>

#include "DriverHost.h"

namespace ulmo_audio_test {

struct ZeroStamp {
  OSStatus status;
  Float64 sampleTime;
  UInt64 hostTime;
  UInt64 seed;
};

class IOSimulator {
 public:
  explicit IOSimulator(const LoadedDriver& driver) : m_driver(driver) {}

  OSStatus Start() const;
  OSStatus Stop() const;
  ZeroStamp ZeroTimeStamp() const;
  // Whether the plug-in will do the operation, and in place.
  std::pair<bool, bool> WillDo(UInt32 operation) const;

  // One write-mix cycle of samples.size() / 2 frames at the output time; the current time defaults
  // to the output time (an on-time write).
  OSStatus Write(Float64 outputTime, std::vector<float>& samples) const { return Write(outputTime, outputTime, samples); }
  OSStatus Write(Float64 outputTime, Float64 currentTime, std::vector<float>& samples) const;
  // One read-input cycle into samples (its size gives the frames).
  OSStatus Read(Float64 inputTime, std::vector<float>& samples) const;
  // Any operation on any stream, with begin and end around it.
  OSStatus Do(AudioObjectID stream, UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo& cycle,
              float* samples) const;

 private:
  const LoadedDriver& m_driver;
};

// Interleaved stereo frames whose samples are all distinct and non-zero: sample i is first + i.
std::vector<float> Ramp(std::size_t frames, float first = 1.0f);
std::vector<float> Scaled(std::vector<float> samples, float factor);

}  // namespace ulmo_audio_test
