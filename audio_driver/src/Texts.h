/*
 * Each text is a CFString object built at compile time, plus a CFStringRef constant pointing at
 * it. Getters such as the plug-in's manufacturer and the stream names copy that one reference into
 * the caller's buffer.
 */
#pragma once
// The constant texts the objects hand out.

#include "ulmo_audio/CFLite.h"

namespace ulmo_audio::texts {

// Expands to two inline definitions: constant-initialized storage named name##Object and a
// constexpr pointer to it. Being inline, every file that includes this header shares the one
// object.
#define ULMO_AUDIO_TEXT(name, text)                                   \
  inline constinit CFStringObject name##Object = CFConstString(text); \
  inline constexpr CFStringRef name = &name##Object;

ULMO_AUDIO_TEXT(kNullBox, "Null Box")
ULMO_AUDIO_TEXT(kNullModel, "Null Model")
ULMO_AUDIO_TEXT(kBoxManufacturer, "Apple Inc.")
ULMO_AUDIO_TEXT(kSerialNumber, "00000001")
ULMO_AUDIO_TEXT(kFirmwareVersion, "1.0")
ULMO_AUDIO_TEXT(kBoxUID, "ULMOHubAudioBox_UID")
ULMO_AUDIO_TEXT(kDeviceUID, "ULMOHubAudioDevice_UID")
ULMO_AUDIO_TEXT(kDeviceModelUID, "ULMOHubAudioDevice_ModelUID")
ULMO_AUDIO_TEXT(kDeviceName, "ULMO Hub Mic")
ULMO_AUDIO_TEXT(kDeviceManufacturer, "ManufacturerName")
ULMO_AUDIO_TEXT(kCustomPropertyValue, "UlmoAudio PlugIn Custom Property")
ULMO_AUDIO_TEXT(kEmpty, "")
ULMO_AUDIO_TEXT(kStorageKeyBoxAcquired, "box acquired")
ULMO_AUDIO_TEXT(kBundleIdentifier, "com.zyl.audio.ULMOHubAudio")
ULMO_AUDIO_TEXT(kIconResource, "DeviceIcon.icns")
ULMO_AUDIO_TEXT(kInputStreamName, "InputStreamName")
ULMO_AUDIO_TEXT(kOutputStreamName, "OutputStreamName")
ULMO_AUDIO_TEXT(kMasterElementName, "MasterElementName")
ULMO_AUDIO_TEXT(kLeftElementName, "LeftElementName")
ULMO_AUDIO_TEXT(kRightElementName, "RightElementName")
ULMO_AUDIO_TEXT(kUnknownElementName, "unknown")

#undef ULMO_AUDIO_TEXT

}  // namespace ulmo_audio::texts
