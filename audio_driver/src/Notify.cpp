/*
 * Carries the driver's calls back into its host: property-change announcements, sample-rate change
 * requests and the box-acquired storage write. Each reads the host pointer once and returns
 * quietly when there is no host or the needed callback is missing. The rate request compares under
 * the state lock, releases it, and then makes the host call on the background thread, so no host
 * callback runs with that lock held.
 */
#include "Notify.h"

#include <array>

#include "Platform.h"
#include "State.h"
#include "Texts.h"

namespace ulmo_audio {

// Addresses live on the stack in a two-slot array, so any selectors after the second are dropped
// rather than announced.
void Announce(AudioObjectID object, std::initializer_list<AudioObjectPropertySelector> selectors) {
  AudioServerPlugInHostRef host = gState.host.load();
  if (host == nullptr || host->PropertiesChanged == nullptr) return;
  std::array<AudioObjectPropertyAddress, 2> addresses{};
  UInt32 count = 0;
  for (AudioObjectPropertySelector selector : selectors) {
    if (count == addresses.size()) break;
    addresses[count++] = {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  }
  host->PropertiesChanged(host, object, count, addresses.data());
}

// The comparison is exact, so the same rate asked for twice is sent once. True means only that a
// request was queued, even if the host turns out to be gone when the task runs.
bool RequestSampleRateChangeIfNew(Float64 sampleRate) {
  {
    std::lock_guard lock(gState.stateLock);
    if (gState.sampleRate == sampleRate) return false;
  }
  // The lock's scope has ended here; the host is read again inside the task because it may change
  // before the task runs.
  DispatchAsync([sampleRate] {
    AudioServerPlugInHostRef host = gState.host.load();
    if (host == nullptr || host->RequestDeviceConfigurationChange == nullptr) return;
    host->RequestDeviceConfigurationChange(host, kObjectID_Device, static_cast<UInt64>(sampleRate), nullptr);
  });
  return true;
}

void WriteBoxAcquiredToStorage(bool acquired) {
  AudioServerPlugInHostRef host = gState.host.load();
  if (host == nullptr || host->WriteToStorage == nullptr) return;
  host->WriteToStorage(host, texts::kStorageKeyBoxAcquired, acquired ? kCFBooleanTrue : kCFBooleanFalse);
}

}  // namespace ulmo_audio
