#pragma once
// Values this implementation chose where the plug-in interface leaves them open. Every other code in
// PlugInInterface.h is fixed by the interface itself; these are ours, so they live together here.

#include <cstdint>

namespace ulmo_audio_codes {

constexpr std::uint32_t FourCC(const char (&c)[5]) {
  return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
         (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}

// Property address scopes beside input ('inpt') and output ('outp').
inline constexpr std::uint32_t kScopeGlobal = FourCC("glob");
inline constexpr std::uint32_t kScopePlayThrough = FourCC("ptru");

// The element every announcement names, and the "no object" owner of the plug-in.
inline constexpr std::uint32_t kElementMain = 0;
inline constexpr std::uint32_t kObjectUnknown = 0;

// Host time is CLOCK_MONOTONIC in nanoseconds, so the timebase is 1/1.
inline constexpr std::uint32_t kTimebaseNumerator = 1;
inline constexpr std::uint32_t kTimebaseDenominator = 1;

// A test host replaces the host clock by exporting a function of this name and type
// (std::uint64_t (*)()) from its executable; the plug-in looks it up once, on first use.
inline constexpr const char* kHostClockHookSymbol = "UlmoAudioHostClockHook";

// A test host may start a load's reference count elsewhere than 0 by exporting a function of this
// name and type (std::uint32_t (*)()) from its executable, so that the count's ceiling is reached in
// a few calls instead of four billion. The plug-in asks it once, as the library is loaded.
inline constexpr const char* kReferenceCountStartHookSymbol = "UlmoAudioReferenceCountStart";

// The bundle is the folder that holds the shared library; its resources lie in this sub-folder.
inline constexpr const char* kResourceFolder = "Resources";

// Identifies the CF-like object kinds across every copy of the layer that shares objects.
enum TypeID : std::uint32_t {
  kTypeString = 1,
  kTypeBoolean = 2,
  kTypeNumber = 3,
  kTypeUUID = 4,
  kTypeURL = 5,
};

}  // namespace ulmo_audio_codes
