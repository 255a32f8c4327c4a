/*
 * A fake audio server that a test controls completely. A hand-moved clock and the reference-count
 * start live in two process-wide atomics, and the plug-in reaches them through the two exported C
 * hooks at the end. FakeHost puts its host interface table first, so its static callbacks can turn
 * the host pointer the plug-in hands back into the FakeHost, then record or serve storage under
 * one mutex and wake WaitFor through a condition variable. LoadedDriver copies the built library
 * into a fresh temporary folder and opens it, and Start runs the factory, the interface query and
 * Initialize in that order. Property helpers then go through Ops.
 */
#include "DriverHost.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <stdexcept>

namespace ulmo_audio_test {
namespace {

// Starts far from zero so that a clock anchored here is visibly not the origin.
std::atomic<std::uint64_t> gHostTime{1'000'000'000'000ull};
// Read by UlmoAudioReferenceCountStart. Tests set it before constructing a LoadedDriver and put it
// back to 0 right after.
std::atomic<std::uint32_t> gReferenceCountStart{0};

// Any key that is not a string maps to "(not a string)", so all such keys share one storage slot.
std::string KeyText(CFStringRef key) { return Text(key); }

}  // namespace

void SetHostTime(std::uint64_t nanoseconds) { gHostTime = nanoseconds; }
// An atomic add, so concurrent advances are not lost. The sum wraps modulo 2^64.
void AdvanceHostTime(std::uint64_t nanoseconds) { gHostTime += nanoseconds; }
std::uint64_t HostTime() { return gHostTime; }
void SetReferenceCountStart(std::uint32_t count) { gReferenceCountStart = count; }

// The kind is checked before the pointer is cast. Both a non-string and a string with no UTF-8
// pointer give the placeholder text.
std::string Text(CFTypeRef string) {
  const char* text = CFGetTypeID(string) == CFStringGetTypeID()
                         ? CFStringGetCStringPtr(static_cast<CFStringRef>(string), kCFStringEncodingUTF8)
                         : nullptr;
  return text == nullptr ? "(not a string)" : text;
}

// The caller owns the returned string at count 1 and must release it.
CFStringRef MakeString(const char* text) {
  return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

// The table entries follow the order of the host interface's members. Each one is a static
// function that finds its FakeHost through From.
FakeHost::FakeHost()
    : m_interface{&FakeHost::PropertiesChanged, &FakeHost::CopyFromStorage, &FakeHost::WriteToStorage,
                  &FakeHost::RequestDeviceConfigurationChange} {}

// Storage holds exactly one retained reference per key. The record lists hold no CF objects.
FakeHost::~FakeHost() {
  for (auto& [key, value] : m_storage) CFRelease(value);
}

// This is valid only while m_interface stays the first member, because Ref hands out its address
// as the host reference.
FakeHost& FakeHost::From(AudioServerPlugInHostRef host) {
  return *reinterpret_cast<FakeHost*>(const_cast<AudioServerPlugInHostInterface*>(host));
}

// The new value is retained before the old one is released. Storing the value already held under
// the key (count 1) takes it to 2 and back to 1, instead of freeing it first.
void FakeHost::Store(const std::string& key, CFPropertyListRef value) {
  std::lock_guard lock(m_mutex);
  CFRetain(value);
  if (auto it = m_storage.find(key); it != m_storage.end()) CFRelease(it->second);
  m_storage[key] = value;
  m_changed.notify_all();
}

// Returns a borrowed reference that is not retained. It stays valid only while the key is not
// overwritten and the host lives.
CFPropertyListRef FakeHost::Stored(const std::string& key) const {
  std::lock_guard lock(m_mutex);
  auto it = m_storage.find(key);
  return it == m_storage.end() ? nullptr : it->second;
}

// Returns a copy taken under the lock, so the caller can inspect it while the plug-in's thread
// keeps appending.
std::vector<Announcement> FakeHost::Announcements() const {
  std::lock_guard lock(m_mutex);
  return m_announcements;
}

std::vector<ConfigurationRequest> FakeHost::ConfigurationRequests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

// Storage and the reactions are kept.
void FakeHost::ClearRecords() {
  std::lock_guard lock(m_mutex);
  m_announcements.clear();
  m_requests.clear();
}

// The callbacks copy these under the lock and call the copies outside it, so replacing them never
// races with a running reaction.
void FakeHost::React(AnnouncedReaction onAnnounced, RequestReaction onRequest) {
  std::lock_guard lock(m_mutex);
  m_onAnnounced = std::move(onAnnounced);
  m_onRequest = std::move(onRequest);
}

// The predicate runs without the lock because it usually calls Announcements or
// ConfigurationRequests, which lock the same non-recursive mutex. Each wakeup, including a
// spurious one, just re-checks the predicate. On timeout the predicate is checked one last time,
// so a record that arrives right at the deadline still counts.
bool FakeHost::WaitFor(const std::function<bool(const FakeHost&)>& predicate, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(m_mutex);
  while (true) {
    lock.unlock();
    if (predicate(*this)) return true;
    lock.lock();
    if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      return predicate(*this);
    }
  }
}

// The reaction is copied under the lock and run outside it, so a reaction may call back into the
// plug-in or into this host without deadlocking.
OSStatus FakeHost::PropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                     const AudioObjectPropertyAddress* addresses) {
  FakeHost& self = From(host);
  const AnnouncedReaction react = [&] {
    std::lock_guard lock(self.m_mutex);
    return self.m_onAnnounced;
  }();
  // Runs once per address, in order, before anything is recorded.
  for (UInt32 i = 0; i < count && react; ++i) react(object, addresses[i].mSelector);
  // The host time comes from the test clock at the moment of the call. Announcement's operator==
  // ignores it.
  Announcement announcement{object, {}, HostTime()};
  for (UInt32 i = 0; i < count; ++i) {
    // Every announcement the plug-in makes names global scope, element 0.
    if (addresses[i].mScope != kAudioObjectPropertyScopeGlobal || addresses[i].mElement != 0) {
      // Any address outside global scope or element 0 is recorded as selector 0, so a comparison
      // against the expected selectors shows the mismatch.
      announcement.selectors.push_back(0);
      continue;
    }
    announcement.selectors.push_back(addresses[i].mSelector);
  }
  // Notified under the lock: a test may end (and destroy this host) as soon as it sees the record.
  std::lock_guard lock(self.m_mutex);
  self.m_announcements.push_back(std::move(announcement));
  self.m_changed.notify_all();
  return 0;
}

