// Properties of the plug-in object (1).

#include <array>
#include <cstdio>

#include "Properties.h"
#include "State.h"

namespace ulmo_audio {
namespace {

// Selector of the plug-in's one custom property. It is listed in kSpecs and in the custom property
// info list, and each switch below reaches it through its default branch.
constexpr AudioObjectPropertySelector kCustomPropertySelector = FourCC("PCst");

// Selectors the plug-in answers besides the common three. Only the custom property is settable, so
// the dispatcher sends Set no other selector. The two box-dependent lists and the custom property
// report kSizeVaries and are sized by DynamicSize.
constexpr PropertySpec kSpecs[] = {
    {kAudioObjectPropertyManufacturer, false, sizeof(CFStringRef)},
    {kAudioObjectPropertyOwnedObjects, false, kSizeVaries},
    {kAudioPlugInPropertyBoxList, false, sizeof(AudioObjectID)},
    {kAudioPlugInPropertyTranslateUIDToBox, false, sizeof(AudioObjectID)},
    {kAudioPlugInPropertyDeviceList, false, kSizeVaries},
    {kAudioPlugInPropertyTranslateUIDToDevice, false, sizeof(AudioObjectID)},
    {kAudioPlugInPropertyResourceBundle, false, sizeof(CFStringRef)},
    {kAudioObjectPropertyCustomPropertyInfoList, false, sizeof(AudioServerPlugInCustomPropertyInfo)},
    {kCustomPropertySelector, true, kSizeVaries},
};

// The device belongs to the plug-in only while the box is acquired. These two read the flag
// without the state lock.
std::span<const AudioObjectID> OwnedObjects() {
  static constexpr std::array<AudioObjectID, 2> kOwned = {kObjectID_Box, kObjectID_Device};
  // With the box acquired both IDs are owned, giving 2 * 4 = 8 bytes; otherwise the span is cut to
  // the box alone, 4 bytes.
  return std::span(kOwned).first(gState.boxAcquired.load() ? 2 : 1);
}

std::span<const AudioObjectID> DeviceList() {
  static constexpr std::array<AudioObjectID, 1> kDevices = {kObjectID_Device};
  // The device is listed only while the box is acquired: one entry of 4 bytes, or an empty list of
  // 0 bytes.
  return std::span(kDevices).first(gState.boxAcquired.load() ? 1 : 0);
}

// The custom property's qualifier is shown on standard error; without one of size 8 the query fails.
bool ShowCustomPropertyQualifier(const PropertyRequest& request) {
  CFTypeRef qualifier = nullptr;
  if (!ReadQualifierReference(request, qualifier)) return false;
  CFShow(qualifier);
  return true;
}

// Any qualifier not equal to the given UID gets kAudioObjectUnknown, so only a missing or wrongly
// sized qualifier fails.
OSStatus TranslateUID(const PropertyRequest& request, CFStringRef uid, AudioObjectID object, DataWriter& out) {
  CFTypeRef qualifier = nullptr;
  if (!ReadQualifierReference(request, qualifier)) return kAudioHardwareBadPropertySizeError;
  return out.Value<AudioObjectID>(CFEqual(qualifier, uid) ? object : kAudioObjectUnknown);
}

// Only selectors marked kSizeVaries in kSpecs get here, so the default branch is the custom
// property. Its size is one CFStringRef once its qualifier has been shown.
OSStatus DynamicSize(const PropertyRequest& request, UInt32* outSize) {
  switch (request.address.mSelector) {
    case kAudioObjectPropertyOwnedObjects:
      *outSize = static_cast<UInt32>(OwnedObjects().size_bytes());
      return kAudioHardwareNoError;
    case kAudioPlugInPropertyDeviceList:
      *outSize = static_cast<UInt32>(DeviceList().size_bytes());
      return kAudioHardwareNoError;
    default:  // the custom property
      if (!ShowCustomPropertyQualifier(request)) return kAudioHardwareBadPropertySizeError;
      *outSize = sizeof(CFStringRef);
      return kAudioHardwareNoError;
  }
}

OSStatus Get(const PropertyRequest& request, DataWriter& out) {
  switch (request.address.mSelector) {
    case kAudioObjectPropertyManufacturer:
      return out.Value(texts::kBoxManufacturer);
    case kAudioObjectPropertyOwnedObjects:
      // A 4-byte caller buffer with the box acquired gets only the box, since DataWriter::List
      // keeps just the whole entries that fit.
      return out.List(OwnedObjects());
    case kAudioPlugInPropertyBoxList: {
      static constexpr AudioObjectID kBoxes[] = {kObjectID_Box};
      return out.List(std::span(kBoxes));
    }
    case kAudioPlugInPropertyTranslateUIDToBox:
      return TranslateUID(request, texts::kBoxUID, kObjectID_Box, out);
    case kAudioPlugInPropertyDeviceList:
      return out.List(DeviceList());
    case kAudioPlugInPropertyTranslateUIDToDevice:
      return TranslateUID(request, texts::kDeviceUID, kObjectID_Device, out);
    case kAudioPlugInPropertyResourceBundle:
      return out.Value(texts::kEmpty);
    case kAudioObjectPropertyCustomPropertyInfoList:
      // One info entry: the custom property's value is a CFString and its qualifier a property
      // list.
      return out.Value(AudioServerPlugInCustomPropertyInfo{kCustomPropertySelector,
                                                           kAudioServerPlugInCustomPropertyDataTypeCFString,
                                                           kAudioServerPlugInCustomPropertyDataTypeCFPropertyList});
    default:  // the custom property
      if (!ShowCustomPropertyQualifier(request)) return kAudioHardwareBadPropertySizeError;
      return out.Value(texts::kCustomPropertyValue);
  }
}

// Only the custom property is settable; the plug-in shows what it was given and keeps nothing.
OSStatus Set(const PropertyRequest& request, UInt32 dataSize, const void* data) {
  // The qualifier is checked before the data, so a bad qualifier reports a size error even when
  // the data is also wrong.
  CFTypeRef qualifier = nullptr;
  if (!ReadQualifierReference(request, qualifier)) return kAudioHardwareBadPropertySizeError;
  CFTypeRef value = nullptr;
  if (OSStatus status = ReadSetData(dataSize, data, value); status != kAudioHardwareNoError) return status;
  CFShow(qualifier);
  CFShow(value);
  return kAudioHardwareNoError;
}

}  // namespace

// The dispatcher answers base class, class and owner from these fields. The plug-in has no owner
// object, hence kAudioObjectUnknown.
const ObjectProperties kPlugInProperties = {
    kAudioObjectClassID, kAudioPlugInClassID, kAudioObjectUnknown, kSpecs, DynamicSize, Get, Set,
};

}  // namespace ulmo_audio
