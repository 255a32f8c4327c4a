/*
 * Entering the help icon or the bubble shows the hint at full opacity and stops the timer, while
 * leaving starts a fade with the timer running. Tick ends the fade, and from then on entering or
 * leaving the bubble changes nothing until a new fade begins.
 */
#include "windows/core/HintBubble.h"

namespace ulmo {

HintBubble::Effect HintBubble::EnterHelp() {
  m_isShowPermissionHint = true;
  m_timerRunning = false;
  m_opacity = 1;
  return Effect::showAtOnce;
}

HintBubble::Effect HintBubble::LeaveHelp() {
  m_isShowPermissionHint = false;
  return Fade();
}

HintBubble::Effect HintBubble::EnterBubble() {
  if (m_complete) return Effect::none;
  m_timerRunning = false;
  m_opacity = 1;
  return Effect::showAtOnce;
}

HintBubble::Effect HintBubble::LeaveBubble() {
  if (m_complete) return Effect::none;
  return Fade();
}

void HintBubble::Tick() {
  m_timerRunning = false;
  m_complete = true;
}

HintBubble::Effect HintBubble::Fade() {
  m_complete = false;
  m_opacity = m_opacity == 1 ? 0 : 1;
  m_timerRunning = true;
  return Effect::fadeOut;
}

}  // namespace ulmo
