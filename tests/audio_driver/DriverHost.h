#pragma once
// A host for the audio plug-in: loads a private copy of the built library (so every test starts
// from the plug-in's initial state), initialises it with a fake host that keeps a storage map and
// records every announcement and configuration request, and drives the clock by hand.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ulmo_audio/PlugInInterface.h"

namespace ulmo_audio_test {

// The host clock the plug-in sees (nanoseconds): it moves only when a test moves it.
void SetHostTime(std::uint64_t nanoseconds);
void AdvanceHostTime(std::uint64_t nanoseconds);
std::uint64_t HostTime();

// Where the reference count of the next library loaded starts (0 unless set).
void SetReferenceCountStart(std::uint32_t count);

struct Announcement {
  AudioObjectID object;
  std::vector<AudioObjectPropertySelector> selectors;
  std::uint64_t hostTime;
  bool operator==(const Announcement& other) const {
    return object == other.object && selectors == other.selectors;
  }
};

struct ConfigurationRequest {
  AudioObjectID device;
  UInt64 changeAction;
  std::uint64_t hostTime;
};

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  AudioServerPlugInHostRef Ref() const { return &m_interface; }

  // Storage holds a retained reference per key.
  void Store(const std::string& key, CFPropertyListRef value);
  CFPropertyListRef Stored(const std::string& key) const;

  std::vector<Announcement> Announcements() const;
  std::vector<ConfigurationRequest> ConfigurationRequests() const;
  void ClearRecords();
  // Run on the plug-in's calling thread for each announced property and each configuration request,
  // before it is recorded and outside the host's own lock, as a real host's listeners run.
  using AnnouncedReaction = std::function<void(AudioObjectID, AudioObjectPropertySelector)>;
  using RequestReaction = std::function<void(AudioObjectID, UInt64)>;
  void React(AnnouncedReaction onAnnounced, RequestReaction onRequest);
  // Waits (in real time, bounded) until the records satisfy the predicate; true when they do.
  bool WaitFor(const std::function<bool(const FakeHost&)>& predicate,
               std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) const;

 private:
  static FakeHost& From(AudioServerPlugInHostRef host);
  static OSStatus PropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                    const AudioObjectPropertyAddress* addresses);
  static OSStatus CopyFromStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* outData);
  static OSStatus WriteToStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data);
  static OSStatus RequestDeviceConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device,
                                                   UInt64 changeAction, void* changeInfo);

  AudioServerPlugInHostInterface m_interface;  // first, so the plug-in's host pointer leads back here
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::map<std::string, CFPropertyListRef> m_storage;
  std::vector<Announcement> m_announcements;
  std::vector<ConfigurationRequest> m_requests;
  AnnouncedReaction m_onAnnounced;
  RequestReaction m_onRequest;
};

// Path of the library as built, and the factory's signature.
std::filesystem::path BuiltLibraryPath();

class LoadedDriver {
 public:
  enum class Icon { Present, Missing };
  // Loads a fresh copy of the library; with Icon::Missing its bundle carries no resources.
  explicit LoadedDriver(Icon icon = Icon::Present);
  ~LoadedDriver();
  LoadedDriver(const LoadedDriver&) = delete;
  LoadedDriver& operator=(const LoadedDriver&) = delete;

  UlmoAudioCreateFunction Factory() const { return m_factory; }
  std::filesystem::path Folder() const { return m_folder; }

  // Factory, driver interface query and initialisation with the host.
  AudioServerPlugInDriverRef Start(FakeHost& host);
  AudioServerPlugInDriverRef Ref() const { return m_driver; }
  AudioServerPlugInDriverInterface& Ops() const { return **m_driver; }

  // Property access with the global scope and main element unless given.
  bool Has(AudioObjectID object, AudioObjectPropertySelector selector,
           AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal, AudioObjectPropertyElement element = 0) const;
  OSStatus Get(AudioObjectID object, AudioObjectPropertySelector selector, void* data, UInt32 dataSize,
               UInt32* outSize, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
               AudioObjectPropertyElement element = 0, const void* qualifier = nullptr,
               UInt32 qualifierSize = 0) const;
  OSStatus Set(AudioObjectID object, AudioObjectPropertySelector selector, const void* data, UInt32 dataSize,
               const void* qualifier = nullptr, UInt32 qualifierSize = 0) const;

  template <class T>
  T Read(AudioObjectID object, AudioObjectPropertySelector selector,
         AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const {
    T value{};
    UInt32 size = 0;
    const OSStatus status = Get(object, selector, &value, sizeof value, &size, scope);
    if (status != kAudioHardwareNoError || size != sizeof value) throw std::runtime_error("property read failed");
    return value;
  }
  template <class T>
  OSStatus Write(AudioObjectID object, AudioObjectPropertySelector selector, const T& value) const {
    return Set(object, selector, &value, sizeof value);
  }

 private:
  std::filesystem::path m_folder;
  void* m_library = nullptr;
  UlmoAudioCreateFunction m_factory = nullptr;
  AudioServerPlugInDriverRef m_driver = nullptr;
};

// The four-character code of a text of four characters, as the property tables spell selectors.
inline UInt32 Code(const char* text) {
  return (UInt32(UInt8(text[0])) << 24) | (UInt32(UInt8(text[1])) << 16) | (UInt32(UInt8(text[2])) << 8) |
         UInt32(UInt8(text[3]));
}

// Text of a CF string, or "(not a string)".
std::string Text(CFTypeRef string);
// A new CF string for the text.
CFStringRef MakeString(const char* text);

}  // namespace ulmo_audio_test
