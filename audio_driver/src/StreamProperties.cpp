// Properties of the input stream (4) and the output stream (8).

#include "Format.h"
#include "Notify.h"
#include "Properties.h"
#include "State.h"

namespace ulmo_audio {
namespace {

// Every size is fixed, so the table pairs with NoDynamicSize; owned objects are 0 bytes since a
// stream owns none. IsActive and the two formats are settable, and Set splits between them.
constexpr PropertySpec kSpecs[] = {
    {kAudioObjectPropertyName, false, sizeof(CFStringRef)},
    {kAudioObjectPropertyOwnedObjects, false, 0},
    {kAudioStreamPropertyIsActive, true, sizeof(UInt32)},
    {kAudioStreamPropertyDirection, false, sizeof(UInt32)},
    {kAudioStreamPropertyTerminalType, false, sizeof(UInt32)},
    {kAudioStreamPropertyStartingChannel, false, sizeof(UInt32)},
    {kAudioStreamPropertyLatency, false, sizeof(UInt32)},
    {kAudioStreamPropertyVirtualFormat, true, sizeof(AudioStreamBasicDescription)},
    {kAudioStreamPropertyPhysicalFormat, true, sizeof(AudioStreamBasicDescription)},
    // Room for two entries is announced though one is delivered; hosts go by the size the data reports.
    {kAudioStreamPropertyAvailableVirtualFormats, false, 2 * sizeof(AudioStreamRangedDescription)},
    {kAudioStreamPropertyAvailablePhysicalFormats, false, 2 * sizeof(AudioStreamRangedDescription)},
};

bool IsInput(const PropertyRequest& request) { return request.object == kObjectID_Stream_Input; }

// Returns a reference into the shared non-atomic flags, so it is used only inside UnderStateLock.
bool& ActiveFlag(const PropertyRequest& request) {
  return IsInput(request) ? gState.inputActive : gState.outputActive;
}

OSStatus Get(const PropertyRequest& request, DataWriter& out) {
  switch (request.address.mSelector) {
    case kAudioObjectPropertyName:
      return out.Value(IsInput(request) ? texts::kInputStreamName : texts::kOutputStreamName);
    case kAudioObjectPropertyOwnedObjects:
      return out.List(std::span<const AudioObjectID>());
    case kAudioStreamPropertyIsActive:
      // The flag is copied under the state lock and written to the caller's buffer after the lock
      // is released.
      return out.Value(UnderStateLock([&] { return UInt32{ActiveFlag(request)}; }));
    case kAudioStreamPropertyDirection:
      return out.Value<UInt32>(IsInput(request) ? 1 : 0);
    case kAudioStreamPropertyTerminalType:
      return out.Value(IsInput(request) ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeSpeaker);
    case kAudioStreamPropertyStartingChannel:
      return out.Value<UInt32>(1);
    case kAudioStreamPropertyLatency:
      return out.Value<UInt32>(0);
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
      // Both formats report the one format built at the current sample rate, which is read under
      // the state lock.
      return out.Value(StreamFormat(UnderStateLock([] { return gState.sampleRate; })));
    default: {  // the available formats
      // A single format whose sample-rate range is pinned at the initial rate; only one of the two
      // entries the table announces is written.
      static constexpr AudioStreamRangedDescription kFormats[] = {
          {StreamFormat(kInitialSampleRate), {kInitialSampleRate, kInitialSampleRate}}};
      return out.List(std::span(kFormats));
    }
  }
}

OSStatus SetActive(const PropertyRequest& request, UInt32 dataSize, const void* data) {
  UInt32 value = 0;
  if (OSStatus status = ReadSetData(dataSize, data, value); status != kAudioHardwareNoError) return status;
  // The compare and the store happen under the lock, so two setters cannot both see a change.
  // Setting the value the flag already has reports no change.
  const bool changed = UnderStateLock([&] {
    bool& flag = ActiveFlag(request);
    if (flag == (value != 0)) return false;
    flag = value != 0;
    return true;
  });
  // The notification goes out after the lock is released, and only on a real change.
  if (changed) Announce(request.object, {kAudioStreamPropertyIsActive});
  return kAudioHardwareNoError;
}

OSStatus SetFormat(UInt32 dataSize, const void* data) {
  AudioStreamBasicDescription format{};
  if (OSStatus status = ReadSetData(dataSize, data, format); status != kAudioHardwareNoError) return status;
  // The supported format is built at the requested rate, so the comparison checks every field
  // except the sample rate, which is checked on its own below.
  const AudioStreamBasicDescription supported = StreamFormat(format.mSampleRate);
  if (format.mFormatID != supported.mFormatID || format.mFormatFlags != supported.mFormatFlags ||
      format.mBytesPerPacket != supported.mBytesPerPacket || format.mFramesPerPacket != supported.mFramesPerPacket ||
      format.mBytesPerFrame != supported.mBytesPerFrame || format.mChannelsPerFrame != supported.mChannelsPerFrame ||
      format.mBitsPerChannel != supported.mBitsPerChannel) {
    return kAudioDeviceUnsupportedFormatError;
  }
  // A wrong layout gives an unsupported-format error; a wrong rate gives an illegal-operation
  // error.
  if (!IsSupportedSampleRate(format.mSampleRate)) return kAudioHardwareIllegalOperationError;
  RequestSampleRateChangeIfNew(format.mSampleRate);
  return kAudioHardwareNoError;
}

OSStatus Set(const PropertyRequest& request, UInt32 dataSize, const void* data) {
  if (request.address.mSelector == kAudioStreamPropertyIsActive) return SetActive(request, dataSize, data);
  // Any other settable selector here is one of the two formats, and both go to the same setter.
  return SetFormat(dataSize, data);
}

}  // namespace

const ObjectProperties kStreamProperties = {
    kAudioObjectClassID, kAudioStreamClassID, kObjectID_Device, kSpecs, NoDynamicSize, Get, Set,
};

}  // namespace ulmo_audio
