#pragma once

#include <chrono>
#include <memory>

#include "platform/audio/AudioDevices.h"

namespace ulmo {

class PulseConnection;

// The PulseAudio (or PipeWire-Pulse) server through one threaded main loop and one context, connected
// when first needed and again after the server went away. No call waits longer than the time-out,
// whatever the server does.
class PulseAudioDevices : public AudioDevices {
 public:
  explicit PulseAudioDevices(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  ~PulseAudioDevices() override;

  std::optional<std::vector<std::string>> DeviceNames() override;
  std::optional<std::vector<AudioDevice>> Sinks() override;
  std::optional<std::vector<AudioDevice>> Sources() override;
  std::optional<std::string> DefaultSource() override;
  bool SetDefaultSource(const std::string& name) override;
  std::optional<std::string> DefaultSink() override;
  bool SetDefaultSink(const std::string& name) override;
  bool SetSinkMute(const std::string& sinkName, bool mute) override;
  std::optional<bool> SinkMute(const std::string& sinkName) override;
  bool SuspendSink(const std::string& sinkName, bool suspend) override;
  std::optional<std::vector<PlayingStream>> PlayingStreams() override;
  bool MoveStream(std::uint32_t streamIndex, const std::string& sinkName) override;
  std::optional<std::vector<RecordingStream>> RecordingStreams() override;
  bool MoveRecording(std::uint32_t streamIndex, const std::string& sourceName) override;
  std::optional<std::uint32_t> LoadModule(const std::string& module, const std::string& arguments) override;
  bool UnloadModule(std::uint32_t moduleIndex) override;
  std::shared_ptr<AudioPlayback> OpenPlayback(const std::string& sinkName) override;
  std::unique_ptr<AudioRecording> OpenRecording(const std::string& sourceName, int sampleRate, int channels) override;

 private:
  std::chrono::steady_clock::time_point Deadline() const { return std::chrono::steady_clock::now() + m_timeout; }
  std::optional<std::pair<std::string, std::string>> DefaultNames();

  std::chrono::milliseconds m_timeout;
  std::shared_ptr<PulseConnection> m_connection;
};

// The backend the application uses on this machine.
std::shared_ptr<AudioDevices> MakeSystemAudioDevices();

}  // namespace ulmo
