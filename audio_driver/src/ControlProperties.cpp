// Properties of the volume controls (5 input, 9 output) and the mute controls (6 input, 10 output).

#include <algorithm>
#include <cmath>

#include "Notify.h"
#include "Properties.h"
#include "State.h"

namespace ulmo_audio {
namespace {

// A scalar of 0 maps to -96 dB and a scalar of 1 maps to 0 dB.
constexpr Float32 kMinDecibels = -96.0f;
constexpr Float32 kMaxDecibels = 0.0f;

// The scalar value and the decibel value are the only settable entries. Both are backed by the
// single stored scalar.
constexpr PropertySpec kVolumeSpecs[] = {
    {kAudioObjectPropertyOwnedObjects, false, 0},
    {kAudioControlPropertyScope, false, sizeof(AudioObjectPropertyScope)},
    {kAudioControlPropertyElement, false, sizeof(AudioObjectPropertyElement)},
    {kAudioLevelControlPropertyScalarValue, true, sizeof(Float32)},
    {kAudioLevelControlPropertyDecibelValue, true, sizeof(Float32)},
    {kAudioLevelControlPropertyDecibelRange, false, sizeof(AudioValueRange)},
    {kAudioLevelControlPropertyConvertScalarToDecibels, false, sizeof(Float32)},
    {kAudioLevelControlPropertyConvertDecibelsToScalar, false, sizeof(Float32)},
};

constexpr PropertySpec kMuteSpecs[] = {
    {kAudioObjectPropertyOwnedObjects, false, 0},
    {kAudioControlPropertyScope, false, sizeof(AudioObjectPropertyScope)},
    {kAudioControlPropertyElement, false, sizeof(AudioObjectPropertyElement)},
    {kAudioBooleanControlPropertyValue, true, sizeof(UInt32)},
};

// Only the two input master controls count as input. Every other object, including both output
// controls, maps to the output state.
bool IsInputControl(AudioObjectID object) {
  return object == kObjectID_Volume_Input_Master || object == kObjectID_Mute_Input_Master;
}

std::atomic<Float32>& Volume(AudioObjectID object) {
  return IsInputControl(object) ? gState.inputVolume : gState.outputVolume;
}

std::atomic<bool>& Mute(AudioObjectID object) { return IsInputControl(object) ? gState.inputMute : gState.outputMute; }

// Uses a square law. For example, 0.5 gives 0.25 × 96 − 96 = −72 dB. Out-of-range scalars are
// clamped to the ends first.
Float32 ScalarToDecibels(Float32 scalar) {
  scalar = std::clamp(scalar, 0.0f, 1.0f);
  return scalar * scalar * (kMaxDecibels - kMinDecibels) + kMinDecibels;
}

// Inverts ScalarToDecibels. For example, −72 dB gives sqrt(24 / 96) = 0.5. A value above 0 dB,
// such as +6 dB, clamps to 1.
Float32 DecibelsToScalar(Float32 decibels) {
  decibels = std::clamp(decibels, kMinDecibels, kMaxDecibels);
  return std::sqrt((decibels - kMinDecibels) / (kMaxDecibels - kMinDecibels));
}

// What the controls share: no owned objects, their scope, element 0.
bool GetControlCommon(const PropertyRequest& request, DataWriter& out, OSStatus& status) {
  // Returns true and sets status when the selector is one both kinds of control share. Returning
  // false leaves the selector to the caller.
  switch (request.address.mSelector) {
    case kAudioObjectPropertyOwnedObjects:
      status = out.List(std::span<const AudioObjectID>());
      return true;
    case kAudioControlPropertyScope:
      status = out.Value(IsInputControl(request.object) ? kAudioObjectPropertyScopeInput
                                                        : kAudioObjectPropertyScopeOutput);
      return true;
    case kAudioControlPropertyElement:
      status = out.Value(kAudioObjectPropertyElementMain);
      return true;
    default:
      return false;
  }
}

// The conversions read their argument from the caller's buffer and answer in place.
OSStatus ConvertInPlace(DataWriter& out, Float32 (*convert)(Float32)) {
  // The size check guarantees four readable bytes before the memcpy. The converted value then
  // overwrites the argument in the same buffer.
  if (!out.Fits(sizeof(Float32))) return kAudioHardwareBadPropertySizeError;
  Float32 value = 0.0f;
  std::memcpy(&value, out.Data(), sizeof value);
  return out.Value(convert(value));
}

// Shared selectors are answered first. Any selector not matched afterwards is handled as
// decibels-to-scalar.
OSStatus GetVolume(const PropertyRequest& request, DataWriter& out) {
  if (OSStatus status = 0; GetControlCommon(request, out, status)) return status;
  switch (request.address.mSelector) {
    case kAudioLevelControlPropertyScalarValue:
      return out.Value(UnderStateLock([&] { return Volume(request.object).load(); }));
    case kAudioLevelControlPropertyDecibelValue:
      // Only the scalar is stored, so the decibel value is computed from it on every read.
      return out.Value(ScalarToDecibels(UnderStateLock([&] { return Volume(request.object).load(); })));
    case kAudioLevelControlPropertyDecibelRange:
      return out.Value(AudioValueRange{kMinDecibels, kMaxDecibels});
    case kAudioLevelControlPropertyConvertScalarToDecibels:
      return ConvertInPlace(out, ScalarToDecibels);
    default:  // decibels to scalar
      return ConvertInPlace(out, DecibelsToScalar);
  }
}

// A scalar selector is clamped to 0..1, and anything else is treated as decibels and converted.
// For example, setting −72 dB stores 0.5.
OSStatus SetVolume(const PropertyRequest& request, UInt32 dataSize, const void* data) {
  Float32 value = 0.0f;
  if (OSStatus status = ReadSetData(dataSize, data, value); status != kAudioHardwareNoError) return status;
  // A NaN would pass every clamp and then scale the input stream into NaNs.
  if (std::isnan(value)) return kAudioHardwareIllegalOperationError;
  const Float32 scalar = request.address.mSelector == kAudioLevelControlPropertyScalarValue
                             ? std::clamp(value, 0.0f, 1.0f)
                             : DecibelsToScalar(value);
  // exchange returns the previous value, so the comparison and the store happen in one locked
  // step. Both selectors are announced because one stored value backs them both.
  const bool changed = UnderStateLock([&] { return Volume(request.object).exchange(scalar) != scalar; });
  if (changed) {
    Announce(request.object, {kAudioLevelControlPropertyScalarValue, kAudioLevelControlPropertyDecibelValue});
  }
  return kAudioHardwareNoError;
}

OSStatus GetMute(const PropertyRequest& request, DataWriter& out) {
  if (OSStatus status = 0; GetControlCommon(request, out, status)) return status;
  // Gets come back as 0 or 1.
  return out.Value(UnderStateLock([&] { return UInt32{Mute(request.object).load()}; }));
}

OSStatus SetMute(const PropertyRequest& request, UInt32 dataSize, const void* data) {
  UInt32 value = 0;
  if (OSStatus status = ReadSetData(dataSize, data, value); status != kAudioHardwareNoError) return status;
  // Every nonzero value is stored as true. For example, setting 5 later reads back as 1.
  const bool changed = UnderStateLock([&] { return Mute(request.object).exchange(value != 0) != (value != 0); });
  if (changed) Announce(request.object, {kAudioBooleanControlPropertyValue});
  return kAudioHardwareNoError;
}

}  // namespace

// Both volume controls share this record, and Volume() picks the input or output state by object
// ID.
const ObjectProperties kVolumeProperties = {
    kAudioLevelControlClassID, kAudioVolumeControlClassID, kObjectID_Device, kVolumeSpecs,
    NoDynamicSize,             GetVolume,                  SetVolume,
};

// The mute controls are owned by the device, and Mute() picks their state by object ID.
const ObjectProperties kMuteProperties = {
    kAudioBooleanControlClassID, kAudioMuteControlClassID, kObjectID_Device,
    kMuteSpecs,                  NoDynamicSize,                                                    GetMute,
    SetMute,
};

}  // namespace ulmo_audio
