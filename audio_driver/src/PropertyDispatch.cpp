// The five property operations: driver and pointer checks, then dispatch by object and selector.

#include <algorithm>
#include <iterator>

#include "Operations.h"
#include "Properties.h"
#include "State.h"

namespace ulmo_audio {
namespace {

// Maps an object ID to its property table. Both streams, both volumes and both mutes share one
// table per kind, and an unknown ID yields null, which Find reports as a bad object.
const ObjectProperties* PropertiesOf(AudioObjectID object) {
  switch (object) {
    case kObjectID_PlugIn:
      return &kPlugInProperties;
    case kObjectID_Box:
      return &kBoxProperties;
    case kObjectID_Device:
      return &kDeviceProperties;
    case kObjectID_Stream_Input:
    case kObjectID_Stream_Output:
      return &kStreamProperties;
    case kObjectID_Volume_Input_Master:
    case kObjectID_Volume_Output_Master:
      return &kVolumeProperties;
    case kObjectID_Mute_Input_Master:
    case kObjectID_Mute_Output_Master:
      return &kMuteProperties;
    default:
      return nullptr;
  }
}

// Selectors every object answers from its baseClass, objectClass and owner fields. They are
// searched before the object's own table, so an object cannot answer them differently.
constexpr PropertySpec kCommonSpecs[] = {
    {kAudioObjectPropertyBaseClass, false, sizeof(AudioClassID)},
    {kAudioObjectPropertyClass, false, sizeof(AudioClassID)},
    {kAudioObjectPropertyOwner, false, sizeof(AudioObjectID)},
};

// Reached only for an entry of kCommonSpecs, so any selector other than base class and class is
// the owner.
OSStatus GetCommon(const ObjectProperties& properties, AudioObjectPropertySelector selector, DataWriter& out) {
  switch (selector) {
    case kAudioObjectPropertyBaseClass:
      return out.Value(properties.baseClass);
    case kAudioObjectPropertyClass:
      return out.Value(properties.objectClass);
    default:
      return out.Value(properties.owner);
  }
}

// Compares addresses, not selectors. FindSpec returns a pointer into kCommonSpecs for the common
// selectors, so pointer identity tells which table matched.
bool IsCommon(const PropertySpec* entry) {
  return std::any_of(std::begin(kCommonSpecs), std::end(kCommonSpecs), [&](const PropertySpec& common) { return &common == entry; });
}

const PropertySpec* FindSpec(const ObjectProperties& properties, AudioObjectPropertySelector selector) {
  for (const PropertySpec& entry : kCommonSpecs) {
    if (entry.selector == selector) return &entry;
  }
  for (const PropertySpec& entry : properties.specs) {
    if (entry.selector == selector) return &entry;
  }
  return nullptr;
}

// ElementsUpToTwo admits elements 0, 1 and 2; InputOrOutputScope rejects every other scope. Only
// HasProperty applies this; the other operations answer regardless of scope and element.
bool IsPresentAt(const PropertySpec& entry, const AudioObjectPropertyAddress& address) {
  switch (entry.presence) {
    case Presence::InputOrOutputScope:
      return address.mScope == kAudioObjectPropertyScopeInput || address.mScope == kAudioObjectPropertyScopeOutput;
    case Presence::ElementsUpToTwo:
      return address.mElement <= 2;
    case Presence::Always:
      break;
  }
  return true;
}

// The checks every operation but HasProperty makes before it reaches the object.
struct Lookup {
  OSStatus status = kAudioHardwareNoError;
  const ObjectProperties* properties = nullptr;
  const PropertySpec* entry = nullptr;
};

// Checks run in a fixed order and the first failure wins: wrong driver, then a null address or
// missing output pointer, then an unknown object, then an unknown selector. On failure both
// pointers stay null, so callers test status before using them.
Lookup Find(AudioServerPlugInDriverRef driver, AudioObjectID object, const AudioObjectPropertyAddress* address,
            bool pointersPresent) {
  if (!IsOurDriver(driver)) return {kAudioHardwareBadObjectError};
  if (address == nullptr || !pointersPresent) return {kAudioHardwareIllegalOperationError};
  const ObjectProperties* properties = PropertiesOf(object);
  if (properties == nullptr) return {kAudioHardwareBadObjectError};
  const PropertySpec* entry = FindSpec(*properties, address->mSelector);
  if (entry == nullptr) return {kAudioHardwareUnknownPropertyError};
  return {kAudioHardwareNoError, properties, entry};
}

}  // namespace

// Copies the reference out of the qualifier buffer. It checks only that the buffer holds exactly
// one reference, not what that reference points to.
bool ReadQualifierReference(const PropertyRequest& request, CFTypeRef& out) {
  if (request.qualifier == nullptr || request.qualifierSize != sizeof(CFTypeRef)) return false;
  std::memcpy(&out, request.qualifier, sizeof(CFTypeRef));
  return true;
}

Boolean UlmoAudio_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                              const AudioObjectPropertyAddress* address) {
  // Passes true for the pointers because this operation has no output pointer; any failed lookup
  // simply answers false.
  const Lookup found = Find(driver, object, address, true);
  return found.status == kAudioHardwareNoError && IsPresentAt(*found.entry, *address);
}

OSStatus UlmoAudio_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                                      const AudioObjectPropertyAddress* address, Boolean* outIsSettable) {
  const Lookup found = Find(driver, object, address, outIsSettable != nullptr);
  if (found.status != kAudioHardwareNoError) return found.status;
  *outIsSettable = found.entry->settable;
  return kAudioHardwareNoError;
}

OSStatus UlmoAudio_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                                       const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                       const void* qualifier, UInt32* outSize) {
  const Lookup found = Find(driver, object, address, outSize != nullptr);
  if (found.status != kAudioHardwareNoError) return found.status;
  // A fixed size from the table answers directly, e.g. sizeof(AudioObjectID) for the owner; only
  // kSizeVaries defers to the object's dynamicSize.
  if (found.entry->size != kSizeVaries) {
    *outSize = found.entry->size;
    return kAudioHardwareNoError;
  }
  return found.properties->dynamicSize({object, *address, qualifierSize, qualifier}, outSize);
}

OSStatus UlmoAudio_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                                   const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                   const void* qualifier, UInt32 dataSize, UInt32* outSize, void* outData) {
  const Lookup found = Find(driver, object, address, outSize != nullptr && outData != nullptr);
  if (found.status != kAudioHardwareNoError) return found.status;
  DataWriter out(dataSize, outSize, outData);
  // The common three are answered from the table fields and never reach the object's get.
  if (IsCommon(found.entry)) return GetCommon(*found.properties, address->mSelector, out);
  return found.properties->get({object, *address, qualifierSize, qualifier}, out);
}

OSStatus UlmoAudio_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                                   const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                   const void* qualifier, UInt32 dataSize, const void* data) {
  const Lookup found = Find(driver, object, address, true);
  if (found.status != kAudioHardwareNoError) return found.status;
  // A known but read-only selector reports an unknown-property error instead of reaching set, so
  // each object's set sees only its settable selectors.
  if (!found.entry->settable) return kAudioHardwareUnknownPropertyError;
  return found.properties->set({object, *address, qualifierSize, qualifier}, dataSize, data);
}

}  // namespace ulmo_audio
