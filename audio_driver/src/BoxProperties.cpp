// Properties of the box object (2).

#include <array>

#include "Notify.h"
#include "Platform.h"
#include "Properties.h"
#include "State.h"

namespace ulmo_audio {
namespace {

// Each entry pairs a selector with a flag and a data size. The entries flagged true are name,
// identify and acquired, which are the three selectors Set handles. Set sends every selector other
// than name and identify to SetAcquired, so any new entry flagged true also needs its own case
// there. Owned objects are listed with size 0. The device list is marked kSizeVaries, and
// DynamicSize supplies its size.
constexpr PropertySpec kSpecs[] = {
    {kAudioObjectPropertyName, true, sizeof(CFStringRef)},
    {kAudioObjectPropertyModelName, false, sizeof(CFStringRef)},
    {kAudioObjectPropertyManufacturer, false, sizeof(CFStringRef)},
    {kAudioObjectPropertyOwnedObjects, false, 0},
    {kAudioObjectPropertyIdentify, true, sizeof(UInt32)},
    {kAudioObjectPropertySerialNumber, false, sizeof(CFStringRef)},
    {kAudioObjectPropertyFirmwareVersion, false, sizeof(CFStringRef)},
    {kAudioBoxPropertyBoxUID, false, sizeof(CFStringRef)},
    {kAudioBoxPropertyTransportType, false, sizeof(UInt32)},
    {kAudioBoxPropertyHasAudio, false, sizeof(UInt32)},
    {kAudioBoxPropertyHasVideo, false, sizeof(UInt32)},
    {kAudioBoxPropertyHasMIDI, false, sizeof(UInt32)},
    {kAudioBoxPropertyIsProtected, false, sizeof(UInt32)},
    {kAudioBoxPropertyAcquired, true, sizeof(UInt32)},
    {kAudioBoxPropertyAcquisitionFailed, false, sizeof(UInt32)},
    {kAudioBoxPropertyDeviceList, false, kSizeVaries},
};

// SetIdentify turns this delay from seconds into host clock units before it schedules the identify
// announcement.
constexpr Float64 kIdentifyAnnouncementDelaySeconds = 2.0;

// Trims a one-element static array to one entry while the box is acquired and to none otherwise.
// The span points into static storage, so it stays valid after the lock is released. DynamicSize
// and Get both use this function, so the size they report always matches the list that is written.
std::span<const AudioObjectID> DeviceList() {
  static constexpr std::array<AudioObjectID, 1> kDevices = {kObjectID_Device};
  // The flag is read under stateLock, which is the same lock SetAcquired holds while it compares
  // and flips the flag.
  std::lock_guard lock(gState.stateLock);
  return std::span(kDevices).first(gState.boxAcquired.load() ? 1 : 0);
}

// Yields sizeof(AudioObjectID) bytes while the box is acquired and 0 bytes otherwise.
OSStatus DynamicSize(const PropertyRequest&, UInt32* outSize) {  // only the device list varies
  *outSize = static_cast<UInt32>(DeviceList().size_bytes());
  return kAudioHardwareNoError;
}

// The size check comes before the retain, so a buffer that is too small returns an error without
// taking a reference on the name.
OSStatus GetName(DataWriter& out) {
  if (!out.Fits(sizeof(CFStringRef))) return kAudioHardwareBadPropertySizeError;
  // Retained before the lock opens, so a concurrent rename cannot free it on the way out.
  return out.Value(UnderStateLock([] { return static_cast<CFStringRef>(CFRetain(gState.boxName)); }));
}

OSStatus Get(const PropertyRequest& request, DataWriter& out) {
  switch (request.address.mSelector) {
    case kAudioObjectPropertyName:
      return GetName(out);
    case kAudioObjectPropertyModelName:
      return out.Value(texts::kNullModel);
    case kAudioObjectPropertyManufacturer:
      return out.Value(texts::kBoxManufacturer);
    case kAudioObjectPropertyOwnedObjects:
      // The box owns no objects, which matches the size 0 given for this selector in kSpecs.
      return out.List(std::span<const AudioObjectID>());
    case kAudioObjectPropertySerialNumber:
      return out.Value(texts::kSerialNumber);
    case kAudioObjectPropertyFirmwareVersion:
      return out.Value(texts::kFirmwareVersion);
    case kAudioBoxPropertyBoxUID:
      return out.Value(texts::kBoxUID);
    case kAudioBoxPropertyTransportType:
      return out.Value(kAudioDeviceTransportTypeVirtual);
    case kAudioBoxPropertyHasAudio:
      return out.Value<UInt32>(1);
    case kAudioBoxPropertyAcquired:
      // UInt32{bool} gives 1 when acquired and 0 otherwise.
      return out.Value(UnderStateLock([] { return UInt32{gState.boxAcquired.load()}; }));
    case kAudioBoxPropertyDeviceList:
      return out.List(DeviceList());
    default:  // identify, video, MIDI, protected, acquisition failed
      return out.Value<UInt32>(0);
  }
}

// ReadSetData fills name from the caller's bytes. A null value or a value that is not a string is
// refused before any state changes. The swap happens under stateLock, and the announcement follows
// only after the lock is released.
OSStatus SetName(UInt32 dataSize, const void* data) {
  CFStringRef name = nullptr;
  if (OSStatus status = ReadSetData(dataSize, data, name); status != kAudioHardwareNoError) return status;
  // Keeping anything but a string would hand hosts a name they cannot use, or none at all.
  if (name == nullptr || CFGetTypeID(name) != CFStringGetTypeID()) return kAudioHardwareIllegalOperationError;
  {
    std::lock_guard lock(gState.stateLock);
    // The new name is retained before the old one is released, so setting the same string object
    // again cannot free it between the two calls.
    CFRetain(name);
    CFRelease(gState.boxName);
    gState.boxName = name;
  }
  Announce(kObjectID_Box, {kAudioObjectPropertyName});
  return kAudioHardwareNoError;
}

// Only the size is checked, and the value passed in is never read. A correctly sized set always
// succeeds and schedules one identify announcement.
OSStatus SetIdentify(UInt32 dataSize) {
  SystemLog("The identify property has been set on the Box implemented by the UlmoAudio driver.");
  if (dataSize != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
  const HostTimebase timebase = HostClockTimebase();
  // Seconds become nanoseconds, and those become clock units through the inverse of the timebase
  // ratio. For example, with numerator 125 and denominator 3, 2.0 s gives 2,000,000,000 × 3 / 125
  // = 48,000,000.
  const auto delay = static_cast<UInt64>(kIdentifyAnnouncementDelaySeconds * 1'000'000'000.0 *
                                         timebase.denominator / timebase.numerator);
  DispatchAfter(delay, [] { Announce(kObjectID_Box, {kAudioObjectPropertyIdentify}); });
  return kAudioHardwareNoError;
}

// Any nonzero value means acquired. Setting the state it already has returns success without
// writing storage or announcing anything. A real change flips the flag, persists it, queues the
// plug-in's device-list announcement, and then announces the box's acquired state and its device
// list.
OSStatus SetAcquired(UInt32 dataSize, const void* data) {
  UInt32 value = 0;
  if (OSStatus status = ReadSetData(dataSize, data, value); status != kAudioHardwareNoError) return status;
  const bool acquired = value != 0;
  {
    std::lock_guard lock(gState.stateLock);
    // The comparison and the change happen under one lock, so two concurrent sets of the same
    // value make only one change.
    if (gState.boxAcquired.load() == acquired) return kAudioHardwareNoError;
    gState.boxAcquired = acquired;
    WriteBoxAcquiredToStorage(acquired);
    // This announcement is queued while the lock is still held. The box's own announcement below
    // runs only after the lock is released.
    DispatchAsync([] { Announce(kObjectID_PlugIn, {kAudioPlugInPropertyDeviceList}); });
  }
  Announce(kObjectID_Box, {kAudioBoxPropertyAcquired, kAudioBoxPropertyDeviceList});
  return kAudioHardwareNoError;
}

// Every selector other than name and identify is handled as acquired.
OSStatus Set(const PropertyRequest& request, UInt32 dataSize, const void* data) {
  switch (request.address.mSelector) {
    case kAudioObjectPropertyName:
      return SetName(dataSize, data);
    case kAudioObjectPropertyIdentify:
      return SetIdentify(dataSize);
    default:  // acquired
      return SetAcquired(dataSize, data);
  }
}

}  // namespace

// Binds the box's classes, its owner kObjectID_PlugIn, the spec table and the three functions
// above into one record.
const ObjectProperties kBoxProperties = {
    kAudioObjectClassID, kAudioBoxClassID, kObjectID_PlugIn, kSpecs, DynamicSize, Get, Set,
};

}  // namespace ulmo_audio
