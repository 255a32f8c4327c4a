/*
 * Turns the platform's local input events into the input module's callbacks, and runs a 0.3 s task
 * on its own serial queue. The task holds a locked cursor in place, shows or hides the block
 * window, ends the headset-click block and reports the cursor shape by digest. Start creates the
 * tap, then loads the digests and starts the timer on that queue. Stop stops the timer on the
 * queue before stopping the queue itself. Lock and unlock run on the main queue against a shared
 * LockState, so queued work keeps that state alive after the helper is gone.
 */
#include "audio_input/ServerInputHelper.h"

#include <utility>

#include "audio_input/Decimal.h"
#include "desk_protocol/Console.h"
#include "foundation/log/Log.h"
#include "platform/input/CursorImage.h"

namespace ulmo {

namespace {

constexpr const char* kLogTag = "ServerInputHelper";

bool IsModifierKeysym(std::uint32_t keysym) {
  // Shift, Control, Caps Lock, Shift Lock, Meta, Alt, Super, Hyper; and AltGr.
  return (keysym >= 0xffe1 && keysym <= 0xffee) || keysym == 0xfe03;
}

// The subset of modifiers that OnFlagsChanged counts as the Option key; 0xfe03 is in both sets.
bool IsAltKeysym(std::uint32_t keysym) {
  return keysym == 0xffe9 || keysym == 0xffea || keysym == 0xffe7 || keysym == 0xffe8 || keysym == 0xfe03;
}

// Returns a copy taken under the lock and is called after the lock is released, so a callback can
// call the setters again without deadlocking on the non-recursive mutex.
template <typename F>
F Copy(std::mutex& m, const F& f) {
  std::lock_guard lock(m);
  return f;
}

}  // namespace

ServerInputHelper::ServerInputHelper(InputEnvironment env)
    : m_env(std::move(env)),
      m_lock(std::make_shared<LockState>()),
      m_mouseHandlerDispatchQueue("com.ulmohub.mousehandler", *m_env.clock) {
  // The static lock bodies reach the platform and pid only through this shared state, never
  // through the helper.
  m_lock->platform = m_env.platform;
  m_lock->ownPid = m_env.ownPid;
}

ServerInputHelper::~ServerInputHelper() { Stop(); }

void ServerInputHelper::Start() {
  // A second Start does nothing; Stop never clears the flag, so the helper cannot be started
  // again.
  if (m_started.exchange(true)) return;
  CreateEventTap();
  if (m_env.openBlockWindow) m_env.openBlockWindow();
  // The timer is created on the queue so it lives on the queue's thread; the digests load first so
  // the first tick already has them to compare against.
  m_mouseHandlerDispatchQueue.async([this] {
    LoadCursorImageMd5();
    m_timer = std::make_unique<RepeatingTimer>(m_mouseHandlerDispatchQueue, kTaskInterval,
                                               [this] { CheckCursorAndBlock(); });
    m_timer->Start();
  });
}

void ServerInputHelper::Wake() {
  // Only the caller that turns resting off queues a restart; the queued check skips the start if
  // the task went back to rest meanwhile.
  if (!m_resting.exchange(false)) return;
  m_mouseHandlerDispatchQueue.async([this] {
    if (m_timer && !m_resting) m_timer->Start();
  });
}

void ServerInputHelper::Stop() {
  // The tap stops first, so no event handler runs while the queue and timer are torn down.
  m_env.platform->StopObserving();
  m_hasEventTap = false;
  // The timer lives on the queue's thread: stop it there, then the queue.
  m_mouseHandlerDispatchQueue.sync([this] {
    if (m_timer) m_timer->Stop();
  });
  m_mouseHandlerDispatchQueue.Stop();
  // Reset only after the queue has stopped, so no tick can still be using the timer.
  m_timer.reset();
}

void ServerInputHelper::CreateEventTap() {
  bool ok = m_env.platform->StartObserving([this](const LocalInputEvent& event) { OnTapEvent(event); });
  m_hasEventTap = ok;
  if (!ok) WriteUlmoDeskLog(LogLevel::warning, "Create event tap failed", kLogTag);
}

void ServerInputHelper::SetOnServerMouseClickedCallback(ClickCallback callback) {
  std::lock_guard lock(m_callbackMutex);
  OnServerMouseClickedCallback = std::move(callback);
}
void ServerInputHelper::SetOnServerMouseWheelScrollCallback(WheelCallback callback) {
  std::lock_guard lock(m_callbackMutex);
  OnServerMouseWheelScrollCallback = std::move(callback);
}
void ServerInputHelper::SetOnServerMouseMovementCallback(MovementCallback callback) {
  std::lock_guard lock(m_callbackMutex);
  OnServerMouseMovementCallback = std::move(callback);
}
void ServerInputHelper::SetOnServerMouseChangeCursorImage(CursorImageCallback callback) {
  std::lock_guard lock(m_callbackMutex);
  OnServerMouseChangeCursorImage = std::move(callback);
}

void ServerInputHelper::BlockGlobalMouseEvent() {
  Wake();
  // The time is stored before the flag, so a task that sees the flag also sees this start time.
  m_blockGlobalMouseTimer = m_env.clock->Steady().time_since_epoch().count();
  m_blockGlobalMouseEvent = true;
}

void ServerInputHelper::OnTapEvent(const LocalInputEvent& event) {
  using Kind = LocalInputEvent::Kind;
  switch (event.kind) {
    case Kind::ButtonDown:
    // Presses and releases of buttons 4 and 5 reach no callback: wheel steps count on press only.
    case Kind::ButtonUp: {
      bool down = event.kind == Kind::ButtonDown;
      if (event.button == 1 || event.button == 3) {
        // Left down gives 1, left up 2, right down 3, right up 4; kTexts is indexed by code minus
        // one.
        std::uint32_t code = (event.button == 1 ? 1u : 3u) + (down ? 0u : 1u);
        if (auto callback = Copy(m_callbackMutex, OnServerMouseClickedCallback)) callback(code);
        static constexpr const char* kTexts[] = {"left mouse down", "left mouse up", "right mouse down",
                                                 "right mouse up"};
        WriteUlmoDeskLog(LogLevel::verbose, kTexts[code - 1], "");
      } else if (down && (event.button == 4 || event.button == 5)) {
        // One wheel click is one line; the headset takes lines times ten.
        std::int32_t value = event.button == 4 ? 10 : -10;
        if (auto callback = Copy(m_callbackMutex, OnServerMouseWheelScrollCallback)) callback(value);
      }
      return;
    }
    case Kind::Motion: {
      // The raw delta is reported before the pointer is warped back, so the headset still gets
      // movement while the cursor is locked.
      if (auto callback = Copy(m_callbackMutex, OnServerMouseMovementCallback)) callback(event.dx, event.dy);
      // X cannot detach the cursor from the mouse: while locked, every local movement is undone.
      if (m_lock->isCursorLocked) {
        if (auto parking = ParkingPoint()) m_env.platform->WarpPointer(*parking);
      }
      return;
    }
    case Kind::KeyDown:
      // Alt+L relies on isOptionKeyDown having been set by earlier modifier events.
      if (IsModifierKeysym(event.keysym)) {
        OnFlagsChanged(event);
      } else if (isOptionKeyDown && (event.keysym == 'l' || event.keysym == 'L')) {
        PrintLine("Unlock cursor locker");
        UnlockCursor();
      }
      return;
    case Kind::KeyUp:
      if (IsModifierKeysym(event.keysym)) OnFlagsChanged(event);
      return;
  }
}

void ServerInputHelper::OnFlagsChanged(const LocalInputEvent& event) {
  WriteUlmoDeskLog(LogLevel::verbose, "flag change", "");
  if (IsAltKeysym(event.keysym)) {
    // Counts both Alt keys together. For example, left down gives 1, right down 2, left up 1, so
    // Option still counts as down.
    m_altKeysDown += event.kind == LocalInputEvent::Kind::KeyDown ? 1 : -1;
    // A key-up with no counted key-down would otherwise leave the count negative and hide the next
    // press.
    if (m_altKeysDown < 0) m_altKeysDown = 0;
  }
  // Other modifiers also reach this point and recompute the same state from the unchanged count.
  bool down = m_altKeysDown > 0;
  isOptionKeyDown = down;
  PrintLine(down ? "Option key down" : "Option key up");
}

void ServerInputHelper::LockCursor() {
  Wake();
  // The lambda captures the shared state, not this, so it stays valid if the helper is destroyed
  // first.
  m_env.mainQueue->async([state = m_lock] { LockBody(*state); });
}

void ServerInputHelper::UnlockCursor() {
  m_env.mainQueue->async([state = m_lock] { UnlockBody(*state); });
}

void ServerInputHelper::LockBody(LockState& state) {
  std::lock_guard lock(state.mutex);
  state.isCursorLocked = true;
  state.isBlockClick = true;
  // A window of this application in front (the block window) is not what to return to.
  auto front = state.platform->ActiveWindow();
  // If one of this process's windows is in front, the window remembered earlier is kept.
  if (!front || front->pid != state.ownPid) {
    auto again = state.platform->ActiveWindow();
    state.m_frontApp = again ? std::optional<std::uint64_t>(again->window) : std::nullopt;
  }
}

void ServerInputHelper::UnlockBody(LockState& state) {
  std::lock_guard lock(state.mutex);
  state.isCursorLocked = false;
  state.isBlockClick = false;
  PrintLine("Unlock cursor");
  // The window is forgotten after it is reactivated, so a second unlock activates nothing.
  if (state.m_frontApp) state.platform->ActivateWindow(*state.m_frontApp);
  state.m_frontApp.reset();
}

std::optional<InputPoint> ServerInputHelper::ParkingPoint() const {
  if (!m_env.displays) return std::nullopt;
  auto main = m_env.displays->MainDisplayId();
  if (!main) return std::nullopt;
  auto bounds = m_env.displays->Bounds(*main);
  if (!bounds) return std::nullopt;
  // Integer halves: a display at (0,0) sized 1921x1080 gives 960-50 and 540-50, which is (910,
  // 490).
  auto width = static_cast<std::int64_t>(bounds->width), height = static_cast<std::int64_t>(bounds->height);
  return InputPoint{bounds->x + static_cast<double>(width / 2 - 50), bounds->y + static_cast<double>(height / 2 - 50)};
}

void ServerInputHelper::LoadCursorImageMd5() {
  CursorDigests d;
  auto file = [this](const char* name) -> std::optional<std::string> {
    // A missing image file leaves that digest empty.
    auto image = m_env.platform->CursorImageFile(m_env.cursorImageFolder / (std::string(name) + ".png"));
    if (!image) return std::nullopt;
    return CursorImageDigest(*image);
  };
  d.m_leftrightArrowMd5 = file("leftrightArrow");
  d.m_updownArrowMd5 = file("updownArrow");
  d.m_nwseArrowMd5 = file("nwseArrow");
  d.m_neswArrowMd5 = file("neswArrow");
  d.m_leftArrowMd5 = file("leftArrow");
  d.m_rightArrowMd5 = file("rightArrow");
  d.m_downArrowMd5 = file("downArrow");
  d.m_upArrowMd5 = file("upArrow");
  // Fills a field only while it is still empty.
  auto standard = [this](std::optional<std::string>& field, StandardCursor cursor) {
    if (field) return;
    if (auto image = m_env.platform->StandardCursorImage(cursor)) field = CursorImageDigest(*image);
  };
  standard(d.m_arrowMd5, StandardCursor::Arrow);
  standard(d.m_pointingHandMd5, StandardCursor::PointingHand);
  standard(d.m_iBeamMd5, StandardCursor::IBeam);
  standard(d.m_resizeLeftMd5, StandardCursor::ResizeLeft);
  standard(d.m_resizeRightMd5, StandardCursor::ResizeRight);
  standard(d.m_resizeUpMd5, StandardCursor::ResizeUp);
  standard(d.m_resizeDownMd5, StandardCursor::ResizeDown);
  standard(d.m_resizeLeftRightMd5, StandardCursor::ResizeLeftRight);
  standard(d.m_resizeUpDownMd5, StandardCursor::ResizeUpDown);
  // The lock is held only for the swap, so Digests readers never wait while images load.
  std::lock_guard lock(m_digestMutex);
  m_digests = std::move(d);
}

CursorDigests ServerInputHelper::Digests() const {
  std::lock_guard lock(m_digestMutex);
  return m_digests;
}

std::optional<std::string> ServerInputHelper::CurrentCursorDigest() {
  auto image = m_env.platform->CurrentCursorImage();
  if (!image) return std::nullopt;
  return CursorImageDigest(*image);
}

void ServerInputHelper::CheckCursorAndBlock() {
  // Nothing is locked or blocked and nobody wants the shape: the window is hidden once and the
  // task stops until a headset wakes it (Wake).
  if (m_env.headsetConnected && !m_env.headsetConnected() && !m_lock->isCursorLocked && !m_blockGlobalMouseEvent) {
    // The exchange makes sure the hide and the stop are queued only once for each rest.
    if (m_resting.exchange(true)) return;
    if (m_env.hideBlockWindow) m_env.mainQueue->async(m_env.hideBlockWindow);
    // Checks resting again when it runs, so a Wake that arrives in between keeps the timer going.
    m_mouseHandlerDispatchQueue.async([this] {
      if (m_timer && m_resting) m_timer->Stop();
    });
    return;
  }
  // The window is shown or hidden on the main queue without waiting for it: this thread never
  // waits for the main thread, so the main thread can stop it.
  if (m_lock->isCursorLocked) {
    if (m_env.showBlockWindow) m_env.mainQueue->async(m_env.showBlockWindow);
    if (auto parking = ParkingPoint()) m_env.platform->WarpPointer(*parking);
  } else if (m_env.hideBlockWindow) {
    m_env.mainQueue->async(m_env.hideBlockWindow);
  }

  if (m_blockGlobalMouseEvent) {
    // Steady nanoseconds become seconds. A block set 120 ms before a tick gives t = 0.12, which is
    // past 0.01, so the tick clears it.
    double t = static_cast<double>(m_env.clock->Steady().time_since_epoch().count() - m_blockGlobalMouseTimer) / 1e9;
    PrintLine("Block global mouse event, time: " + Decimal(t) + " sec");
    if (t > 0.01) m_blockGlobalMouseEvent = false;
  }

  // The shape and the console line are each optional and are reported independently.
  CursorMatch match = MatchCursorDigest(Digests(), CurrentCursorDigest());
  if (match.shape) ReportCursorShape(*match.shape);
  if (match.consoleLine) PrintLine(*match.consoleLine);
}

void ServerInputHelper::ReportCursorShape(std::int32_t shape) {
  // Copied under the lock and called without it, the same way the event callbacks are.
  if (auto callback = Copy(m_callbackMutex, OnServerMouseChangeCursorImage)) callback(shape);
}

}  // namespace ulmo
