/*
 * Declares, with no code of its own, what passes between the audio host and the driver. The host
 * calls through AudioServerPlugInDriverInterface, naming objects by AudioObjectID and properties
 * by AudioObjectPropertyAddress; the driver answers in the records here or calls back through
 * AudioServerPlugInHostInterface. Almost every code is a FourCC, four characters packed with the
 * first in the highest byte, so selectors, scopes, classes and statuses read as text in a hex
 * dump. A few values are taken from OpenCodes.h, so changing them there changes them here too.
 */
#pragma once
// The audio server plug-in interface as this plug-in is written against it: scalar types, the
// property address, the stream and layout records, the driver's interface table and the host's.
// Record layouts carry static_asserts on the sizes that hosts and the property tables rely on.

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "ulmo_audio/CFLite.h"
#include "ulmo_audio/OpenCodes.h"

using UInt8 = std::uint8_t;
using UInt32 = std::uint32_t;
using UInt64 = std::uint64_t;
using SInt32 = std::int32_t;
using Float32 = float;
using Float64 = double;
using OSStatus = std::int32_t;
using HRESULT = std::int32_t;
using ULONG = std::uint32_t;


using AudioObjectID = UInt32;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

using ulmo_audio_codes::FourCC;

// Names one property: which one (selector), from which side (scope: global, input, output or
// play-through) and which element; every property call of the driver table takes one.
struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

// A closed range of sample rates used inside AudioStreamRangedDescription; two doubles with no
// padding make 16 bytes.
struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
};
static_assert(sizeof(AudioValueRange) == 16);

// Describes one stream format: one double plus eight UInt32 fields, 8 + 8 × 4 = 40 bytes, so no
// field may be added or reordered without breaking the assert.
struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  UInt32 mFormatID;
  UInt32 mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// A format together with the sample-rate range it holds over: 40 + 16 = 56 bytes per array
// element.
struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
};
static_assert(sizeof(AudioStreamRangedDescription) == 56);

// One channel's label (such as kAudioChannelLabel_Left or _Right below), its flags and three
// coordinates: 4 + 4 + 3 × 4 = 20 bytes.
struct AudioChannelDescription {
  UInt32 mChannelLabel;
  UInt32 mChannelFlags;
  Float32 mCoordinates[3];
};
static_assert(sizeof(AudioChannelDescription) == 20);

// The plug-in offers exactly two channel descriptions, so the layout is fixed at two entries.
struct AudioChannelLayout {
  // With kAudioChannelLayoutTag_UseChannelDescriptions (0) as the tag, the layout is given by the
  // description array rather than by the tag or the bitmap.
  UInt32 mChannelLayoutTag;
  UInt32 mChannelBitmap;
  // Counts the filled entries of mChannelDescriptions, so it must not exceed 2, the array's fixed
  // length.
  UInt32 mNumberChannelDescriptions;
  AudioChannelDescription mChannelDescriptions[2];
};
// Three UInt32 fields plus two 20-byte descriptions: 12 + 40 = 52 bytes.
static_assert(sizeof(AudioChannelLayout) == 52);

// Announces one custom property: its selector and the types of its data and qualifier, taken from
// the kAudioServerPlugInCustomPropertyDataType values below.
struct AudioServerPlugInCustomPropertyInfo {
  AudioObjectPropertySelector mSelector;
  UInt32 mPropertyDataType;
  UInt32 mQualifierDataType;
};
static_assert(sizeof(AudioServerPlugInCustomPropertyInfo) == 12);

// A point on the device timeline: sample position, host time and the rate relating them; host time
// is in the units the timebase in OpenCodes.h sets at 1/1, that is nanoseconds.
struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt32 mFlags;
  UInt32 mReserved;
};

// Passed to the Begin, Do and End IO calls for one cycle: the counter identifies the cycle, and
// the three timestamps give the current time and the times the input read and the output write
// refer to.
struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  UInt32 mNominalIOBufferFrameSize;
  UInt32 mReserved;
  AudioTimeStamp mCurrentTime;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
};

// Declared ahead so the function pointers of the table can take a pointer to their own table as
// their first argument.
struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;

// What the host offers the plug-in.
struct AudioServerPlugInHostInterface {
  // Tells the host that the listed addresses of one object changed; count is the number of entries
  // at addresses.
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                const AudioObjectPropertyAddress* addresses);
  // Hands out a new reference in *outData (or null when the key holds nothing).
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* outData);
  // The counterpart of CopyFromStorage: a later copy under the same key hands back what was
  // written.
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data);
  // Asks the host to schedule a configuration change; changeAction and changeInfo come back to the
  // driver in PerformDeviceConfigurationChange or AbortDeviceConfigurationChange.
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host, AudioObjectID device,
                                               UInt64 changeAction, void* changeInfo);
};

// A driver reference points to a pointer to this table, which is the driver object's first member,
// so a host reaches an operation as (*driver)->Op(driver, …).
struct AudioServerPlugInDriverInterface;
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;

