/*
 * Answers questions about the PulseAudio server's devices, streams and modules, and makes changes
 * to them, each as one request on the shared PulseConnection. Every public method builds a Request
 * on its stack and hands Ask a lambda. The lambda issues the matching pa_context call, with a
 * static callback and the request as userdata. Callbacks run on the main loop's thread and write
 * into the request under its mutex, ending with Finish, which wakes the waiting caller. The caller
 * reads the request's value only once Ask returns true. Each method takes a fresh deadline of
 * m_timeout, measured from the moment it is called.
 */
#include "platform/audio/linux/PulseAudioDevices.h"

#include <pulse/introspect.h>
#include <unistd.h>

#include <string>

#include "platform/audio/linux/PulseConnection.h"
#include "platform/audio/linux/PulseStreams.h"

namespace ulmo {

namespace {

using Guard = PulseConnection::Guard;

// What one request's callbacks fill in; waited for with PulseConnection::Wait.
template <typename T>
struct Request {
  std::mutex mutex;
  std::condition_variable cv;
  // done says the callback has finished; ok holds its verdict and is read only after done is seen.
  bool done = false;
  bool ok = false;
  T value{};

  // ok and done are set together under the lock before notifying, so a waiter that sees done also
  // sees ok and any value written before.
  void Finish(bool success) {
    {
      std::lock_guard lock(mutex);
      ok = success;
      done = true;
    }
    cv.notify_all();
  }
};

// Answers a command with no result; the server's success flag, nonzero meaning success, decides
// ok.
void OnSuccess(pa_context*, int success, void* userdata) {
  static_cast<Request<int>*>(userdata)->Finish(success != 0);
}

void OnIndex(pa_context*, std::uint32_t index, void* userdata) {
  auto* request = static_cast<Request<std::uint32_t>*>(userdata);
  {
    std::lock_guard lock(request->mutex);
    request->value = index;
  }
  // A failed load reports PA_INVALID_INDEX, which fails the request although the index is still
  // stored.
  request->Finish(index != PA_INVALID_INDEX);
}

// Sinks and sources carry their names the same way.
template <typename Info>
void OnDevice(pa_context*, const Info* info, int eol, void* userdata) {
  auto* request = static_cast<Request<std::vector<AudioDevice>>*>(userdata);
  // Called once per device, then once more with eol set. eol > 0 ends the list normally and eol <
  // 0 reports an error, so an empty list ending with eol 1 is a success with no devices.
  if (eol != 0 || info == nullptr) {
    request->Finish(eol > 0);
    return;
  }
  std::lock_guard lock(request->mutex);
  const char* name = info->name != nullptr ? info->name : "";
  // A device without a description is shown by its name, and one without a name by an empty
  // string.
  const char* description = info->description != nullptr ? info->description : name;
  request->value.push_back({info->index, name, description, info->owner_module});
}

void OnSinkMute(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* request = static_cast<Request<bool>*>(userdata);
  if (eol != 0 || info == nullptr) {
    // A lookup by name delivers at most one entry before the end. ok marks that one was seen, so a
    // list that ends without the sink, or ends in error, finishes as failure.
    bool found;
    {
      std::lock_guard lock(request->mutex);
      found = request->ok;
    }
    request->Finish(eol > 0 && found);
    return;
  }
  std::lock_guard lock(request->mutex);
  request->value = info->mute != 0;
  request->ok = true;  // seen; made final at the end of the list
}

// Every connection of this process is a client of its own, so ours are told by the process id the
// client library puts on each stream.
bool PlayedOrRecordedByUs(const pa_proplist* properties) {
  const char* process = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID);
  // Compares text: the property holds the process id in decimal, so "4711" matches getpid() 4711.
  // A stream without the property counts as not ours.
  return process != nullptr && std::string(process) == std::to_string(::getpid());
}

std::string ApplicationOf(const pa_proplist* properties) {
  const char* application = pa_proplist_gets(properties, PA_PROP_APPLICATION_NAME);
  // Streams without an application name get an empty string.
  return application != nullptr ? application : "";
}

void OnStream(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
  auto* request = static_cast<Request<std::vector<PlayingStream>>*>(userdata);
  if (eol != 0 || info == nullptr) {
    request->Finish(eol > 0);
    return;
  }
  std::lock_guard lock(request->mutex);
  // Records the stream's index, the index of the sink it plays to, its application, and whether
  // this process plays it.
  request->value.push_back({info->index, info->sink, ApplicationOf(info->proplist), PlayedOrRecordedByUs(info->proplist)});
}

void OnRecording(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
  auto* request = static_cast<Request<std::vector<RecordingStream>>*>(userdata);
  if (eol != 0 || info == nullptr) {
    request->Finish(eol > 0);
    return;
  }
  std::lock_guard lock(request->mutex);
  // Same record for recordings, with the source index in place of the sink.
  request->value.push_back(
      {info->index, info->source, ApplicationOf(info->proplist), PlayedOrRecordedByUs(info->proplist)});
}

// The server info arrives in a single call, and a null info means the query failed. Missing
// default names become empty strings, which DefaultSink and DefaultSource treat as no default.
void OnServer(pa_context*, const pa_server_info* info, void* userdata) {
  auto* request = static_cast<Request<std::pair<std::string, std::string>>*>(userdata);
  if (info != nullptr) {
    std::lock_guard lock(request->mutex);
    request->value = {info->default_sink_name != nullptr ? info->default_sink_name : "",
                      info->default_source_name != nullptr ? info->default_source_name : ""};
  }
  request->Finish(info != nullptr);
}

// Issues one request on a ready context and waits for its answer; false when the server could not be
// asked or did not answer in time.
template <typename T, typename Issue>
bool Ask(PulseConnection& connection, std::chrono::steady_clock::time_point deadline, Request<T>& request,
         Issue&& issue) {
  // Connecting, when needed, uses the same deadline as the wait below, so both steps together stay
  // within one time-out.
  if (!connection.EnsureReady(deadline)) return false;
  pa_operation* op = nullptr;
  {
    Guard guard(connection);
    // Another caller may have given the connection up since it was found ready.
    if (connection.Context() != nullptr) op = issue(connection.Context());
  }
  // The wait runs outside the loop's lock so the loop thread can run the callback. A null op fails
  // at once, whether the context vanished or the library refused the call.
  if (!connection.Wait(op, request.mutex, request.cv, request.done, deadline)) return false;
  std::lock_guard lock(request.mutex);
  // done alone is not success; ok carries the callback's verdict.
  return request.ok;
}

}  // namespace

