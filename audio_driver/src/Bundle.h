#pragma once
// The plug-in's bundle: the folder that holds the shared library, with its resources beside it.

#include "ulmo_audio/CFLite.h"

namespace ulmo_audio {

// A new file URL of the named resource in the bundle with this identifier; null when the bundle
// is not ours or the resource is not there.
CFURLRef CopyBundleResourceURL(CFStringRef bundleIdentifier, CFStringRef resourceName);

}  // namespace ulmo_audio
