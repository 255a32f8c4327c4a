/*
 * Plays the audio host's IO thread against a loaded plug-in, always on object 3 with client 1. Do
 * wraps each operation in begin and end. Write sends a write-mix to stream 8, and Read fills a
 * read-input from stream 4. The frame count is half the sample count, because samples are
 * interleaved stereo.
 */
#include "IOSimulator.h"

namespace ulmo_audio_test {

OSStatus IOSimulator::Start() const { return m_driver.Ops().StartIO(m_driver.Ref(), 3, 1); }
OSStatus IOSimulator::Stop() const { return m_driver.Ops().StopIO(m_driver.Ref(), 3, 1); }

ZeroStamp IOSimulator::ZeroTimeStamp() const {
  ZeroStamp stamp{};
  stamp.status =
      m_driver.Ops().GetZeroTimeStamp(m_driver.Ref(), 3, 1, &stamp.sampleTime, &stamp.hostTime, &stamp.seed);
  return stamp;
}

std::pair<bool, bool> IOSimulator::WillDo(UInt32 operation) const {
  Boolean willDo = false;
  Boolean inPlace = false;
  m_driver.Ops().WillDoIOOperation(m_driver.Ref(), 3, 1, operation, &willDo, &inPlace);
  return {willDo, inPlace};
}

OSStatus IOSimulator::Do(AudioObjectID stream, UInt32 operation, UInt32 frames,
                         const AudioServerPlugInIOCycleInfo& cycle, float* samples) const {
  auto& ops = m_driver.Ops();
  // When begin fails, neither do nor end runs.
  if (OSStatus status = ops.BeginIOOperation(m_driver.Ref(), 3, 1, operation, frames, &cycle); status != 0) return status;
  const OSStatus status = ops.DoIOOperation(m_driver.Ref(), 3, stream, 1, operation, frames, &cycle, samples, nullptr);
  // End runs even after a failed do. Do's failure takes precedence over end's.
  const OSStatus end = ops.EndIOOperation(m_driver.Ref(), 3, 1, operation, frames, &cycle);
  return status != 0 ? status : end;
}

OSStatus IOSimulator::Write(Float64 outputTime, Float64 currentTime, std::vector<float>& samples) const {
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mCurrentTime.mSampleTime = currentTime;
  cycle.mOutputTime.mSampleTime = outputTime;
  // An odd sample count rounds down, so 9 samples give 4 frames and the last sample is not used.
  const auto frames = static_cast<UInt32>(samples.size() / 2);
  return Do(8, kAudioServerPlugInIOOperationWriteMix, frames, cycle, samples.data());
}

OSStatus IOSimulator::Read(Float64 inputTime, std::vector<float>& samples) const {
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mCurrentTime.mSampleTime = inputTime;
  cycle.mInputTime.mSampleTime = inputTime;
  const auto frames = static_cast<UInt32>(samples.size() / 2);
  return Do(4, kAudioServerPlugInIOOperationReadInput, frames, cycle, samples.data());
}

// Ramp(2) gives {1, 2, 3, 4}.
std::vector<float> Ramp(std::size_t frames, float first) {
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = first + static_cast<float>(i);
  return samples;
}

// Takes its input by value and returns the scaled copy.
std::vector<float> Scaled(std::vector<float> samples, float factor) {
  for (float& sample : samples) sample *= factor;
  return samples;
}

}  // namespace ulmo_audio_test
