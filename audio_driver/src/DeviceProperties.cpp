// Properties of the device "ULMO Hub Mic" (3).

#include <array>

#include "Bundle.h"
#include "Notify.h"
#include "Properties.h"
#include "State.h"

namespace ulmo_audio {
namespace {

// Only the nominal sample rate is flagged settable, and that is the only thing Set handles. The
// control list's fixed size of four IDs matches the four entries in kControls. Entries that carry
// a Presence value are limited by it.
constexpr PropertySpec kSpecs[] = {
    {kAudioObjectPropertyName, false, sizeof(CFStringRef)},
    {kAudioObjectPropertyManufacturer, false, sizeof(CFStringRef)},
    {kAudioObjectPropertyOwnedObjects, false, kSizeVaries},
    {kAudioObjectPropertyControlList, false, 4 * sizeof(AudioObjectID)},
    {kAudioObjectPropertyElementName, false, sizeof(CFStringRef), Presence::ElementsUpToTwo},
    {kAudioDevicePropertyDeviceUID, false, sizeof(CFStringRef)},
    {kAudioDevicePropertyModelUID, false, sizeof(CFStringRef)},
    {kAudioDevicePropertyTransportType, false, sizeof(UInt32)},
    {kAudioDevicePropertyRelatedDevices, false, sizeof(AudioObjectID)},
    {kAudioDevicePropertyClockDomain, false, sizeof(UInt32)},
    {kAudioDevicePropertyDeviceIsAlive, false, sizeof(UInt32)},
    {kAudioDevicePropertyDeviceIsRunning, false, sizeof(UInt32)},
    {kAudioDevicePropertyDeviceCanBeDefaultDevice, false, sizeof(UInt32), Presence::InputOrOutputScope},
    {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, false, sizeof(UInt32), Presence::InputOrOutputScope},
    {kAudioDevicePropertyIsHidden, false, sizeof(UInt32)},
    {kAudioDevicePropertyLatency, false, sizeof(UInt32), Presence::InputOrOutputScope},
    {kAudioDevicePropertySafetyOffset, false, sizeof(UInt32), Presence::InputOrOutputScope},
    {kAudioDevicePropertyStreams, false, kSizeVaries},
    {kAudioDevicePropertyNominalSampleRate, true, sizeof(Float64)},
    // Room for two ranges is announced though one is delivered; hosts go by the size the data reports.
    {kAudioDevicePropertyAvailableNominalSampleRates, false, 2 * sizeof(AudioValueRange)},
    {kAudioDevicePropertyZeroTimeStampPeriod, false, sizeof(UInt32)},
    {kAudioDevicePropertyIcon, false, sizeof(CFURLRef)},
    {kAudioDevicePropertyPreferredChannelsForStereo, false, 2 * sizeof(UInt32), Presence::InputOrOutputScope},
    {kAudioDevicePropertyPreferredChannelLayout, false, sizeof(AudioChannelLayout), Presence::InputOrOutputScope},
};

// The input half must come first and the output half last, in equal counts. ByScope splits the
// array at its midpoint, so any reordering returns the wrong side.
constexpr std::array<AudioObjectID, 6> kOwnedObjects = {
    kObjectID_Stream_Input,  kObjectID_Volume_Input_Master,  kObjectID_Mute_Input_Master,
    kObjectID_Stream_Output, kObjectID_Volume_Output_Master, kObjectID_Mute_Output_Master,
};
// Input first and output second, for the same midpoint split.
constexpr std::array<AudioObjectID, 2> kStreams = {kObjectID_Stream_Input, kObjectID_Stream_Output};

// Global scope sees both sides, input and output scope their own half, any other scope nothing.
std::span<const AudioObjectID> ByScope(std::span<const AudioObjectID> bothSides, AudioObjectPropertyScope scope) {
  // For kOwnedObjects, half is 3: input scope gets the first three IDs and output scope the last
  // three. For kStreams, each scope gets one ID.
  const std::size_t half = bothSides.size() / 2;
  switch (scope) {
    case kAudioObjectPropertyScopeGlobal:
      return bothSides;
    case kAudioObjectPropertyScopeInput:
      return bothSides.first(half);
    case kAudioObjectPropertyScopeOutput:
      return bothSides.last(half);
    default:
      return {};
  }
}

// The streams selector picks kStreams, and every other selector picks kOwnedObjects. The result is
// then filtered by the requested scope.
std::span<const AudioObjectID> ListFor(const PropertyRequest& request) {
  const auto& list = request.address.mSelector == kAudioDevicePropertyStreams ? std::span<const AudioObjectID>(kStreams)
                                                                             : std::span<const AudioObjectID>(kOwnedObjects);
  return ByScope(list, request.address.mScope);
}

// Both sizes come from ListFor, so they match what Get writes. For example, owned objects in input
// scope gives 3 IDs, which is 12 bytes.
OSStatus DynamicSize(const PropertyRequest& request, UInt32* outSize) {  // owned objects and streams
  *outSize = static_cast<UInt32>(ListFor(request).size_bytes());
  return kAudioHardwareNoError;
}

// Element 0 names the master, 1 names left and 2 names right. Any other element gets the unknown
// name.
CFStringRef ElementName(AudioObjectPropertyElement element) {
  switch (element) {
    case 0:
      return texts::kMasterElementName;
    case 1:
      return texts::kLeftElementName;
    case 2:
      return texts::kRightElementName;
    default:
      return texts::kUnknownElementName;
  }
}

// The size is checked before the URL is created, so a buffer that is too small does not create a
// URL. A new URL is made on every call, and a missing icon file returns an error.
OSStatus GetIcon(DataWriter& out) {
  if (!out.Fits(sizeof(CFURLRef))) return kAudioHardwareBadPropertySizeError;
  CFURLRef icon = CopyBundleResourceURL(texts::kBundleIdentifier, texts::kIconResource);
  if (icon == nullptr) return kAudioHardwareUnspecifiedError;
  return out.Value(icon);
}

// Labels the first description left and the second right, matching the preferred stereo channels 1
// and 2 answered below.
AudioChannelLayout StereoLayout() {
  AudioChannelLayout layout{};
  layout.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
  layout.mNumberChannelDescriptions = 2;
  layout.mChannelDescriptions[0].mChannelLabel = kAudioChannelLabel_Left;
  layout.mChannelDescriptions[1].mChannelLabel = kAudioChannelLabel_Right;
  return layout;
}

OSStatus Get(const PropertyRequest& request, DataWriter& out) {
  switch (request.address.mSelector) {
    case kAudioObjectPropertyName:
      return out.Value(texts::kDeviceName);
    case kAudioObjectPropertyManufacturer:
      return out.Value(texts::kDeviceManufacturer);
    case kAudioObjectPropertyOwnedObjects:
    case kAudioDevicePropertyStreams:
      // Both of these answers are filtered by scope through ListFor.
      return out.List(ListFor(request));
    case kAudioObjectPropertyControlList: {
      static constexpr AudioObjectID kControls[] = {kObjectID_Volume_Input_Master, kObjectID_Mute_Input_Master,
                                                    kObjectID_Volume_Output_Master, kObjectID_Mute_Output_Master};
      return out.List(std::span(kControls));
    }
    case kAudioObjectPropertyElementName:
      return out.Value(ElementName(request.address.mElement));
    case kAudioDevicePropertyDeviceUID:
      return out.Value(texts::kDeviceUID);
    case kAudioDevicePropertyModelUID:
      return out.Value(texts::kDeviceModelUID);
    case kAudioDevicePropertyTransportType:
      return out.Value(kAudioDeviceTransportTypeVirtual);
    case kAudioDevicePropertyRelatedDevices: {
      static constexpr AudioObjectID kRelated[] = {kObjectID_Device};
      return out.List(std::span(kRelated));
    }
    case kAudioDevicePropertyDeviceIsAlive:
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
      return out.Value<UInt32>(1);
    case kAudioDevicePropertyDeviceIsRunning:
      // The device counts as running whenever ioCount is nonzero.
      return out.Value(UnderStateLock([] { return UInt32{gState.ioCount != 0}; }));
    case kAudioDevicePropertyNominalSampleRate:
      return out.Value(UnderStateLock([] { return gState.sampleRate; }));
    case kAudioDevicePropertyAvailableNominalSampleRates: {
      // The only range offered is kInitialSampleRate to itself.
      static constexpr AudioValueRange kRates[] = {{kInitialSampleRate, kInitialSampleRate}};
      return out.List(std::span(kRates));
    }
    case kAudioDevicePropertyZeroTimeStampPeriod:
      return out.Value(kZeroTimeStampPeriod);
    case kAudioDevicePropertyIcon:
      return GetIcon(out);
    case kAudioDevicePropertyPreferredChannelsForStereo:
      return out.Value(std::array<UInt32, 2>{1, 2});
    case kAudioDevicePropertyPreferredChannelLayout:
      return out.Value(StereoLayout());
    default:  // clock domain, hidden, latency, safety offset
      return out.Value<UInt32>(0);
  }
}

// Every selector is read as a Float64 rate. Unsupported rates are refused, and the announcement is
// sent only when RequestSampleRateChangeIfNew returns true.
OSStatus Set(const PropertyRequest&, UInt32 dataSize, const void* data) {  // the nominal sample rate
  Float64 rate = 0.0;
  if (OSStatus status = ReadSetData(dataSize, data, rate); status != kAudioHardwareNoError) return status;
  if (!IsSupportedSampleRate(rate)) return kAudioHardwareIllegalOperationError;
  if (RequestSampleRateChangeIfNew(rate)) Announce(kObjectID_Device, {kAudioDevicePropertyNominalSampleRate});
  return kAudioHardwareNoError;
}

}  // namespace

// The device is owned by kObjectID_PlugIn. DynamicSize resolves the entries marked kSizeVaries,
// which are owned objects and streams.
const ObjectProperties kDeviceProperties = {
    kAudioObjectClassID, kAudioDeviceClassID, kObjectID_PlugIn, kSpecs, DynamicSize, Get, Set,
};

}  // namespace ulmo_audio
