#pragma once
// The plug-in's calls back into its host. None of them may be made with the state lock held,
// except the storage write that the box's acquired property makes.

#include <initializer_list>

#include "ulmo_audio/PlugInInterface.h"

namespace ulmo_audio {

// Announces changes of the given selectors, each in global scope, element 0.
void Announce(AudioObjectID object, std::initializer_list<AudioObjectPropertySelector> selectors);
inline bool IsSupportedSampleRate(Float64 rate) { return rate == 44100.0 || rate == 48000.0; }
// When the rate differs from the current one, asks the host (from the background thread) to change
// the device's configuration to it, and answers true. The rate itself changes only when the host
// performs the change.
bool RequestSampleRateChangeIfNew(Float64 sampleRate);
void WriteBoxAcquiredToStorage(bool acquired);

}  // namespace ulmo_audio
