/*
 * Runs one capture stream on a grab thread of its own, with an optional PulseAudio recorder beside
 * it. Outputs are added first; StartCapture then launches GrabLoop, which wakes once per frame
 * interval, reads the configuration under m_mutex, and hands a screen sample to the delegate only
 * when the region changed or a frame was forced. Audio is switched on and off by UpdateAudio under
 * m_audioMutex. StopCapture, which the destructor also calls, sets m_stopping, joins the thread
 * and drops the recorder.
 */
#include "platform/capture/linux/X11CaptureStream.h"

#include <chrono>

#include "foundation/log/Log.h"
#include "foundation/runtime/Thread.h"
#include "platform/capture/linux/PulseAudioRecorder.h"
#include "platform/capture/linux/X11FrameGrabber.h"

namespace ulmo {
namespace {
constexpr const char* kTag = "CaptureStream";

// A zero or negative value or timescale falls back to 16 ms. Otherwise, value 1 over timescale 60
// gives 1'000'000'000 / 60 = 16'666'666 ns.
std::chrono::nanoseconds FrameInterval(const StreamConfiguration& c) {
  if (c.minimumFrameIntervalTimescale <= 0 || c.minimumFrameIntervalValue <= 0) return std::chrono::milliseconds(16);
  return std::chrono::nanoseconds(c.minimumFrameIntervalValue * 1'000'000'000LL / c.minimumFrameIntervalTimescale);
}
}  // namespace

X11CaptureStream::X11CaptureStream(std::string displayName, ContentFilter filter, StreamConfiguration configuration,
                                   CaptureStreamDelegate* delegate, std::shared_ptr<X11CaptureSystem::Shared> shared)
    : m_displayName(std::move(displayName)),
      m_filter(std::move(filter)),
      m_delegate(delegate),
      m_shared(std::move(shared)),
      m_configuration(configuration) {}

X11CaptureStream::~X11CaptureStream() { StopCapture(); }

std::optional<std::string> X11CaptureStream::AddStreamOutput(StreamOutputType type, const std::string& queueLabel) {
  std::lock_guard lock(m_mutex);
  // The grab thread reads the output flags and labels without the mutex, so they may only change
  // before it exists.
  if (m_started) return std::string("outputs are added before the stream starts");
  if (type == StreamOutputType::screen) {
    m_hasScreen = true;
    m_screenLabel = queueLabel;
  } else if (type == StreamOutputType::audio) {
    m_hasAudio = true;
    m_audioLabel = queueLabel;
  } else {
    return std::string("unknown stream output type");
  }
  return std::nullopt;
}

void X11CaptureStream::StartCapture() {
  bool audio = false;
  {
    std::lock_guard lock(m_mutex);
    // m_stopping is never cleared, so a stream that was stopped cannot start again.
    if (m_started || m_stopping) return;
    m_started = true;
    audio = m_configuration.capturesAudio;
    // The thread is created under the lock, so a concurrent StopCapture finds it in m_thread.
    m_thread = std::thread([this] { GrabLoop(); });
  }
  UpdateAudio(audio);
}

std::optional<std::string> X11CaptureStream::StopCapture() {
  std::thread thread;
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    // A thread cannot join itself, so a call made on the grab thread (from a delegate callback)
    // leaves the thread in m_thread.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) thread = std::move(m_thread);
  }
  m_wake.notify_all();
  if (thread.joinable()) thread.join();
  // The recorder goes only after the grab thread has ended, and under m_audioMutex so that it
  // cannot cross an UpdateAudio call.
  std::lock_guard audioLock(m_audioMutex);
  m_recorder.reset();
  return std::nullopt;
}

std::optional<std::string> X11CaptureStream::UpdateConfiguration(const StreamConfiguration& configuration) {
  bool running = false;
  {
    std::lock_guard lock(m_mutex);
    m_configuration = configuration;
    // Audio is switched only while running; before start, StartCapture takes capturesAudio from
    // the stored configuration.
    running = m_started && !m_stopping;
  }
  m_wake.notify_all();
  if (running) UpdateAudio(configuration.capturesAudio);
  return std::nullopt;
}

void X11CaptureStream::UpdateAudio(bool wanted) {
  std::lock_guard audioLock(m_audioMutex);
  // This does nothing when no audio output was added, or when the recorder already matches the
  // wish.
  if (!m_hasAudio || wanted == (m_recorder != nullptr)) return;
  if (!wanted) {
    m_recorder.reset();
    return;
  }
  std::string source;
  {
    // SetAudioSourceName can change the name from another thread, so it is read under the shared
    // mutex.
    std::lock_guard lock(m_shared->mutex);
    source = m_shared->audioSourceName;
  }
  // The callback captures this; StopCapture, which the destructor calls, resets the recorder.
  auto recorder = std::make_unique<PulseAudioRecorder>(source, m_audioLabel, [this](const AudioSample& sample) {
    m_delegate->DidOutputSample(StreamOutputType::audio, nullptr, &sample);
  });
  std::string error;
  // On failure m_recorder stays null, so a later UpdateAudio(true) tries again.
  if (!recorder->Start(&error)) {
    // The picture goes on without the sound.
    WriteUlmoDeskLog(LogLevel::error, "Computer sound not captured: " + error, kTag);
    return;
  }
  m_recorder = std::move(recorder);
}

void X11CaptureStream::GrabLoop() {
  SetCurrentThreadName(m_screenLabel.empty() ? "capture" : m_screenLabel);
  // Errors go to the delegate from the grab thread, which then ends; m_started stays true.
  if (!m_filter.display) {
    m_delegate->DidStopWithError("The content filter names no display");
    return;
  }
  X11FrameGrabber grabber(m_displayName);
  if (!grabber.IsReady()) {
    m_delegate->DidStopWithError(grabber.Error());
    return;
  }
  // Counted from the moment changes are watched.
  m_shared->runningGrabs.fetch_add(1);
  // Decrements the count on every return from the loop.
  struct Running {
    std::atomic<int>& count;
    ~Running() { count.fetch_sub(1); }
  } running{m_shared->runningGrabs};
  // Starting from the current generation means only ForceFrame calls made after this point force a
  // grab.
  std::uint64_t seenForce = m_shared->forceGeneration.load();
  bool pending = false;  // a change seen while no surface was free is grabbed at the next chance
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    StreamConfiguration configuration;
    {
      std::unique_lock lock(m_mutex);
      // The predicate checks only m_stopping, so other notifications do not end the wait early; a
      // new configuration is picked up at the next deadline.
      m_wake.wait_until(lock, next, [&] { return m_stopping; });
      if (m_stopping) return;
      configuration = m_configuration;
    }
    const auto now = std::chrono::steady_clock::now();
    // With an interval of 16 ms, next at t=100 and now at t=130, next becomes 130. The loop grabs
    // at once instead of bursting to catch up.
    next = std::max(next + FrameInterval(configuration), now);
    if (!m_hasScreen) continue;

    const DisplayRect& frame = m_filter.display->frame;
    // The origin always comes from the display; a width or height of zero or less takes the
    // display's own size.
    DisplayRect region{frame.x, frame.y, configuration.width > 0 ? configuration.width : frame.width,
                       configuration.height > 0 ? configuration.height : frame.height};
    std::string error;
    if (!grabber.SetRegion(region, &error)) {
      m_delegate->DidStopWithError(error);
      return;
    }
    const std::uint64_t force = m_shared->forceGeneration.load();
    // TakeDamage runs on every tick so the server-side damage keeps draining; pending remembers a
    // change whose grab found no free surface.
    pending = grabber.TakeDamage() || pending;
    if (!pending && force == seenForce) continue;
    SurfaceRef surface = grabber.Grab(configuration.showsCursor);
    // Null while every surface is lent or on a server error; pending and seenForce are kept, so
    // the next tick tries again.
    if (!surface) continue;
    pending = false;
    seenForce = force;
    ScreenSample sample;
    sample.status = static_cast<std::int64_t>(CaptureFrameStatus::complete);
    sample.surface = std::move(surface);
    m_delegate->DidOutputSample(StreamOutputType::screen, &sample, nullptr);
  }
}

}  // namespace ulmo