// The driver's operations, in the slot order hosts index them by.
struct AudioServerPlugInDriverInterface {
  // Slot 0 is unused; it keeps QueryInterface, AddRef and Release in slots 1 to 3, where a
  // COM-style caller expects them.
  void* _reserved;
  // These three take a plain void* rather than the driver reference, because a caller uses them
  // before it knows which interface it holds.
  HRESULT (*QueryInterface)(void* driver, CFUUIDBytes uuid, void** outInterface);
  ULONG (*AddRef)(void* driver);
  ULONG (*Release)(void* driver);
  // Hands the driver the host's table; this is the only slot here that passes it, so the driver
  // needs it kept for PropertiesChanged and storage.
  OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFTypeRef description,
                           const void* clientInfo, AudioObjectID* outDevice);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID device);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device, const void* clientInfo);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 const void* clientInfo);
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                               UInt64 changeAction, void* changeInfo);
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                             UInt64 changeAction, void* changeInfo);
  // The property calls take the object ID, the calling process's ID and an address; HasProperty
  // alone answers with a Boolean instead of an OSStatus.
  Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                         const AudioObjectPropertyAddress* address);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                                 const AudioObjectPropertyAddress* address, Boolean* outIsSettable);
  // The qualifier is an optional extra input of qualifierSize bytes; GetPropertyDataSize reports
  // the bytes needed, while GetPropertyData gets dataSize as the room in outData and reports the
  // bytes written in outSize.
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                  const void* qualifier, UInt32* outSize);
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                              const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                              const void* qualifier, UInt32 dataSize, UInt32* outSize, void* outData);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                              const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                              const void* qualifier, UInt32 dataSize, const void* data);
  // StartIO and StopIO identify the client by a UInt32 ID, not by the pid_t that the property
  // calls use.
  OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
  // Reports the sample time and host time of the latest zero timestamp; a change of outSeed tells
  // the host the timeline was broken.
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                               Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
  // Per cycle the host asks WillDoIOOperation first, then calls BeginIOOperation, DoIOOperation
  // and EndIOOperation for each operation the driver agreed to, all with the same cycle info.
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                                UInt32 operation, Boolean* outWillDo, Boolean* outWillDoInPlace);
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                               UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);
  // The only IO call that names a stream, because an operation such as reading input is carried
  // out per stream.
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                            UInt32 client, UInt32 operation, UInt32 frames,
                            const AudioServerPlugInIOCycleInfo* cycle, void* mainBuffer,
                            void* secondaryBuffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                             UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);
};
// The slots run from _reserved at 0 to EndIOOperation at 22, 23 pointers in all; the assert
// catches any slot added, dropped or moved.
static_assert(offsetof(AudioServerPlugInDriverInterface, EndIOOperation) == 22 * sizeof(void*));

// The factory's signature: allocator (ignored) and the requested plug-in type.
using UlmoAudioCreateFunction = void* (*)(CFAllocatorRef allocator, CFUUIDRef requestedType);

// The plug-in type and the driver interface's ID; the CFUUIDBytes defaulted == compares all
// sixteen bytes.
inline constexpr CFUUIDBytes kAudioServerPlugInTypeUUID{{0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A,
                                                         0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB}};
inline constexpr CFUUIDBytes kAudioServerPlugInDriverInterfaceUUID{
    {0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17}};
// The IUnknown identity, which a QueryInterface caller may ask for besides the driver interface.
inline constexpr CFUUIDBytes IUnknownUUID{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Status codes.
inline constexpr OSStatus kAudioHardwareNoError = 0;
// Each status is the FourCC of its text; since every first character here is below 0x80, these
// codes are positive and distinct from zero.
inline constexpr OSStatus kAudioHardwareBadObjectError = FourCC("!obj");
inline constexpr OSStatus kAudioHardwareIllegalOperationError = FourCC("nope");
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = FourCC("!siz");
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = FourCC("who?");
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = FourCC("unop");
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError = FourCC("!dat");
inline constexpr OSStatus kAudioHardwareUnspecifiedError = FourCC("what");
// 0x80000004 does not fit an int32, so the cast makes it negative, the form failing HRESULTs take.
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80000004u);

// Class IDs.
inline constexpr AudioClassID kAudioObjectClassID = FourCC("aobj");
// The class values that the class and base-class selectors report; volume is a kind of level
// control and mute a kind of boolean control.
inline constexpr AudioClassID kAudioPlugInClassID = FourCC("aplg");
inline constexpr AudioClassID kAudioBoxClassID = FourCC("abox");
inline constexpr AudioClassID kAudioDeviceClassID = FourCC("adev");
inline constexpr AudioClassID kAudioStreamClassID = FourCC("astr");
inline constexpr AudioClassID kAudioLevelControlClassID = FourCC("lvel");
inline constexpr AudioClassID kAudioVolumeControlClassID = FourCC("vlme");
inline constexpr AudioClassID kAudioBooleanControlClassID = FourCC("togl");
inline constexpr AudioClassID kAudioMuteControlClassID = FourCC("mute");

