#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <mutex>

#include "foundation/runtime/Clock.h"
#include "platform/permissions/Permissions.h"

namespace ulmo {

// Permission answers for tests. Each check answers what was last set for it, or what a schedule
// says for the clock's current time, so a test can let the user grant or revoke a permission at a
// given moment and drive the wait with a manual clock.
class FakePermissionChecker final : public PermissionChecker {
 public:
  enum Check : std::size_t { ScreenCapture, PostEvent, ListenEvent, Trusted, Microphone, kCheckCount };

  explicit FakePermissionChecker(Clock& clock, bool initial = false) : m_clock(clock), m_start(clock.Steady()) {
    m_answers.fill(initial);
  }

  // Answer from now on (drops any schedule of that check).
  void Set(Check check, bool granted) {
    std::lock_guard lock(m_mutex);
    m_answers[check] = granted;
    m_schedules[check].clear();
  }
  void SetAll(bool granted) {
    for (std::size_t i = 0; i < kCheckCount; ++i) Set(static_cast<Check>(i), granted);
  }
  // From `after` past the fake's creation on, the check answers `granted`.
  void Schedule(Check check, Duration after, bool granted) {
    std::lock_guard lock(m_mutex);
    m_schedules[check][m_start + after] = granted;
  }
  int Calls(Check check) const {
    std::lock_guard lock(m_mutex);
    return m_calls[check];
  }

  bool PreflightScreenCaptureAccess() override { return Answer(ScreenCapture); }
  bool PreflightPostEventAccess() override { return Answer(PostEvent); }
  bool PreflightListenEventAccess() override { return Answer(ListenEvent); }
  bool IsProcessTrusted() override { return Answer(Trusted); }
  bool IsMicrophoneAuthorized() override { return Answer(Microphone); }

 private:
  bool Answer(Check check) {
    SteadyTime now = m_clock.Steady();
    std::lock_guard lock(m_mutex);
    ++m_calls[check];
    bool answer = m_answers[check];
    for (const auto& [when, granted] : m_schedules[check]) {
      if (when > now) break;
      answer = granted;
    }
    return answer;
  }

  Clock& m_clock;
  const SteadyTime m_start;
  mutable std::mutex m_mutex;
  std::array<bool, kCheckCount> m_answers{};
  std::array<int, kCheckCount> m_calls{};
  std::array<std::map<SteadyTime, bool>, kCheckCount> m_schedules;
};

}  // namespace ulmo
