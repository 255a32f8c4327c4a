/*
 * Declares every operation the host can reach through the driver's interface table. Entry.cpp
 * fills the table in this order, and IO.cpp defines the IO and configuration-change operations.
 * Each operation first checks that it was given this driver, and where it takes a device, that the
 * device is the single fixed one.
 */
#pragma once
// The driver's operations, one per slot of its interface table.

#include "ulmo_audio/PlugInInterface.h"

namespace ulmo_audio {

// Takes a reference only when it answers with an interface, so a failed query leaves the count
// unchanged.
HRESULT UlmoAudio_QueryInterface(void* driver, CFUUIDBytes uuid, void** outInterface);
ULONG UlmoAudio_AddRef(void* driver);
// Stops at zero instead of wrapping; the table and state are static, so nothing is freed at zero.
ULONG UlmoAudio_Release(void* driver);
// Must run before IO, because it sets the ticks-per-frame value the zero timestamp uses.
OSStatus UlmoAudio_Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
// Always refuses, after the driver check; the device set is fixed.
OSStatus UlmoAudio_CreateDevice(AudioServerPlugInDriverRef driver, CFTypeRef description,
                                const void* clientInfo, AudioObjectID* outDevice);
OSStatus UlmoAudio_DestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID device);
// Clients are not tracked: any client info is accepted for the one device.
OSStatus UlmoAudio_AddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device, const void* clientInfo);
OSStatus UlmoAudio_RemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                      const void* clientInfo);
// The change action carries the new sample rate as an integer, for example 48000. Only 44100 and
// 48000 are taken, and any other value answers a bad-object error.
OSStatus UlmoAudio_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                                    UInt64 changeAction, void* changeInfo);
OSStatus UlmoAudio_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                                  UInt64 changeAction, void* changeInfo);
Boolean UlmoAudio_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                              const AudioObjectPropertyAddress* address);
OSStatus UlmoAudio_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                                      const AudioObjectPropertyAddress* address, Boolean* outIsSettable);
OSStatus UlmoAudio_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                                       const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                       const void* qualifier, UInt32* outSize);
OSStatus UlmoAudio_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                                   const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                   const void* qualifier, UInt32 dataSize, UInt32* outSize, void* outData);
OSStatus UlmoAudio_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                                   const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                   const void* qualifier, UInt32 dataSize, const void* data);
// Calls nest: only the first start resets the clock and clears the ring, and only the last stop
// halts IO. A stop with no start outstanding is refused.
OSStatus UlmoAudio_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
OSStatus UlmoAudio_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
// Moves the timestamp forward by at most one period per call, so a host that polls rarely sees the
// clock catch up over several calls.
OSStatus UlmoAudio_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                                    Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
// Claims only ReadInput and WriteMix, both done in place.
OSStatus UlmoAudio_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                                     UInt32 operation, Boolean* outWillDo, Boolean* outWillDoInPlace);
OSStatus UlmoAudio_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                                    UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);
// Frame counts above the ring's size are refused. A refused read still zeroes the buffer.
OSStatus UlmoAudio_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                                 UInt32 client, UInt32 operation, UInt32 frames,
                                 const AudioServerPlugInIOCycleInfo* cycle, void* mainBuffer,
                                 void* secondaryBuffer);
OSStatus UlmoAudio_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                                  UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);

}  // namespace ulmo_audio
