/*
 * Owns a threaded main loop, started in the constructor, and at most one context. EnsureReady
 * creates and connects the context on demand, and drops it whenever it fails or stalls, so the
 * next call connects again. Callers issue requests under a Guard, then block in Wait on their own
 * condition variable outside the loop's lock while the loop thread runs callbacks. OnState only
 * counts state changes; EnsureReady sleeps on that count until the context is ready, has failed,
 * or the deadline passes.
 */
#include "platform/audio/linux/PulseConnection.h"

namespace ulmo {

PulseConnection::PulseConnection() : m_loop(pa_threaded_mainloop_new()) {
  // If the loop cannot start, m_loop stays null and EnsureReady fails on every call.
  if (m_loop != nullptr && pa_threaded_mainloop_start(m_loop) < 0) {
    pa_threaded_mainloop_free(m_loop);
    m_loop = nullptr;
  }
}

PulseConnection::~PulseConnection() {
  if (m_loop == nullptr) return;
  {
    Guard guard(*this);
    DropContextLocked();
  }
  // The loop is stopped only after the guard above has released its lock.
  pa_threaded_mainloop_stop(m_loop);
  pa_threaded_mainloop_free(m_loop);
}

void PulseConnection::OnState(pa_context*, void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  {
    std::lock_guard lock(self->m_stateMutex);
    // A counter rather than a flag: a waiter compares it with the value it read before checking
    // the state, so a change in between is not missed.
    ++self->m_stateChanges;
  }
  self->m_stateChanged.notify_all();
}

void PulseConnection::DropContextLocked() {
  if (m_context == nullptr) return;
  // Detached first so OnState no longer runs for a context being released.
  pa_context_set_state_callback(m_context, nullptr, nullptr);
  pa_context_disconnect(m_context);
  pa_context_unref(m_context);
  m_context = nullptr;
}

bool PulseConnection::EnsureReady(SteadyClock::time_point deadline) {
  if (m_loop == nullptr) return false;
  // Serialises callers so two of them never create two contexts.
  std::lock_guard connecting(m_connectMutex);
  {
    Guard guard(*this);
    if (m_context != nullptr) {
      pa_context_state_t state = pa_context_get_state(m_context);
      if (state == PA_CONTEXT_READY) return true;
      if (!PA_CONTEXT_IS_GOOD(state)) DropContextLocked();
    }
    if (m_context == nullptr) {
      m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "ULMO Hub");
      if (m_context == nullptr) return false;
      pa_context_set_state_callback(m_context, &OnState, this);
      // No autospawn: asking the audio server something must never start one.
      if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        DropContextLocked();
        return false;
      }
    }
  }
  while (true) {
    std::uint64_t seen;
    {
      std::lock_guard lock(m_stateMutex);
      seen = m_stateChanges;
    }
    {
      Guard guard(*this);
      pa_context_state_t state = pa_context_get_state(m_context);
      if (state == PA_CONTEXT_READY) return true;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        DropContextLocked();
        return false;
      }
    }
    std::unique_lock lock(m_stateMutex);
    if (!m_stateChanged.wait_until(lock, deadline, [&] { return m_stateChanges != seen; })) {
      lock.unlock();
      // A server that takes the connection and never speaks: give it up, the next call starts anew.
      Guard guard(*this);
      DropContextLocked();
      return false;
    }
  }
}

bool PulseConnection::Wait(pa_operation* op, std::mutex& mutex, std::condition_variable& cv, const bool& done,
                           SteadyClock::time_point deadline) {
  if (op == nullptr) return false;
  bool answered;
  {
    std::unique_lock lock(mutex);
    answered = cv.wait_until(lock, deadline, [&] { return done; });
  }
  Guard guard(*this);
  // Cancelling under the loop's lock means the callback has either already run or never will.
  if (!answered) {
    pa_operation_cancel(op);
    std::lock_guard lock(mutex);
    answered = done;  // answered between the time-out and the cancel
  }
  pa_operation_unref(op);
  return answered;
}

}  // namespace ulmo