// For a key that is present, outData receives a retained reference the caller must release. A
// missing key yields null, and status is 0 in both cases.
OSStatus FakeHost::CopyFromStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* outData) {
  FakeHost& self = From(host);
  std::lock_guard lock(self.m_mutex);
  auto it = self.m_storage.find(KeyText(key));
  *outData = it == self.m_storage.end() ? nullptr : CFRetain(it->second);
  return 0;
}

// Store takes its own reference, so the value outlives the plug-in's release of it.
OSStatus FakeHost::WriteToStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data) {
  From(host).Store(KeyText(key), data);
  return 0;
}

// changeInfo is ignored. The reaction runs before the request is recorded with the current test
// clock.
OSStatus FakeHost::RequestDeviceConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device,
                                                    UInt64 changeAction, void*) {
  FakeHost& self = From(host);
  const RequestReaction react = [&] {
    std::lock_guard lock(self.m_mutex);
    return self.m_onRequest;
  }();
  if (react) react(device, changeAction);
  std::lock_guard lock(self.m_mutex);
  self.m_requests.push_back({device, changeAction, HostTime()});
  self.m_changed.notify_all();
  return 0;
}

// The path is fixed at build time by the ULMO_AUDIO_DRIVER_PATH definition.
std::filesystem::path BuiltLibraryPath() { return ULMO_AUDIO_DRIVER_PATH; }

