#pragma once

namespace ulmo {

// The status window's permission hint: shown while the pointer is on the help icon, faded out over
// two seconds after it leaves, held while the pointer moves onto the fading bubble. The view drives
// the animation and the one 2-second timer from what this says.
class HintBubble {
 public:
  enum class Effect { none, showAtOnce, fadeOut };

  Effect EnterHelp();
  Effect LeaveHelp();
  Effect EnterBubble();
  Effect LeaveBubble();
  // The timer's tick: the fade has ended.
  void Tick();

  double opacity() const { return m_opacity; }
  bool isShowPermissionHint() const { return m_isShowPermissionHint; }
  bool isPermissionHintAnimationComplete() const { return m_complete; }
  bool timerRunning() const { return m_timerRunning; }

 private:
  Effect Fade();

  double m_opacity = 0;
  bool m_isShowPermissionHint = false;
  bool m_complete = true;
  bool m_timerRunning = false;
};

}  // namespace ulmo
