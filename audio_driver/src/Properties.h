#pragma once
// The shape every object's properties share: a table of the selectors it answers (with whether
// each is settable and its size), and the object's own get and set. The dispatcher applies the
// rules common to all objects; the objects only say what is theirs.

#include <algorithm>
#include <cstring>
#include <span>

#include "ulmo_audio/PlugInInterface.h"

namespace ulmo_audio {

enum class Presence { Always, InputOrOutputScope, ElementsUpToTwo };

inline constexpr UInt32 kSizeVaries = 0xFFFFFFFFu;

struct PropertySpec {
  AudioObjectPropertySelector selector;
  bool settable;
  UInt32 size;  // kSizeVaries: the object's dynamic size answers
  Presence presence = Presence::Always;
};

struct PropertyRequest {
  AudioObjectID object;
  const AudioObjectPropertyAddress& address;
  UInt32 qualifierSize;
  const void* qualifier;
};

// Writes a property's value into the caller's buffer under the size rules: a single value needs
// room for all of it, a list is cut to the whole entries that fit.
class DataWriter {
 public:
  DataWriter(UInt32 capacity, UInt32* outSize, void* data) : m_capacity(capacity), m_outSize(outSize), m_data(data) {}

  bool Fits(UInt32 bytes) const { return m_capacity >= bytes; }
  UInt32 Capacity() const { return m_capacity; }
  void* Data() const { return m_data; }

  template <class T>
  OSStatus Value(const T& value) {
    if (!Fits(sizeof(T))) return kAudioHardwareBadPropertySizeError;
    std::memcpy(m_data, &value, sizeof(T));
    *m_outSize = sizeof(T);
    return kAudioHardwareNoError;
  }

  template <class T, std::size_t N>
  OSStatus List(std::span<const T, N> entries) {
    const std::size_t count = std::min<std::size_t>(entries.size(), m_capacity / sizeof(T));
    if (count > 0) std::memcpy(m_data, entries.data(), count * sizeof(T));
    *m_outSize = static_cast<UInt32>(count * sizeof(T));
    return kAudioHardwareNoError;
  }

 private:
  UInt32 m_capacity;
  UInt32* m_outSize;
  void* m_data;
};

// What every object answers alike ('bcls', 'clas', 'stdv') comes from these three fields; the
// table lists only the object's other selectors.
struct ObjectProperties {
  AudioClassID baseClass;
  AudioClassID objectClass;
  AudioObjectID owner;
  std::span<const PropertySpec> specs;
  OSStatus (*dynamicSize)(const PropertyRequest& request, UInt32* outSize);
  OSStatus (*get)(const PropertyRequest& request, DataWriter& out);
  OSStatus (*set)(const PropertyRequest& request, UInt32 dataSize, const void* data);
};

// For objects whose sizes are all fixed.
inline OSStatus NoDynamicSize(const PropertyRequest&, UInt32*) { return kAudioHardwareUnknownPropertyError; }

extern const ObjectProperties kPlugInProperties;
extern const ObjectProperties kBoxProperties;
extern const ObjectProperties kDeviceProperties;
extern const ObjectProperties kStreamProperties;
extern const ObjectProperties kVolumeProperties;
extern const ObjectProperties kMuteProperties;

// Reads a set's data as exactly one T: '!siz' for any other size, 'nope' without data.
template <class T>
OSStatus ReadSetData(UInt32 dataSize, const void* data, T& out) {
  if (dataSize != sizeof(T)) return kAudioHardwareBadPropertySizeError;
  if (data == nullptr) return kAudioHardwareIllegalOperationError;
  std::memcpy(&out, data, sizeof(T));
  return kAudioHardwareNoError;
}

// The one CF reference a qualifier of size 8 carries; null when the qualifier is missing or of another size.
bool ReadQualifierReference(const PropertyRequest& request, CFTypeRef& out);

}  // namespace ulmo_audio