LoadedDriver::LoadedDriver(Icon icon) {
  namespace fs = std::filesystem;
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the string's own mutable buffer is
  // passed to it.
  std::string folder = (fs::temp_directory_path() / "ulmo-adrv-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) throw std::runtime_error("no temporary folder");
  m_folder = folder;
  const fs::path built = BuiltLibraryPath();
  const fs::path copy = m_folder / built.filename();
  fs::copy_file(built, copy);
  if (icon == Icon::Present) {
    fs::create_directories(m_folder / "Resources");
    // The icon goes into Resources beside the copy, at the same relative place it has next to the
    // built library.
    fs::copy_file(built.parent_path() / "Resources" / "DeviceIcon.icns", m_folder / "Resources" / "DeviceIcon.icns");
  }
  // A distinct file is a distinct load, with its own process-wide state. It is never unloaded:
  // the plug-in's background thread may outlive the test.
  m_library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_library == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  // The factory is looked up by the one name the library exports.
  m_factory = reinterpret_cast<UlmoAudioCreateFunction>(dlsym(m_library, "UlmoAudioCreate"));
  if (m_factory == nullptr) throw std::runtime_error("no factory");
}

LoadedDriver::~LoadedDriver() {
  // Work the plug-in still has queued must not reach a host that is gone.
  if (m_driver != nullptr) Ops().Initialize(m_driver, nullptr);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(m_folder, ignored);
}

// The factory result points to a pointer to the function table. m_driver is set before Initialize,
// so even when initialisation fails the destructor still detaches the plug-in from the host.
AudioServerPlugInDriverRef LoadedDriver::Start(FakeHost& host) {
  CFUUIDRef type = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, kAudioServerPlugInTypeUUID);
  void* created = m_factory(kCFAllocatorDefault, type);
  CFRelease(type);
  // A null result means the factory refused the plug-in type.
  if (created == nullptr) throw std::runtime_error("factory refused the plug-in type");
  void* driver = nullptr;
  auto** table = static_cast<AudioServerPlugInDriverInterface**>(created);
  // A successful query takes one reference, so a started driver has a count of 1.
  if ((*table)->QueryInterface(created, kAudioServerPlugInDriverInterfaceUUID, &driver) != 0) {
    throw std::runtime_error("no driver interface");
  }
  m_driver = static_cast<AudioServerPlugInDriverRef>(driver);
  if (Ops().Initialize(m_driver, host.Ref()) != 0) throw std::runtime_error("initialisation failed");
  return m_driver;
}

bool LoadedDriver::Has(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                       AudioObjectPropertyElement element) const {
  const AudioObjectPropertyAddress address{selector, scope, element};
  // Client process ID 0 is passed.
  return Ops().HasProperty(m_driver, object, 0, &address);
}

OSStatus LoadedDriver::Get(AudioObjectID object, AudioObjectPropertySelector selector, void* data, UInt32 dataSize,
                           UInt32* outSize, AudioObjectPropertyScope scope, AudioObjectPropertyElement element,
                           const void* qualifier, UInt32 qualifierSize) const {
  const AudioObjectPropertyAddress address{selector, scope, element};
  // The arguments are reordered to the interface's order: qualifier size, qualifier, data size,
  // out size, data.
  return Ops().GetPropertyData(m_driver, object, 0, &address, qualifierSize, qualifier, dataSize, outSize, data);
}

OSStatus LoadedDriver::Set(AudioObjectID object, AudioObjectPropertySelector selector, const void* data,
                           UInt32 dataSize, const void* qualifier, UInt32 qualifierSize) const {
  // Unlike Get, the scope is always global and the element always 0.
  const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, 0};
  return Ops().SetPropertyData(m_driver, object, 0, &address, qualifierSize, qualifier, dataSize, data);
}

}  // namespace ulmo_audio_test

// The plug-in looks this up in the executable and takes its time from it.
extern "C" __attribute__((visibility("default"))) std::uint64_t UlmoAudioHostClockHook() {
  // Every time the plug-in sees comes from the test-controlled clock.
  return ulmo_audio_test::HostTime();
}

// The plug-in asks this once per load for the count to start from.
extern "C" __attribute__((visibility("default"))) std::uint32_t UlmoAudioReferenceCountStart() {
  // Called by the plug-in, which sets its reference count from the returned value.
  return ulmo_audio_test::gReferenceCountStart;
}
