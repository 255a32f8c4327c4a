#include "audio_input/MicrophoneModule.h"

#include <utility>

#include "desk_protocol/ChannelCryption.h"
#include "desk_protocol/Console.h"
#include "foundation/log/Log.h"

namespace ulmo {

namespace {

constexpr std::int32_t kMicrophoneAudio = 801;
constexpr std::int32_t kMicrophoneToggle = 803;
constexpr std::uint16_t kKeyPresent = 0x100;
constexpr const char* kTag = "MicrophoneModule";

std::size_t SamplesIn(std::chrono::milliseconds span) {
  return static_cast<std::size_t>(span.count()) * MicrophoneModule::kSampleRate / 1000;
}

Duration DurationOf(std::size_t samples) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
      static_cast<double>(samples) / MicrophoneModule::kSampleRate));
}

void LogAndPrint(LogLevel level, const std::string& text, const char* tag) {
  WriteUlmoDeskLog(level, text, tag);
  PrintLine(text);
}

}  // namespace

MicrophoneModule::MicrophoneModule(std::shared_ptr<AudioDevices> devices, Clock& clock)
    : m_devices(std::move(devices)),
      m_clock(clock),
      m_microphoneDispatchQueue("MicQueue", clock),
      m_audioDispatchQueue("com.ulmohub.doinputevent", clock),
      m_timer(m_audioDispatchQueue, kTick, [this] { PlayQueueAudio(); }) {
  std::string name;
  if (auto current = m_devices->DefaultSource()) {
    if (auto sources = m_devices->Sources()) {
      for (const auto& source : *sources)
        if (source.name == *current) name = source.description;
    }
  }
  RememberOriginalInput();
  LogAndPrint(LogLevel::info, "Current audio device name " + name, "");
  if (auto device = FindLoopbackDevice(*m_devices)) {
    LoopbackStream(device->sinkName);
  } else {
    WriteUlmoDeskLog(LogLevel::error, "Cannot find Ulmo Audio device ID", "");
  }
  // The timer ticks only while the headset's microphone is on: an idle hub wakes nobody every 8 ms.
}

MicrophoneModule::~MicrophoneModule() {
  m_timer.Stop();
  m_microphoneDispatchQueue.Stop();
  m_audioDispatchQueue.Stop();
}

void MicrophoneModule::SetEncryptKey(std::uint64_t audioKey) {
  m_encryptKey.store(static_cast<std::uint16_t>(kKeyPresent | (audioKey & 0xFF)));
}

void MicrophoneModule::ProcessAudioInputCommand(std::int32_t dataType, const std::uint8_t* bytes,
                                                std::int32_t length) {
  if (dataType == kMicrophoneAudio) {
    // Without a whole sample there is nothing to play.
    if (bytes == nullptr || length < 2) return;
    if ((m_encryptKey.load() & kKeyPresent) == 0 || !m_canSendMicData.load()) return;
    auto payload = std::make_shared<std::vector<std::uint8_t>>(bytes, bytes + length);
    m_microphoneDispatchQueue.async([this, payload] {
      ReceiveAudioData(*payload);
      ConvertBuffer(*payload);
    });
    return;
  }
  if (dataType == kMicrophoneToggle) {
    if (bytes == nullptr || length < 1) {
      WriteUlmoDeskLog(LogLevel::warning, "Audio input command 803 without its value ignored", kTag);
      return;
    }
    // Only 1 switches on; any other value switches off, and the log says so.
    const bool on = bytes[0] == 1;
    m_canSendMicData.store(on);
    LogAndPrint(LogLevel::info, std::string("Client toggle ") + (on ? "true" : "false"), kTag);
    if (on) {
      SetupAudioEngine();
    } else {
      SwitchOff();
    }
    return;
  }
  WriteUlmoDeskLog(LogLevel::warning, "Unknown audio input command", kTag);
}

void MicrophoneModule::ReceiveAudioData(std::vector<std::uint8_t>& payload) const {
  const std::uint16_t key = m_encryptKey.load();
  if ((key & kKeyPresent) == 0 || payload.empty()) return;
  DescrambleAudio(static_cast<std::uint8_t>(key & 0xFF), payload.data(), payload.size());
}

