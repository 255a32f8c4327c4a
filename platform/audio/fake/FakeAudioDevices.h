/*
 * An in-memory audio server for tests, with sinks, sources, defaults, mutes, playing and recording
 * streams and loaded modules kept in plain vectors and maps under one mutex. Every call that
 * changes something goes through Change, which answers false without logging while unreachable and
 * otherwise appends its log entry before applying, even when the change then fails. Reads go
 * through List and Read, which answer none while unreachable. LoadModule builds devices from its
 * argument text and can hide them for some listings. UnloadModule sends streams and recordings to
 * the defaults before the module's devices are removed.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "platform/audio/AudioDevices.h"

namespace ulmo {

// A playback stream that keeps what was written; a test can make it fail as if its sink went away.
class FakeAudioPlayback : public AudioPlayback {
 public:
  explicit FakeAudioPlayback(std::string sinkName) : sinkName(std::move(sinkName)) {}
  // Once Kill has run, a write is refused and neither its samples nor its count are kept, as a
  // stream whose sink is gone would answer.
  bool Write(const float* samples, std::size_t count) override {
    std::lock_guard lock(m_mutex);
    if (!m_alive) return false;
    m_samples.insert(m_samples.end(), samples, samples + count);
    m_writes.push_back(count);
    return true;
  }
  std::vector<float> Samples() const {
    std::lock_guard lock(m_mutex);
    return m_samples;
  }
  // Sample count of every write, in order.
  std::vector<std::size_t> Writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
  }
  void Kill() {
    std::lock_guard lock(m_mutex);
    m_alive = false;
  }
  const std::string sinkName;

 private:
  mutable std::mutex m_mutex;
  bool m_alive = true;
  std::vector<float> m_samples;
  std::vector<std::size_t> m_writes;
};

// A recording that hands out what the test pushed.
class FakeAudioRecording : public AudioRecording {
 public:
  FakeAudioRecording(int rate, int channels) : m_rate(rate), m_channels(channels) {}
  int SampleRate() const override { return m_rate; }
  int Channels() const override { return m_channels; }
  std::vector<float> Read(std::chrono::milliseconds) override { return {}; }

 private:
  int m_rate;
  int m_channels;
};

// An in-memory audio server: sinks, sources, defaults, mutes, playing streams and the modules that made
// devices, with every changing call written to a log the tests read. "Unreachable" plays a server that
// does not answer.
class FakeAudioDevices : public AudioDevices {
 public:
  // Indices come from one counter in call order, so "spk" is 0, its monitor "spk.monitor" is 1 and
  // "mic" is 2; no mute is stored, so both read as unmuted.
  FakeAudioDevices() {
    AddSink("spk", "Speakers");
    AddSource("mic", "Built-in Microphone");
    m_defaultSink = "spk";
    m_defaultSource = "mic";
  }

  // Overrides the listed names (the list of devices is used when none were set).
  void SetDeviceNames(std::optional<std::vector<std::string>> names) {
    std::lock_guard lock(m_mutex);
    m_names = std::move(names);
    // The flag stays set even for a none, so DeviceNames then answers none while reachable, like a
    // server that cannot be asked.
    m_namesSet = true;
  }
  // Atomic and taken without the mutex, so a test can flip it while another thread is inside a
  // call.
  void SetReachable(bool reachable) { m_reachable = reachable; }
  // Devices of modules loaded from now on stay out of the lists for that many listings of either
  // kind, as PipeWire lists a new device a moment after its module is loaded.
  void SetListingLag(int listings) {
    std::lock_guard lock(m_mutex);
    // Applies only to modules loaded afterwards: the lag is copied into m_hiddenFor when
    // LoadModule runs.
    m_listingLag = listings;
  }
  std::uint32_t AddSink(const std::string& name, const std::string& description,
                        std::uint32_t module = AudioDevice::kNoModule) {
    std::lock_guard lock(m_mutex);
    std::uint32_t index = m_nextIndex++;
    m_sinks.push_back({index, name, description, module});
    // Each sink brings its monitor, owned by the same module, so hiding or unloading that module
    // affects both.
    m_sources.push_back({m_nextIndex++, name + ".monitor", "Monitor of " + description, module});
    return index;
  }
  void AddSource(const std::string& name, const std::string& description,
                 std::uint32_t module = AudioDevice::kNoModule) {
    std::lock_guard lock(m_mutex);
    m_sources.push_back({m_nextIndex++, name, description, module});
  }
  // A program starts playing into the sink of that name; its stream index.
  std::uint32_t AddStream(const std::string& application, const std::string& sinkName) {
    std::lock_guard lock(m_mutex);
    return AddStreamLocked(application, sinkName, false);
  }
  // A program starts recording from the source of that name; its stream index.
  std::uint32_t AddRecording(const std::string& application, const std::string& sourceName) {
    std::lock_guard lock(m_mutex);
    std::uint32_t index = m_nextIndex++;
    // An unknown source name gives the source index 0xFFFFFFFF, which matches no listed source.
    m_recordings.push_back({index, IndexOf(m_sources, sourceName), application, false});
    return index;
  }
  std::optional<std::string> SourceOfRecording(std::uint32_t streamIndex) const {
    std::lock_guard lock(m_mutex);
    for (const auto& r : m_recordings) {
      if (r.index != streamIndex) continue;
      for (const auto& source : m_sources)
        if (source.index == r.sourceIndex) return source.name;
    }
    return std::nullopt;
  }
  std::optional<std::string> SinkOfStream(std::uint32_t streamIndex) const {
    std::lock_guard lock(m_mutex);
    for (const auto& s : m_streams) {
      if (s.index != streamIndex) continue;
      for (const auto& sink : m_sinks)
        if (sink.index == s.sinkIndex) return sink.name;
    }
    return std::nullopt;
  }
  std::vector<std::string> CallLog() const {
    std::lock_guard lock(m_mutex);
    return m_log;
  }
  void ClearCallLog() {
    std::lock_guard lock(m_mutex);
    m_log.clear();
  }
  std::vector<std::shared_ptr<FakeAudioPlayback>> Playbacks() const {
    std::lock_guard lock(m_mutex);
    return m_playbacks;
  }
  std::size_t LoadedModules() const {
    std::lock_guard lock(m_mutex);
    return m_modules.size();
  }
  // Counts DeviceNames calls only, including those made while unreachable, since the count goes up
  // before the check.
  int Calls() const { return m_calls; }

  std::optional<std::vector<std::string>> DeviceNames() override {
    ++m_calls;
    if (!m_reachable) return std::nullopt;
    std::lock_guard lock(m_mutex);
    // Set names win over the device list, and the list is sinks first, then every source, monitors
    // included.
    if (m_namesSet) return m_names;
    std::vector<std::string> names;
    for (const auto& d : m_sinks) names.push_back(d.description);
    for (const auto& d : m_sources) names.push_back(d.description);
    return names;
  }
  std::optional<std::vector<AudioDevice>> Sinks() override { return List(m_sinks); }
  std::optional<std::vector<AudioDevice>> Sources() override { return List(m_sources); }
  std::optional<std::string> DefaultSource() override { return Read(m_defaultSource); }
  std::optional<std::string> DefaultSink() override { return Read(m_defaultSink); }
  bool SetDefaultSource(const std::string& name) override {
    return Change("SetDefaultSource " + name, [&] { return Exists(m_sources, name) && (m_defaultSource = name, true); });
  }
  bool SetDefaultSink(const std::string& name) override {
    // A name missing from the sinks leaves the default unchanged and returns false, though the
    // entry is still logged.
    return Change("SetDefaultSink " + name, [&] { return Exists(m_sinks, name) && (m_defaultSink = name, true); });
  }
  bool SetSinkMute(const std::string& sinkName, bool mute) override {
    return Change("SetSinkMute " + sinkName + (mute ? " 1" : " 0"),
                  [&] { return Exists(m_sinks, sinkName) && (m_mutes[sinkName] = mute, true); });
  }
  bool SuspendSink(const std::string& sinkName, bool suspend) override {
    // Only checks that the sink exists; no suspended state is kept, so tests see suspension only
    // in the call log.
    return Change("SuspendSink " + sinkName + (suspend ? " 1" : " 0"), [&] { return Exists(m_sinks, sinkName); });
  }
  std::optional<bool> SinkMute(const std::string& sinkName) override {
    if (!m_reachable) return std::nullopt;
    std::lock_guard lock(m_mutex);
    if (!Exists(m_sinks, sinkName)) return std::nullopt;
    // An unset entry reads false through the map's operator[], so a sink never muted reads as
    // unmuted.
    return m_mutes[sinkName];
  }
  std::optional<std::vector<PlayingStream>> PlayingStreams() override {
    if (!m_reachable) return std::nullopt;
    std::lock_guard lock(m_mutex);
    return m_streams;
  }
  bool MoveStream(std::uint32_t streamIndex, const std::string& sinkName) override {
    return Change("MoveStream " + std::to_string(streamIndex) + " " + sinkName, [&] {
      // IndexOf answers 0xFFFFFFFF for a missing sink; that value, compared here, refuses the
      // move.
      std::uint32_t sink = IndexOf(m_sinks, sinkName);
      for (auto& s : m_streams) {
        // Our own streams are opened so that the server refuses to move them.
        if (s.index == streamIndex && sink != AudioDevice::kNoModule && !s.ours) {
          s.sinkIndex = sink;
          return true;
        }
      }
      return false;
    });
  }
  std::optional<std::vector<RecordingStream>> RecordingStreams() override {
    if (!m_reachable) return std::nullopt;
    std::lock_guard lock(m_mutex);
    return m_recordings;
  }
  bool MoveRecording(std::uint32_t streamIndex, const std::string& sourceName) override {
    return Change("MoveRecording " + std::to_string(streamIndex) + " " + sourceName, [&] {
      std::uint32_t source = IndexOf(m_sources, sourceName);
      for (auto& r : m_recordings) {
        if (r.index == streamIndex && source != AudioDevice::kNoModule && !r.ours) {
          r.sourceIndex = source;
          return true;
        }
      }
      return false;
    });
  }
  std::optional<std::uint32_t> LoadModule(const std::string& module, const std::string& arguments) override {
    if (!m_reachable) return std::nullopt;
    std::uint32_t index;
    {
      std::lock_guard lock(m_mutex);
      m_log.push_back("LoadModule " + module + " " + arguments);
      index = m_nextModule++;
      m_modules.push_back(index);
    }
    // For "sink_properties='device.description=\"ULMO Hub Mic\"'" this reads "ULMO Hub Mic";
    // without the key the description is empty.
    std::string description = Quoted(arguments, "device.description=\"");
    if (module == "module-null-sink") AddSink(Argument(arguments, "sink_name="), description, index);
    // Any other module name is still counted and logged but makes no device.
    if (module == "module-remap-source") AddSource(Argument(arguments, "source_name="), description, index);
    std::lock_guard lock(m_mutex);
    // The hiding is keyed by module, so a null sink's monitor stays hidden along with the sink.
    if (m_listingLag > 0) m_hiddenFor[index] = m_listingLag;
    return index;
  }
  bool UnloadModule(std::uint32_t moduleIndex) override {
    return Change("UnloadModule " + std::to_string(moduleIndex), [&] {
      auto it = std::find(m_modules.begin(), m_modules.end(), moduleIndex);
      if (it == m_modules.end()) return false;
      m_modules.erase(it);
      auto fromModule = [&](const AudioDevice& d) { return d.ownerModule == moduleIndex; };
      // Streams of an unloaded sink fall back to the default sink, as on the server.
      for (const auto& sink : m_sinks) {
        if (!fromModule(sink)) continue;
        for (auto& s : m_streams)
          if (s.sinkIndex == sink.index) s.sinkIndex = IndexOf(m_sinks, m_defaultSink);
      }
      // Recordings of its sources fall back to the default source.
      for (const auto& source : m_sources) {
        if (!fromModule(source)) continue;
        for (auto& r : m_recordings)
          if (r.sourceIndex == source.index) r.sourceIndex = IndexOf(m_sources, m_defaultSource);
      }
      // Devices go only after every stream and recording has been moved, so no stream points at an
      // index that was just freed.
      std::erase_if(m_sinks, fromModule);
      std::erase_if(m_sources, fromModule);
      return true;
    });
  }
  std::shared_ptr<AudioPlayback> OpenPlayback(const std::string& sinkName) override {
    if (!m_reachable) return nullptr;
    std::lock_guard lock(m_mutex);
    // Logged before the existence check, so a refused open still appears in the call log.
    m_log.push_back("OpenPlayback " + sinkName);
    if (!Exists(m_sinks, sinkName)) return nullptr;
    auto playback = std::make_shared<FakeAudioPlayback>(sinkName);
    m_playbacks.push_back(playback);
    // Marked ours, so MoveStream refuses it, and it is listed under the application "ULMO Hub".
    AddStreamLocked("ULMO Hub", sinkName, true);
    return playback;
  }
  std::unique_ptr<AudioRecording> OpenRecording(const std::string& sourceName, int sampleRate,
                                                int channels) override {
    if (!m_reachable) return nullptr;
    std::lock_guard lock(m_mutex);
    m_log.push_back("OpenRecording " + sourceName);
    if (!Exists(m_sources, sourceName)) return nullptr;
    return std::make_unique<FakeAudioRecording>(sampleRate, channels);
  }

 private:
  static bool Exists(const std::vector<AudioDevice>& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](const AudioDevice& d) { return d.name == name; });
  }
  static std::uint32_t IndexOf(const std::vector<AudioDevice>& list, const std::string& name) {
    for (const auto& d : list)
      if (d.name == name) return d.index;
    // The same 0xFFFFFFFF as kNoModule doubles as the not-found index for devices and streams.
    return AudioDevice::kNoModule;
  }
  static std::string Argument(const std::string& arguments, const std::string& key) {
    auto at = arguments.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    // When no blank follows, npos minus at still reaches past the end, so substr takes the rest:
    // "sink_name=ulmo_hub_mic rate=48000" gives "ulmo_hub_mic".
    return arguments.substr(at, arguments.find(' ', at) - at);
  }
  static std::string Quoted(const std::string& arguments, const std::string& key) {
    auto at = arguments.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    // Takes the text up to the next double quote after the key.
    return arguments.substr(at, arguments.find('"', at) - at);
  }
  std::uint32_t AddStreamLocked(const std::string& application, const std::string& sinkName, bool ours) {
    std::uint32_t index = m_nextIndex++;
    m_streams.push_back({index, IndexOf(m_sinks, sinkName), application, ours});
    return index;
  }
  std::optional<std::vector<AudioDevice>> List(const std::vector<AudioDevice>& list) {
    if (!m_reachable) return std::nullopt;
    std::lock_guard lock(m_mutex);
    std::vector<AudioDevice> shown;
    for (const auto& d : list)
      if (!m_hiddenFor.contains(d.ownerModule)) shown.push_back(d);
    // Each listing of either kind counts down every hidden module at once: with a lag of 2, the
    // first two listings after the load omit the devices, the second erases the entry, and the
    // third shows them.
    for (auto it = m_hiddenFor.begin(); it != m_hiddenFor.end();) it = --it->second <= 0 ? m_hiddenFor.erase(it) : ++it;
    return shown;
  }
  std::optional<std::string> Read(const std::string& value) {
    if (!m_reachable) return std::nullopt;
    std::lock_guard lock(m_mutex);
    return value;
  }
  template <typename Fn>
  bool Change(std::string entry, Fn&& fn) {
    // Reachability is checked before the mutex is taken, so an unreachable call neither blocks nor
    // logs.
    if (!m_reachable) return false;
    std::lock_guard lock(m_mutex);
    m_log.push_back(std::move(entry));
    return fn();
  }

  mutable std::mutex m_mutex;
  std::atomic<bool> m_reachable{true};
  std::atomic<int> m_calls{0};
  bool m_namesSet = false;
  std::optional<std::vector<std::string>> m_names;
  std::vector<AudioDevice> m_sinks;
  std::vector<AudioDevice> m_sources;
  std::vector<PlayingStream> m_streams;
  std::vector<RecordingStream> m_recordings;
  std::map<std::string, bool> m_mutes;
  std::string m_defaultSink;
  std::string m_defaultSource;
  std::vector<std::uint32_t> m_modules;
  int m_listingLag = 0;
  std::map<std::uint32_t, int> m_hiddenFor;  // module -> listings it stays hidden for
  std::vector<std::string> m_log;
  std::vector<std::shared_ptr<FakeAudioPlayback>> m_playbacks;
  // Shared by sinks, sources, monitors, playing streams and recordings, so no two of them ever get
  // the same index.
  std::uint32_t m_nextIndex = 0;
  // Module numbers come from their own counter starting at 100, kept apart from device and stream
  // indices.
  std::uint32_t m_nextModule = 100;
};

}  // namespace ulmo