// Scopes and elements.
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = ulmo_audio_codes::kScopeGlobal;
// Input and output are plain FourCCs, while global and play-through come from OpenCodes.h.
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = FourCC("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = FourCC("outp");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopePlayThrough =
    ulmo_audio_codes::kScopePlayThrough;
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = ulmo_audio_codes::kElementMain;
inline constexpr AudioObjectID kAudioObjectUnknown = ulmo_audio_codes::kObjectUnknown;

// Selectors shared by every object.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyBaseClass = FourCC("bcls");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = FourCC("clas");
// The owner selector reports the ID of the object that owns the one queried.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwner = FourCC("stdv");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = FourCC("lnam");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyModelName = FourCC("lmod");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = FourCC("lmak");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = FourCC("ownd");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyIdentify = FourCC("iden");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertySerialNumber = FourCC("snum");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyFirmwareVersion = FourCC("fwvn");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyCustomPropertyInfoList = FourCC("cust");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyControlList = FourCC("ctrl");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyElementName = FourCC("lchn");

// Plug-in object.
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyBoxList = FourCC("box#");
// The translate selectors take a CFStringRef UID as qualifier and answer with the matching
// object's ID, kAudioObjectUnknown when none matches.
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToBox = FourCC("uidb");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyDeviceList = FourCC("dev#");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToDevice = FourCC("uidd");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyResourceBundle = FourCC("rsrc");
// Data-type values for AudioServerPlugInCustomPropertyInfo: a string or a general property list.
inline constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeCFString = FourCC("cfst");
inline constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeCFPropertyList = FourCC("plst");

// Box object.
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyBoxUID = FourCC("buid");
// The box and device transport-type selectors share "tran", just as device and stream latency
// share "ltnc"; the object queried decides which one is meant.
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyTransportType = FourCC("tran");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyHasAudio = FourCC("bhau");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyHasVideo = FourCC("bhvi");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyHasMIDI = FourCC("bhmi");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyIsProtected = FourCC("bpro");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyAcquired = FourCC("bxon");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyAcquisitionFailed = FourCC("bxof");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyDeviceList = FourCC("bdv#");
// The transport-type value a virtual box or device reports.
inline constexpr UInt32 kAudioDeviceTransportTypeVirtual = FourCC("virt");

// Device object.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = FourCC("uid ");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = FourCC("muid");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = FourCC("tran");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyRelatedDevices = FourCC("akin");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyClockDomain = FourCC("clkd");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = FourCC("livn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = FourCC("goin");
// "dflt" asks whether the device can be the default for ordinary sound, "sflt" for system sounds.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice = FourCC("dflt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = FourCC("sflt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = FourCC("hidn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = FourCC("ltnc");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = FourCC("saft");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = FourCC("stm#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = FourCC("nsrt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates = FourCC("nsr#");
// The number of frames between two zero timestamps that GetZeroTimeStamp reports.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyZeroTimeStampPeriod = FourCC("ring");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIcon = FourCC("icon");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelsForStereo = FourCC("dch2");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelLayout = FourCC("srnd");

// Stream objects.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyIsActive = FourCC("sact");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = FourCC("sdir");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyTerminalType = FourCC("term");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyStartingChannel = FourCC("schn");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = FourCC("ltnc");
// The format selectors answer with an AudioStreamBasicDescription, and the available-format
// selectors with an array of AudioStreamRangedDescription.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = FourCC("sfmt");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyPhysicalFormat = FourCC("pft ");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailableVirtualFormats = FourCC("sfma");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailablePhysicalFormats = FourCC("pfta");
inline constexpr UInt32 kAudioStreamTerminalTypeMicrophone = FourCC("micr");
inline constexpr UInt32 kAudioStreamTerminalTypeSpeaker = FourCC("spkr");

// Controls.
inline constexpr AudioObjectPropertySelector kAudioControlPropertyScope = FourCC("cscp");
inline constexpr AudioObjectPropertySelector kAudioControlPropertyElement = FourCC("celm");
// A level can be read or set as a scalar or in decibels; the convert selectors turn one into the
// other for a value passed in the data.
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyScalarValue = FourCC("lcsv");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelValue = FourCC("lcdv");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelRange = FourCC("lcdr");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertScalarToDecibels = FourCC("lcsd");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertDecibelsToScalar = FourCC("lcds");
inline constexpr AudioObjectPropertySelector kAudioBooleanControlPropertyValue = FourCC("bcvl");

// Stream format.
inline constexpr UInt32 kAudioFormatLinearPCM = FourCC("lpcm");
// Flags are bits that combine: a float, packed format has 1 | 8 = 9 in mFormatFlags.
inline constexpr UInt32 kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr UInt32 kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr UInt32 kAudioChannelLayoutTag_UseChannelDescriptions = 0;
// The labels set in mChannelLabel of the two channel descriptions of the layout.
inline constexpr UInt32 kAudioChannelLabel_Left = 1;
inline constexpr UInt32 kAudioChannelLabel_Right = 2;

// IO operations.
inline constexpr UInt32 kAudioServerPlugInIOOperationReadInput = FourCC("read");
// Operation codes passed as the operation argument to the IO calls of the driver table.
inline constexpr UInt32 kAudioServerPlugInIOOperationWriteMix = FourCC("rite");
