#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desk_protocol/DeskModules.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/RepeatingTimer.h"
#include "foundation/runtime/SerialQueue.h"
#include "platform/audio/AudioDevices.h"
#include "platform/audio/LoopbackDevice.h"

namespace ulmo {

// Plays the headset's microphone (801, scrambled 16-bit mono at 48 kHz) into "ULMO Hub Mic" while the
// headset has it switched on (803), making that device the default input meanwhile.
class MicrophoneModule : public MicrophoneProtocol {
 public:
  static constexpr int kSampleRate = 48000;
  // The player is kept this far ahead of the clock; buffers beyond it wait for the next tick.
  static constexpr std::chrono::milliseconds kPlayAhead{30};
  // Queued sound beyond this is dropped, oldest first.
  static constexpr std::chrono::milliseconds kMaxQueued{200};
  static constexpr std::chrono::milliseconds kTick{8};
  // Sound that waits this long at every tick is dropped.
  static constexpr std::chrono::milliseconds kLateWindow{1000};
  // A voice stream that stopped is opened again at once, then at most this often while that fails.
  static constexpr std::chrono::milliseconds kReopenInterval{1000};

  MicrophoneModule(std::shared_ptr<AudioDevices> devices, Clock& clock = SystemClock::Instance());
  ~MicrophoneModule() override;
  MicrophoneModule(const MicrophoneModule&) = delete;
  MicrophoneModule& operator=(const MicrophoneModule&) = delete;

  void ProcessAudioInputCommand(std::int32_t dataType, const std::uint8_t* bytes, std::int32_t length) override;
  void SetEncryptKey(std::uint64_t audioKey) override;
  void ReleaseEngineAndRestoreInput() override;

  // The timer's action, every 8 ms while the headset's microphone is on.
  void PlayQueueAudio() { PlayQueuedBuffers(); }

  // For tests and measurements: waits until the payloads handed in so far are queued, and for a tick
  // in progress.
  void WaitIdle();
  std::size_t QueuedBuffers() const;
  bool CanSendMicData() const { return m_canSendMicData.load(); }
  bool IsTicking() const { return m_timer.IsRunning(); }
  std::optional<std::string> OriginalInput() const;

 private:
  using Buffer = std::vector<float>;

  void ReceiveAudioData(std::vector<std::uint8_t>& payload) const;
  void ConvertBuffer(const std::vector<std::uint8_t>& payload);
  void SetupAudioEngine();
  void PlayQueuedBuffers();
  void SwitchOff();
  void ClearQueue();
  // Takes the current default input as the one to restore, unless one is held or it is "ULMO Hub Mic".
  void RememberOriginalInput();
  std::shared_ptr<AudioPlayback> Player() const;
  // The open loop-back stream into that sink, opened when there is none into it; a failure to open
  // is logged unless `quiet`.
  std::shared_ptr<AudioPlayback> LoopbackStream(const std::string& sinkName, bool quiet = false);
  // While switched on without a player (its stream stopped): opens a new one when one is due. The
  // player to write to, or null.
  std::shared_ptr<AudioPlayback> ReopenedPlayer();

  const std::shared_ptr<AudioDevices> m_devices;
  Clock& m_clock;

  // Presence bit 8 and the key's low byte, the only part the descrambling uses.
  std::atomic<std::uint16_t> m_encryptKey{0};
  std::atomic<bool> m_canSendMicData{false};

  // The player is replaced on the receive queue, by the host on disconnect and at quit, and read on the
  // microphone queue and the timer thread. While switched on it is the loop-back stream; the stream
  // itself stays open while it works: a null sink left without a low-latency stream renders seconds of
  // silence ahead, and every new stream would start that late.
  mutable std::mutex m_engineMutex;
  std::shared_ptr<AudioPlayback> m_audioPlayer;
  std::shared_ptr<AudioPlayback> m_loopbackStream;
  std::string m_loopbackSink;
  std::optional<std::string> m_orgAudioDevice;
  // Switched on (SetupAudioEngine) until released; a stopped player is replaced only meanwhile.
  bool m_engineOn = false;
  SteadyTime m_nextReopen{};

  mutable std::mutex m_audioMutex;
  std::deque<Buffer> m_audioBufferArray;
  std::size_t m_queuedSamples = 0;
  std::uint64_t m_droppedBuffers = 0;
  // The least sound left waiting after any tick since the window started.
  std::size_t m_leastWaiting = 0;
  SteadyTime m_waitWindowStart{};
  SteadyTime m_lastDropLog{};
  bool m_droppedLogged = false;
  // How far the sound written to the player reaches, on the module's clock.
  SteadyTime m_playedUntil{};

  SerialQueue m_microphoneDispatchQueue;
  SerialQueue m_audioDispatchQueue;
  RepeatingTimer m_timer;
};

struct MicrophoneModuleDeps {
  std::shared_ptr<AudioDevices> devices;
  Clock* clock = &SystemClock::Instance();
};

// What the application fills into the desk host's microphone factory.
std::shared_ptr<MicrophoneProtocol> MakeMicrophoneModule(const MicrophoneModuleDeps& deps);

}  // namespace ulmo