PulseAudioDevices::PulseAudioDevices(std::chrono::milliseconds timeout)
    : m_timeout(timeout), m_connection(std::make_shared<PulseConnection>()) {}

PulseAudioDevices::~PulseAudioDevices() = default;

std::optional<std::vector<std::string>> PulseAudioDevices::DeviceNames() {
  // Each query takes its own deadline, so this can wait up to twice the time-out. Either one
  // failing makes the whole answer nullopt rather than a partial list.
  auto sinks = Sinks();
  if (!sinks) return std::nullopt;
  auto sources = Sources();
  if (!sources) return std::nullopt;
  std::vector<std::string> names;
  // Descriptions come sinks first, then sources; two sinks and one source give three names in that
  // order.
  for (const auto& d : *sinks) names.push_back(d.description);
  for (const auto& d : *sources) names.push_back(d.description);
  return names;
}

std::optional<std::vector<AudioDevice>> PulseAudioDevices::Sinks() {
  Request<std::vector<AudioDevice>> request;
  // The lambda captures request by reference. That stays valid because Wait cancels an unanswered
  // operation, so no callback writes into the request after Ask returns.
  if (!Ask(*m_connection, Deadline(), request, [&](pa_context* c) {
        return pa_context_get_sink_info_list(c, &OnDevice<pa_sink_info>, &request);
      })) {
    return std::nullopt;
  }
  // Moving out is fine because the callback has finished by the time Ask returns true.
  return std::move(request.value);
}

std::optional<std::vector<AudioDevice>> PulseAudioDevices::Sources() {
  Request<std::vector<AudioDevice>> request;
  if (!Ask(*m_connection, Deadline(), request, [&](pa_context* c) {
        return pa_context_get_source_info_list(c, &OnDevice<pa_source_info>, &request);
      })) {
    return std::nullopt;
  }
  return std::move(request.value);
}

// One server query serves both DefaultSink and DefaultSource: first is the sink, second the
// source.
std::optional<std::pair<std::string, std::string>> PulseAudioDevices::DefaultNames() {
  Request<std::pair<std::string, std::string>> request;
  if (!Ask(*m_connection, Deadline(), request,
           [&](pa_context* c) { return pa_context_get_server_info(c, &OnServer, &request); })) {
    return std::nullopt;
  }
  return std::move(request.value);
}

std::optional<std::string> PulseAudioDevices::DefaultSink() {
  auto names = DefaultNames();
  // An empty name means the server reported no default sink.
  if (!names || names->first.empty()) return std::nullopt;
  return names->first;
}

std::optional<std::string> PulseAudioDevices::DefaultSource() {
  auto names = DefaultNames();
  if (!names || names->second.empty()) return std::nullopt;
  return names->second;
}

bool PulseAudioDevices::SetDefaultSource(const std::string& name) {
  Request<int> request;
  // Commands report only the server's success flag, so a name the server does not accept comes
  // back as false.
  return Ask(*m_connection, Deadline(), request,
             [&](pa_context* c) { return pa_context_set_default_source(c, name.c_str(), &OnSuccess, &request); });
}

