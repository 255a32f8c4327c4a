#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ulmo {

// One sink or source. The index is only a hint of the moment it was listed: the server hands out new
// indices whenever a module reloads, so devices are remembered and addressed by name.
struct AudioDevice {
  std::uint32_t index = 0;
  std::string name;         // the server's stable identifier
  std::string description;  // what users see
  std::uint32_t ownerModule = kNoModule;  // the server module that made it, if any
  static constexpr std::uint32_t kNoModule = 0xFFFFFFFFu;
};

// A program's playback stream and the sink it plays into.
struct PlayingStream {
  std::uint32_t index = 0;
  std::uint32_t sinkIndex = 0;
  std::string application;
  // Played by this process (through any of its connections to the server): the headset's voice
  // into "ULMO Hub Mic", say. Routing never moves these.
  bool ours = false;
};

// A program recording from a source: one that records what a sink plays records its monitor.
struct RecordingStream {
  std::uint32_t index = 0;
  std::uint32_t sourceIndex = 0;
  std::string application;
  bool ours = false;
};

// Float samples, 48 kHz, mono, written into one sink. Writes are copied before they return.
class AudioPlayback {
 public:
  virtual ~AudioPlayback() = default;
  // False when the stream is gone (the sink was unloaded, the server stopped).
  virtual bool Write(const float* samples, std::size_t count) = 0;
};

// Interleaved float samples recorded from one source at the rate and channel count it was opened with.
class AudioRecording {
 public:
  virtual ~AudioRecording() = default;
  virtual int SampleRate() const = 0;
  virtual int Channels() const = 0;
  // Waits up to the time-out for at least one frame, then returns every whole frame recorded so far
  // (empty on time-out or when the stream is gone).
  virtual std::vector<float> Read(std::chrono::milliseconds timeout) = 0;
};

// The computer's audio server: its devices, its defaults, the programs playing, and streams of our own.
// Every call is bounded in time and answers "none"/false when the server cannot be asked.
class AudioDevices {
 public:
  virtual ~AudioDevices() = default;
  // The names users see for every device, playback and recording, in the server's order; none when
  // the server cannot be asked (not running, not answering in time).
  virtual std::optional<std::vector<std::string>> DeviceNames() = 0;

  virtual std::optional<std::vector<AudioDevice>> Sinks() = 0;
  // Monitors of sinks included (their descriptions start "Monitor of ").
  virtual std::optional<std::vector<AudioDevice>> Sources() = 0;
  virtual std::optional<std::string> DefaultSource() = 0;
  virtual bool SetDefaultSource(const std::string& name) = 0;
  virtual std::optional<std::string> DefaultSink() = 0;
  virtual bool SetDefaultSink(const std::string& name) = 0;
  virtual bool SetSinkMute(const std::string& sinkName, bool mute) = 0;
  virtual std::optional<bool> SinkMute(const std::string& sinkName) = 0;
  // A suspended sink plays nothing and holds no sound ahead of the present.
  virtual bool SuspendSink(const std::string& sinkName, bool suspend) = 0;

  virtual std::optional<std::vector<PlayingStream>> PlayingStreams() = 0;
  virtual bool MoveStream(std::uint32_t streamIndex, const std::string& sinkName) = 0;
  virtual std::optional<std::vector<RecordingStream>> RecordingStreams() = 0;
  virtual bool MoveRecording(std::uint32_t streamIndex, const std::string& sourceName) = 0;

  // Loads a server module with its argument text; the module's index, or none.
  virtual std::optional<std::uint32_t> LoadModule(const std::string& module, const std::string& arguments) = 0;
  virtual bool UnloadModule(std::uint32_t moduleIndex) = 0;

  // Null when the sink or source is missing or the stream does not start in time. Our streams stay
  // on the device they were opened on: the server will not move them to another one.
  virtual std::shared_ptr<AudioPlayback> OpenPlayback(const std::string& sinkName) = 0;
  virtual std::unique_ptr<AudioRecording> OpenRecording(const std::string& sourceName, int sampleRate,
                                                        int channels) = 0;
};

}  // namespace ulmo