void MicrophoneModule::ConvertBuffer(const std::vector<std::uint8_t>& payload) {
  if (!Player()) return;
  // Little-endian 16-bit samples; an odd last byte is no sample. Full scale 32768 becomes 1.0.
  const std::size_t frames = payload.size() / 2;
  Buffer buffer(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(payload[2 * i]) |
                                                  static_cast<std::uint16_t>(payload[2 * i + 1]) << 8);
    buffer[i] = static_cast<float>(sample) / 32768.0f;
  }
  // The player is checked under the queue's lock: a switch-off drops the player first and then clears
  // the queue, so nothing of this session can slip in after the clear.
  std::lock_guard lock(m_audioMutex);
  if (!Player()) return;
  m_queuedSamples += frames;
  m_audioBufferArray.push_back(std::move(buffer));
  // Payloads arriving faster than they play would otherwise delay the voice without end.
  const std::size_t limit = SamplesIn(kMaxQueued);
  while (m_queuedSamples > limit && m_audioBufferArray.size() > 1) {
    m_queuedSamples -= m_audioBufferArray.front().size();
    m_audioBufferArray.pop_front();
    ++m_droppedBuffers;
  }
}

void MicrophoneModule::PlayQueuedBuffers() {
  auto player = Player();
  if (!player) player = ReopenedPlayer();
  if (!player) return;
  std::vector<Buffer> due;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(m_audioMutex);
    const SteadyTime now = m_clock.Steady();
    // After a gap the player has run dry: what comes now starts from now.
    if (m_playedUntil < now) m_playedUntil = now;
    const SteadyTime horizon = now + kPlayAhead;
    while (!m_audioBufferArray.empty() && m_playedUntil < horizon) {
      Buffer buffer = std::move(m_audioBufferArray.front());
      m_audioBufferArray.pop_front();
      m_queuedSamples -= buffer.size();
      m_playedUntil += DurationOf(buffer.size());
      due.push_back(std::move(buffer));
    }
    // Sound that waited at every tick of a whole second is delay a burst left behind (or a headset
    // whose clock runs a little fast); it would never go away, so it is dropped, oldest first.
    if (m_waitWindowStart == SteadyTime{}) {
      m_waitWindowStart = now;
      m_leastWaiting = m_queuedSamples;
    }
    m_leastWaiting = std::min(m_leastWaiting, m_queuedSamples);
    if (now - m_waitWindowStart >= kLateWindow) {
      std::size_t excess = m_leastWaiting;
      while (!m_audioBufferArray.empty() && m_audioBufferArray.front().size() <= excess) {
        excess -= m_audioBufferArray.front().size();
        m_queuedSamples -= m_audioBufferArray.front().size();
        m_audioBufferArray.pop_front();
        ++m_droppedBuffers;
      }
      m_leastWaiting = m_queuedSamples;
      m_waitWindowStart = now;
    }
    // At most one line a second about dropped sound.
    if (m_droppedBuffers > 0 && (!m_droppedLogged || now - m_lastDropLog >= std::chrono::seconds(1))) {
      dropped = std::exchange(m_droppedBuffers, 0);
      m_lastDropLog = now;
      m_droppedLogged = true;
    }
  }
  if (dropped > 0) {
    WriteUlmoDeskLog(LogLevel::warning,
                     "Dropped " + std::to_string(dropped) + " late microphone buffers", kTag);
  }
  for (const auto& buffer : due) {
    if (player->Write(buffer.data(), buffer.size())) continue;
    // The stream is gone or no longer plays (the device or the server went, the server dropped or
    // stalled it): said once, and while the headset still talks a new stream is opened at the
    // next tick, so "ULMO Hub Mic" does not stay silent until the microphone is switched again.
    bool first = false;
    {
      std::lock_guard lock(m_engineMutex);
      if (m_loopbackStream == player) {
        m_loopbackStream.reset();
        first = true;
      }
      if (m_audioPlayer == player) m_audioPlayer.reset();
      m_nextReopen = SteadyTime{};
    }
    if (first) WriteUlmoDeskLog(LogLevel::error, "ULMO Hub Mic playback stopped", kTag);
    break;
  }
}

void MicrophoneModule::SetupAudioEngine() {
  auto device = FindLoopbackDevice(*m_devices);
  if (!device) {
    WriteUlmoDeskLog(LogLevel::error, "Cannot find Ulmo Audio device ID", "");
    return;
  }
  RememberOriginalInput();
  m_devices->SetDefaultSource(device->sourceName);
  auto player = LoopbackStream(device->sinkName);
  {
    std::lock_guard lock(m_engineMutex);
    m_audioPlayer = player;
    m_engineOn = player != nullptr;
  }
  {
    std::lock_guard lock(m_audioMutex);
    m_playedUntil = SteadyTime{};
  }
  if (player) m_timer.Start();
}