bool PulseAudioDevices::SetDefaultSink(const std::string& name) {
  Request<int> request;
  return Ask(*m_connection, Deadline(), request,
             [&](pa_context* c) { return pa_context_set_default_sink(c, name.c_str(), &OnSuccess, &request); });
}

bool PulseAudioDevices::SetSinkMute(const std::string& sinkName, bool mute) {
  Request<int> request;
  return Ask(*m_connection, Deadline(), request, [&](pa_context* c) {
    // The bool becomes the 1 or 0 the library expects; false unmutes.
    return pa_context_set_sink_mute_by_name(c, sinkName.c_str(), mute ? 1 : 0, &OnSuccess, &request);
  });
}

bool PulseAudioDevices::SuspendSink(const std::string& sinkName, bool suspend) {
  Request<int> request;
  return Ask(*m_connection, Deadline(), request, [&](pa_context* c) {
    // suspend false resumes the sink.
    return pa_context_suspend_sink_by_name(c, sinkName.c_str(), suspend ? 1 : 0, &OnSuccess, &request);
  });
}

std::optional<bool> PulseAudioDevices::SinkMute(const std::string& sinkName) {
  Request<bool> request;
  if (!Ask(*m_connection, Deadline(), request, [&](pa_context* c) {
        return pa_context_get_sink_info_by_name(c, sinkName.c_str(), &OnSinkMute, &request);
      })) {
    return std::nullopt;
  }
  // value holds the mute state only when ok; a failed or missing sink already returned nullopt
  // above.
  return request.value;
}

std::optional<std::vector<PlayingStream>> PulseAudioDevices::PlayingStreams() {
  Request<std::vector<PlayingStream>> request;
  if (!Ask(*m_connection, Deadline(), request,
           [&](pa_context* c) { return pa_context_get_sink_input_info_list(c, &OnStream, &request); })) {
    return std::nullopt;
  }
  return std::move(request.value);
}

bool PulseAudioDevices::MoveStream(std::uint32_t streamIndex, const std::string& sinkName) {
  Request<int> request;
  return Ask(*m_connection, Deadline(), request, [&](pa_context* c) {
    // streamIndex is a sink-input index, as listed by PlayingStreams.
    return pa_context_move_sink_input_by_name(c, streamIndex, sinkName.c_str(), &OnSuccess, &request);
  });
}

std::optional<std::vector<RecordingStream>> PulseAudioDevices::RecordingStreams() {
  Request<std::vector<RecordingStream>> request;
  if (!Ask(*m_connection, Deadline(), request,
           [&](pa_context* c) { return pa_context_get_source_output_info_list(c, &OnRecording, &request); })) {
    return std::nullopt;
  }
  return std::move(request.value);
}

bool PulseAudioDevices::MoveRecording(std::uint32_t streamIndex, const std::string& sourceName) {
  Request<int> request;
  return Ask(*m_connection, Deadline(), request, [&](pa_context* c) {
    return pa_context_move_source_output_by_name(c, streamIndex, sourceName.c_str(), &OnSuccess, &request);
  });
}

std::optional<std::uint32_t> PulseAudioDevices::LoadModule(const std::string& module, const std::string& arguments) {
  Request<std::uint32_t> request;
  if (!Ask(*m_connection, Deadline(), request, [&](pa_context* c) {
        return pa_context_load_module(c, module.c_str(), arguments.c_str(), &OnIndex, &request);
      })) {
    return std::nullopt;
  }
  // The new module's index, as passed to UnloadModule; module and arguments go to the server as
  // given.
  return request.value;
}

bool PulseAudioDevices::UnloadModule(std::uint32_t moduleIndex) {
  Request<int> request;
  return Ask(*m_connection, Deadline(), request,
             [&](pa_context* c) { return pa_context_unload_module(c, moduleIndex, &OnSuccess, &request); });
}

std::shared_ptr<AudioPlayback> PulseAudioDevices::OpenPlayback(const std::string& sinkName) {
  // The stream shares m_connection and must become ready within this call's time-out; otherwise
  // the result is null.
  return PulsePlayback::Open(m_connection, sinkName, Deadline());
}

std::unique_ptr<AudioRecording> PulseAudioDevices::OpenRecording(const std::string& sourceName, int sampleRate,
                                                                 int channels) {
  return PulseRecording::Open(m_connection, sourceName, sampleRate, channels, Deadline());
}

// Uses the constructor's default time-out of 2000 ms.
std::shared_ptr<AudioDevices> MakeSystemAudioDevices() { return std::make_shared<PulseAudioDevices>(); }

}  // namespace ulmo
