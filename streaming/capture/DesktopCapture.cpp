/*
 * Runs one display's capture on a thread of its own. StartCapture moves the state to starting and
 * spawns a thread that looks up the display, builds a configuration from the display bounds and
 * frame rate, starts the engine stream and then consumes frames until the stream ends. m_mutex
 * guards the state, the found display and the stored configuration, and m_engineMutex keeps an
 * engine start and an engine stop from interleaving. A StopCapture during starting only marks the
 * state stopping, and RunStream checks for that before it starts the engine. Frames reach the
 * callback only while an encode handle is set, and every 500th frame logs the measured rate.
 */
#include "streaming/capture/DesktopCapture.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "foundation/log/Log.h"
#include "foundation/runtime/Thread.h"
#include "streaming/capture/NumberText.h"

namespace ulmo {
namespace {
// Seconds from 1970 to the reference date, 1 January 2001.
constexpr double kReferenceDateOffset = 978307200.0;

// Non-finite or negative bounds give 0, values above the int32 maximum clamp to it, and the rest
// are truncated toward zero: 1439.7 gives 1439.
std::int32_t TruncatedSize(double v) {
  if (!std::isfinite(v) || v < 0) return 0;
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}
}  // namespace

// Uses new because the constructor is private; the result must be a shared_ptr because
// StartCapture and SetCaptureAudio call shared_from_this. The audio handler is set before any
// start can happen.
std::shared_ptr<DesktopCapture> DesktopCapture::Make(Environment environment, DisplayID displayID, std::int32_t fps,
                                                     bool isCaptureAudio, AudioHandler audioHandler) {
  std::shared_ptr<DesktopCapture> capture(new DesktopCapture(environment, displayID, fps, isCaptureAudio));
  capture->m_captureEngine.SetTransmitAudioHandler(std::move(audioHandler));
  return capture;
}

DesktopCapture::DesktopCapture(Environment environment, DisplayID displayID, std::int32_t fps, bool isCaptureAudio)
    : m_displayID(displayID),
      m_displayRect(environment.displays.Bounds(displayID)),
      m_fps(fps >= 1 ? fps : 60),
      m_env(environment),
      m_isCaptureAudio(isCaptureAudio),
      m_captureEngine(environment.capture) {
  WriteUlmoDeskLog(LogLevel::info,
                   "New DesktopCapture: Display " + std::to_string(displayID) + ", rect: " + RectText(m_displayRect) +
                       ", fps: " + std::to_string(m_fps),
                   LOG_TAG);
}

// StopCapture runs first so the state leaves starting or running; otherwise Join would return
// without waiting.
DesktopCapture::~DesktopCapture() {
  StopCapture();
  Join();
  // Only a capture released from its own frame loop gets here with its thread still joinable.
  if (m_thread.joinable()) m_thread.detach();
}

// The thread is moved out under the lock and joined outside it, because the ending thread takes
// m_mutex for its last state update and would block against a held lock. Joining from the thread
// itself, or while the stream is live, would never return, so both cases return at once.
void DesktopCapture::Join() {
  std::thread thread;
  {
    std::lock_guard lock(m_mutex);
    if (!m_thread.joinable() || m_thread.get_id() == std::this_thread::get_id()) return;
    if (m_state == State::starting || m_state == State::running) return;  // still under way
    thread = std::move(m_thread);
  }
  thread.join();
}

void DesktopCapture::StartCapture() {
  std::thread finished;
  {
    std::lock_guard lock(m_mutex);
    if (m_state == State::running) {
      // The display is looked up again; the running stream stays the only one.
      m_env.tasks.async([self = shared_from_this()] { self->FindDisplay(); });
      return;
    }
    // A start or stop already in progress makes this call a no-op.
    if (m_state == State::starting || m_state == State::stopping) return;
    m_state = State::starting;
    finished = std::move(m_thread);
  }
  // The thread of an earlier, ended stream is at its very end.
  if (finished.joinable()) finished.join();
  std::lock_guard lock(m_mutex);
  // The state is already starting, so a concurrent StartCapture returns at the checks above and
  // cannot also assign m_thread. The lambda holds a raw this, which the destructor's join or
  // detach keeps in step with.
  m_thread = std::thread([this] { Run(); });
}

void DesktopCapture::Run() {
  SetCurrentThreadName("DesktopCapture");
  // The lookup comes first so the stream's filter gets the found display.
  FindDisplay();
  RunStream();
}

void DesktopCapture::FindDisplay() {
  std::string error;
  auto displays = m_env.capture.ShareableDisplays(&error);
  // A failed lookup leaves the state untouched; RunStream still runs with whatever display an
  // earlier lookup stored.
  if (!displays) {
    WriteUlmoDeskLog(LogLevel::error, "Failed to get the shareable content: " + error, "");
    return;
  }
  std::lock_guard lock(m_mutex);
  // A display found by an earlier lookup stays when this one misses it.
  for (const auto& d : *displays)
    if (d.displayID == m_displayID) m_scDisplay = d;
  // With no display found, RunStream still starts the engine with an empty filter display.
  if (!m_scDisplay)
    WriteUlmoDeskLog(LogLevel::error, "Unable to find SCDisplay widh id: " + std::to_string(m_displayID), "");
}

StreamConfiguration DesktopCapture::MakeStreamConfiguration() const {
  StreamConfiguration c;
  c.capturesAudio = m_isCaptureAudio;
  c.width = TruncatedSize(m_displayRect.width);
  c.height = TruncatedSize(m_displayRect.height);
  c.minimumFrameIntervalValue = 1;
  // The minimum frame interval is 1/m_fps seconds: at 30 fps, 1/30 s.
  c.minimumFrameIntervalTimescale = m_fps;
  c.queueDepth = 3;
  c.pixelFormat = kPixelFormatBGRA;
  c.showsCursor = false;
  c.excludesCurrentProcessAudio = true;
  return c;
}

void DesktopCapture::RunStream() {
  std::shared_ptr<FrameStream> frames;
  {
    // The engine lock is held across the state check and the engine start, so a StopCapture
    // arriving now waits until the stream exists before it stops the engine.
    std::lock_guard engineLock(m_engineMutex);
    StreamConfiguration configuration = MakeStreamConfiguration();
    ContentFilter filter;
    {
      std::lock_guard lock(m_mutex);
      if (m_state != State::starting) {  // stopped while the display was looked up
        m_state = State::stopped;
        return;
      }
      // Stored so that SetCaptureAudio and SetShowsCursor later have a configuration to change.
      m_scStreamConfig = configuration;
      filter.display = m_scDisplay;
      m_state = State::running;
      m_isRunning = true;
    }
    frames = m_captureEngine.StartCapture(configuration, filter);
  }

  std::optional<std::string> error;
  // The loop ends only when the stream ends; `error` is set only if it ended with an error.
  while (auto element = frames->Next(&error)) {
    // Frames without a surface are skipped and do not advance the frame count.
    if (!element->surfaceRef) continue;
    if (m_encodeHandle.load() != 0 && m_onFrameArrivedCallback)
      m_onFrameArrivedCallback(*this, element->surfaceRef.get(), 0);
    // Every 500th frame brings the index back to 0 and triggers the rate log.
    m_frameIndex = (m_frameIndex + 1) % m_framerateCount;
    if (m_frameIndex == 0) {
      const double now =
          std::chrono::duration<double>(m_env.clock.Wall().time_since_epoch()).count() - kReferenceDateOffset;
      // For example, 500 frames over 8.4 seconds give a rate of about 59.52.
      const double rate = static_cast<double>(m_framerateCount) / (now - m_startTime);
      m_startTime = now;
      WriteUlmoDeskLog(LogLevel::verbose,
                       "500 frames from display " + std::to_string(m_displayID) + ", framerate " + DoubleText(rate),
                       LOG_TAG);
    }
    // The element's surface reference goes with the element here.
  }
  if (error) WriteUlmoDeskLog(LogLevel::warning, "Unable to start the stream", "");
  std::lock_guard lock(m_mutex);
  m_isRunning = false;
  // A stop in progress has moved the state to stopping, and StopCapture sets stopped itself.
  if (m_state == State::running) m_state = State::stopped;
}

void DesktopCapture::StopCapture() {
  {
    std::lock_guard lock(m_mutex);
    if (m_state == State::starting) {
      // The start sees this before it makes a stream.
      m_state = State::stopping;
      return;
    }
    // An idle, stopping or stopped capture has nothing to stop.
    if (m_state != State::running) return;
    m_state = State::stopping;
  }
  {
    // Waits for any start in RunStream to finish creating its stream, so the engine stop cannot
    // run before that start.
    std::lock_guard engineLock(m_engineMutex);
    m_captureEngine.StopCapture();
  }
  std::lock_guard lock(m_mutex);
  m_isRunning = false;
  m_state = State::stopped;
}

void DesktopCapture::UpdateConfiguration(const StreamConfiguration& configuration) {
  // Passes the configuration straight to the engine, with no lock, and leaves the stored
  // configuration unchanged.
  m_captureEngine.UpdateConfiguration(configuration);
}

void DesktopCapture::SetCaptureAudio(bool enable) {
  std::optional<StreamConfiguration> configuration;
  {
    std::lock_guard lock(m_mutex);
    if (!m_scStreamConfig) return;
    m_scStreamConfig->capturesAudio = enable;
    configuration = m_scStreamConfig;
  }
  // The task holds a shared_ptr, so the capture outlives the queued update; it applies a copy
  // taken under the lock.
  m_env.tasks.async([self = shared_from_this(), c = *configuration] { self->UpdateConfiguration(c); });
}

std::optional<StreamConfiguration> DesktopCapture::StreamConfig() const {
  std::lock_guard lock(m_mutex);
  return m_scStreamConfig;
}

std::optional<StreamConfiguration> DesktopCapture::SetShowsCursor(bool shows) {
  // Only the stored configuration changes; the returned copy can be passed to UpdateConfiguration
  // to take effect.
  std::lock_guard lock(m_mutex);
  if (!m_scStreamConfig) return std::nullopt;
  m_scStreamConfig->showsCursor = shows;
  return m_scStreamConfig;
}

}  // namespace ulmo