std::shared_ptr<AudioPlayback> MicrophoneModule::ReopenedPlayer() {
  const SteadyTime now = m_clock.Steady();
  {
    std::lock_guard lock(m_engineMutex);
    if (m_audioPlayer || !m_engineOn) return m_audioPlayer;
    if (now < m_nextReopen) return nullptr;
    m_nextReopen = now + kReopenInterval;
  }
  auto device = FindLoopbackDevice(*m_devices);
  auto stream = device ? LoopbackStream(device->sinkName, true) : nullptr;
  if (!stream) return nullptr;
  {
    std::lock_guard lock(m_engineMutex);
    // Switched off meanwhile: the stream stays open for the next switch-on, unused.
    if (!m_engineOn) return nullptr;
    m_audioPlayer = stream;
  }
  {
    std::lock_guard lock(m_audioMutex);
    m_playedUntil = SteadyTime{};
  }
  WriteUlmoDeskLog(LogLevel::info, "ULMO Hub Mic playback opened again", kTag);
  return stream;
}

std::shared_ptr<AudioPlayback> MicrophoneModule::LoopbackStream(const std::string& sinkName, bool quiet) {
  {
    std::lock_guard lock(m_engineMutex);
    if (m_loopbackStream && m_loopbackSink == sinkName) return m_loopbackStream;
  }
  auto stream = m_devices->OpenPlayback(sinkName);
  if (!stream && !quiet) WriteUlmoDeskLog(LogLevel::error, "Cannot start the ULMO Hub Mic playback", kTag);
  std::shared_ptr<AudioPlayback> old;
  {
    std::lock_guard lock(m_engineMutex);
    old = std::exchange(m_loopbackStream, stream);
    m_loopbackSink = sinkName;
  }
  // A stream into another sink closes here, outside the lock.
  return stream;
}

void MicrophoneModule::SwitchOff() { ReleaseEngineAndRestoreInput(); }

void MicrophoneModule::ReleaseEngineAndRestoreInput() {
  std::optional<std::string> original;
  {
    std::lock_guard lock(m_engineMutex);
    m_audioPlayer.reset();
    m_engineOn = false;
    original = m_orgAudioDevice;
  }
  // No player: nothing would be played until the next switch-on starts the timer again.
  m_timer.Stop();
  // Sound queued for this session must not play at the next switch-on.
  ClearQueue();
  if (original) m_devices->SetDefaultSource(*original);
}

void MicrophoneModule::ClearQueue() {
  std::lock_guard lock(m_audioMutex);
  m_audioBufferArray.clear();
  m_queuedSamples = 0;
  m_leastWaiting = 0;
}

void MicrophoneModule::RememberOriginalInput() {
  {
    std::lock_guard lock(m_engineMutex);
    if (m_orgAudioDevice) return;
  }
  auto current = m_devices->DefaultSource();
  if (!current) return;
  if (auto device = FindLoopbackDevice(*m_devices); device && device->sourceName == *current) return;
  if (auto sources = m_devices->Sources()) {
    for (const auto& source : *sources)
      if (source.name == *current && source.description == kLoopbackDescription) return;
  }
  std::lock_guard lock(m_engineMutex);
  if (!m_orgAudioDevice) m_orgAudioDevice = *current;
}

std::shared_ptr<AudioPlayback> MicrophoneModule::Player() const {
  std::lock_guard lock(m_engineMutex);
  return m_audioPlayer;
}

std::optional<std::string> MicrophoneModule::OriginalInput() const {
  std::lock_guard lock(m_engineMutex);
  return m_orgAudioDevice;
}

void MicrophoneModule::WaitIdle() {
  m_microphoneDispatchQueue.sync([] {});
  m_audioDispatchQueue.sync([] {});
}

std::size_t MicrophoneModule::QueuedBuffers() const {
  std::lock_guard lock(m_audioMutex);
  return m_audioBufferArray.size();
}

std::shared_ptr<MicrophoneProtocol> MakeMicrophoneModule(const MicrophoneModuleDeps& deps) {
  return std::make_shared<MicrophoneModule>(deps.devices, *deps.clock);
}

}  // namespace ulmo
