// The factory, the interface table and the operations that set the driver up.

#include <limits>

#include "Operations.h"
#include "Platform.h"
#include "State.h"
#include "Texts.h"

namespace ulmo_audio {

// The one shared driver state. Everything in this file that changes a count, the box name or the
// ticks per frame does so under its state lock.
DriverState gState;

namespace {

// Runs as the library is loaded, before any host can reach the driver.
[[maybe_unused]] const bool gReferenceCountStarted = [] {
  // Runs as a static initializer, so the count is set before the factory can hand the driver out.
  gState.refCount = InitialReferenceCount();
  return true;
}();

// Filled by position, so the order must match the interface struct's fields; a shifted entry would
// send host calls to the wrong operation. The leading null fills the reserved first slot.
AudioServerPlugInDriverInterface gInterface = {
    nullptr,
    UlmoAudio_QueryInterface,
    UlmoAudio_AddRef,
    UlmoAudio_Release,
    UlmoAudio_Initialize,
    UlmoAudio_CreateDevice,
    UlmoAudio_DestroyDevice,
    UlmoAudio_AddDeviceClient,
    UlmoAudio_RemoveDeviceClient,
    UlmoAudio_PerformDeviceConfigurationChange,
    UlmoAudio_AbortDeviceConfigurationChange,
    UlmoAudio_HasProperty,
    UlmoAudio_IsPropertySettable,
    UlmoAudio_GetPropertyDataSize,
    UlmoAudio_GetPropertyData,
    UlmoAudio_SetPropertyData,
    UlmoAudio_StartIO,
    UlmoAudio_StopIO,
    UlmoAudio_GetZeroTimeStamp,
    UlmoAudio_WillDoIOOperation,
    UlmoAudio_BeginIOOperation,
    UlmoAudio_DoIOOperation,
    UlmoAudio_EndIOOperation,
};
// The driver reference is the address of this pointer; the host dereferences twice to reach the
// table, so both need static storage.
AudioServerPlugInDriverInterface* gInterfacePointer = &gInterface;

// Reads "box acquired" as the host stored it: a boolean, or a number where non-zero means acquired.
void ReadBoxAcquiredFromStorage(AudioServerPlugInHostRef host) {
  // Without a storage callback, or with nothing stored, boxAcquired keeps its current value.
  if (host->CopyFromStorage == nullptr) return;
  CFPropertyListRef stored = nullptr;
  host->CopyFromStorage(host, texts::kStorageKeyBoxAcquired, &stored);
  if (stored == nullptr) return;
  if (CFGetTypeID(stored) == CFBooleanGetTypeID()) {
    gState.boxAcquired = CFBooleanGetValue(static_cast<CFBooleanRef>(stored));
  } else if (CFGetTypeID(stored) == CFNumberGetTypeID()) {
    SInt32 value = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(stored), kCFNumberSInt32Type, &value);
    gState.boxAcquired = value != 0;
  }
  // The copy belongs to the caller. A stored value of any other type is released without changing
  // the flag.
  CFRelease(stored);
}

// Saturates at the largest count: a wrap to zero would read as "no references left".
ULONG CountReference() {
  std::lock_guard lock(gState.stateLock);
  // At 4294967295 the count stays there, and further calls keep returning that value.
  if (gState.refCount < std::numeric_limits<UInt32>::max()) ++gState.refCount;
  return gState.refCount;
}

}  // namespace

AudioServerPlugInDriverRef DriverRef() { return &gInterfacePointer; }

// Ticks per second are denominator over numerator times one billion, divided by the rate. For
// example, a 1/1 timebase at 48000 Hz gives 1e9 / 48000 ≈ 20833.33 ticks per frame.
Float64 HostTicksPerFrameAt(Float64 sampleRate) {
  const HostTimebase timebase = HostClockTimebase();
  return static_cast<Float64>(timebase.denominator) / static_cast<Float64>(timebase.numerator) *
         1'000'000'000.0 / sampleRate;
}

HRESULT UlmoAudio_QueryInterface(void* driver, CFUUIDBytes uuid, void** outInterface) {
  if (!IsOurDriver(driver)) return kAudioHardwareBadObjectError;
  if (outInterface == nullptr) return kAudioHardwareIllegalOperationError;
  CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, uuid);
  if (requested == nullptr) return kAudioHardwareIllegalOperationError;
  const CFUUIDBytes bytes = CFUUIDGetUUIDBytes(requested);
  CFRelease(requested);
  // Only the IUnknown and driver-interface identifiers succeed. Any other identifier returns
  // before a reference is taken.
  if (bytes != IUnknownUUID && bytes != kAudioServerPlugInDriverInterfaceUUID) return E_NOINTERFACE;
  CountReference();
  *outInterface = DriverRef();
  return kAudioHardwareNoError;
}

ULONG UlmoAudio_AddRef(void* driver) {
  if (!IsOurDriver(driver)) return 0;
  return CountReference();
}

ULONG UlmoAudio_Release(void* driver) {
  if (!IsOurDriver(driver)) return 0;
  std::lock_guard lock(gState.stateLock);
  // Stops at zero, so extra releases cannot wrap the count.
  if (gState.refCount > 0) --gState.refCount;
  return gState.refCount;
}

OSStatus UlmoAudio_Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) {
  if (!IsOurDriver(driver)) return kAudioHardwareBadObjectError;
  // Stored before the storage read below, which uses the host directly, and before any later
  // announcement that loads it from the state.
  gState.host = host;
  // Settles where host time comes from now, so no IO thread pays for the lookup later.
  HostClockNow();
  // Read before the state lock is taken, because this calls into the host.
  if (host != nullptr) ReadBoxAcquiredFromStorage(host);
  std::lock_guard lock(gState.stateLock);
  CFRelease(gState.boxName);
  gState.boxName = texts::kNullBox;
  // Recomputed for the current rate now that the timebase is known; the zero timestamp depends on
  // it.
  gState.hostTicksPerFrame = HostTicksPerFrameAt(gState.sampleRate);
  return kAudioHardwareNoError;
}

OSStatus UlmoAudio_CreateDevice(AudioServerPlugInDriverRef driver, CFTypeRef, const void*, AudioObjectID*) {
  if (!IsOurDriver(driver)) return kAudioHardwareBadObjectError;
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus UlmoAudio_DestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID) {
  if (!IsOurDriver(driver)) return kAudioHardwareBadObjectError;
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus UlmoAudio_AddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device, const void*) {
  // Only the fixed device is accepted; clients are not recorded.
  if (!IsOurDriver(driver) || device != kObjectID_Device) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

OSStatus UlmoAudio_RemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device, const void*) {
  if (!IsOurDriver(driver) || device != kObjectID_Device) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

}  // namespace ulmo_audio

// Exported with C linkage for the host to look up by name.
extern "C" __attribute__((visibility("default"))) void* UlmoAudioCreate(CFAllocatorRef, CFUUIDRef requestedType) {
  if (requestedType == nullptr || CFGetTypeID(requestedType) != CFUUIDGetTypeID()) return nullptr;
  if (CFUUIDGetUUIDBytes(requestedType) != kAudioServerPlugInTypeUUID) return nullptr;
  // Returns the static reference without counting it, so the reference count is untouched here.
  return ulmo_audio::DriverRef();
}
