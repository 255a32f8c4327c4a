#include "platform/audio/linux/PulseAudioDevices.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

namespace ulmo {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct DeviceQuery {
  bool done = false;
  bool failed = false;
  std::vector<std::string> names;
};

// Sinks and sources carry their names the same way; the description is what users see.
template <typename Info>
void OnDevice(pa_context*, const Info* info, int eol, void* userdata) {
  auto* query = static_cast<DeviceQuery*>(userdata);
  if (eol < 0) {
    query->failed = true;
    query->done = true;
    return;
  }
  if (eol > 0 || info == nullptr) {
    query->done = true;
    return;
  }
  const char* name = info->description != nullptr ? info->description : info->name;
  query->names.emplace_back(name != nullptr ? name : "");
}

// One pass of the loop, waiting at most until the deadline; false once the deadline has passed or
// the loop broke.
bool Iterate(pa_mainloop* loop, SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return false;
  if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0) return false;
  if (pa_mainloop_poll(loop) < 0) return false;
  return pa_mainloop_dispatch(loop) >= 0;
}

// Owns the loop and the context of one call.
class Connection {
 public:
  Connection() : m_loop(pa_mainloop_new()) {
    if (m_loop != nullptr) m_context = pa_context_new(pa_mainloop_get_api(m_loop), "ULMO Hub");
  }
  ~Connection() {
    if (m_context != nullptr) {
      pa_context_disconnect(m_context);
      pa_context_unref(m_context);
    }
    if (m_loop != nullptr) pa_mainloop_free(m_loop);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Connect(SteadyClock::time_point deadline) {
    if (m_context == nullptr) return false;
    // No autospawn: asking for the device list must never start an audio server.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    while (true) {
      switch (pa_context_get_state(m_context)) {
        case PA_CONTEXT_READY: return true;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: return false;
        default: break;
      }
      if (!Iterate(m_loop, deadline)) return false;
    }
  }

  // Runs one list request to its end; false when it failed or the deadline passed first.
  bool List(pa_operation* op, DeviceQuery& query, SteadyClock::time_point deadline) {
    if (op == nullptr) return false;
    while (!query.done && Iterate(m_loop, deadline)) {
    }
    if (!query.done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return query.done && !query.failed;
  }

  std::optional<std::vector<std::string>> Devices(SteadyClock::time_point deadline) {
    DeviceQuery sinks;
    if (!List(pa_context_get_sink_info_list(m_context, &OnDevice<pa_sink_info>, &sinks), sinks, deadline)) {
      return std::nullopt;
    }
    DeviceQuery sources;
    if (!List(pa_context_get_source_info_list(m_context, &OnDevice<pa_source_info>, &sources), sources,
              deadline)) {
      return std::nullopt;
    }
    std::vector<std::string> names = std::move(sinks.names);
    names.insert(names.end(), sources.names.begin(), sources.names.end());
    return names;
  }

 private:
  pa_mainloop* m_loop = nullptr;
  pa_context* m_context = nullptr;
};

}  // namespace

PulseAudioDevices::PulseAudioDevices(std::chrono::milliseconds timeout) : m_timeout(timeout) {}

std::optional<std::vector<std::string>> PulseAudioDevices::DeviceNames() {
  auto deadline = SteadyClock::now() + m_timeout;
  Connection connection;
  if (!connection.Connect(deadline)) return std::nullopt;
  return connection.Devices(deadline);
}

std::shared_ptr<AudioDevices> MakeSystemAudioDevices() { return std::make_shared<PulseAudioDevices>(); }

}  // namespace ulmo
