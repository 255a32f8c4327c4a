/*
 * Runs the desk side of a headset link. Start builds the packet channel and installs admission and
 * receive callbacks, then blocks until the permissions are granted or Stop is called, then creates
 * the modules. Incoming packets are unwrapped when they arrive in guaranteed envelopes and routed
 * by type range to the capture, encoder, input and microphone modules; module output that the
 * headset should get goes out through SendUnlessPaused. Module pointers are read as copied
 * snapshots under m_modulesMutex. Work posted to the main queue goes through a shared lifeline
 * that Stop clears, and a permission poll runs every second only while a headset is connected or a
 * window is watching.
 */
#include "streaming/ServiceCenter.h"

#include <array>
#include <chrono>
#include <cstdio>

#include "foundation/log/Log.h"
#include "foundation/runtime/MainQueue.h"
#include "platform/permissions/linux/LinuxPermissionChecker.h"
#include "desk_protocol/CaptureFrameRecord.h"
#include "desk_protocol/Console.h"
#include "desk_protocol/WireBytes.h"

namespace ulmo {

namespace {

constexpr const char* kEnvelopeTag = "GuarantyData";
constexpr const char* kRouterTag = "ServerCenter";
constexpr const char* kPermissionTag = "Permission";
// Used both by the blocking wait in CheckPermissions and by the main-queue poll.
constexpr auto kPermissionInterval = std::chrono::seconds(1);

std::string SecondsSince1970(Clock& clock) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(clock.Wall().time_since_epoch()).count();
  char text[48];
  // Microseconds are printed as seconds with six decimals; for example, 1500000 becomes
  // "1.500000".
  std::snprintf(text, sizeof text, "%.6f", static_cast<double>(micros) / 1e6);
  return text;
}

// The console label of the logged-only ranges 500-799; none outside them.
const char* LoggedOnlyLabel(std::int32_t dataType) {
  if (dataType >= 500 && dataType <= 599) return "EVENT_CONSOLE_AGENT ";
  if (dataType >= 600 && dataType <= 699) return "EVENT_USER_ASSIST ";
  if (dataType >= 700 && dataType <= 799) return "EVENT_SDK ";
  return nullptr;
}

}  // namespace

// Each dependency comes from Options or, when absent, from the process-wide default. A default
// permission checker is stored back into m_options, so the object behind the m_permissions
// reference lives as long as this host.
ServiceCenter::ServiceCenter(Options options)
    : m_options(std::move(options)),
      m_permissions(m_options.permissions ? *m_options.permissions
                                          : *(m_options.permissions = std::make_shared<LinuxPermissionChecker>())),
      m_settings(m_options.settings ? *m_options.settings : SystemSettings::shared()),
      m_clientStatus(m_options.clientStatus ? *m_options.clientStatus : ClientStatus::shared()),
      m_audioCryption(m_options.audioCryption ? *m_options.audioCryption : AudioCryption::shared()),
      m_inputCryption(m_options.inputCryption ? *m_options.inputCryption : InputCryption::shared()),
      m_keyStore(m_options.keyStore ? *m_options.keyStore : RSAKeyStore::Shared()),
      m_clock(m_options.clock ? *m_options.clock : SystemClock::Instance()),
      m_mainQueue(m_options.mainQueue ? *m_options.mainQueue : MainQueue::Shared()),
      m_hubSession(m_options.hubSession),
      m_lifeline(std::make_shared<Lifeline>()),
      m_permissionWatch(m_options.permissionWatch ? *m_options.permissionWatch : PermissionWatch::Shared()),
      m_pollTimer("com.ulmohub.permissionpoll", m_clock) {
  // Posted main-queue work runs only while self is set, and Stop clears it.
  m_lifeline->self = this;
  // A window that shows the permissions has just come up: a resting poll looks at once.
  m_permissionWatchListener = m_permissionWatch.AddListener(
      [lifeline = m_lifeline, main = &m_mainQueue] { PostToMain(*main, lifeline, &ServiceCenter::WakePermissionPoll); });
  WriteUlmoDeskLog(LogLevel::info, "UlmoHub version " + m_options.appVersion, "");
}

ServiceCenter::~ServiceCenter() {
  // Stop removes the watch listener, stops the poll timer and clears the lifeline before anything
  // here is torn down.
  Stop();
  // The channel goes first: once it is destroyed no transport thread can call back in here.
  m_transferCenter.store(nullptr);
  m_transferCenterOwner.reset();
  std::unique_ptr<ClientStatusObserver> captureObserver, inputObserver;
  {
    std::lock_guard lock(m_modulesMutex);
    captureObserver = std::move(m_captureStatusObserver);
    inputObserver = std::move(m_inputStatusObserver);
  }
  // Dropped outside the lock: an observer ends only once a running write has left it, and that
  // write may be inside a module asking this host for its modules.
  captureObserver.reset();
  inputObserver.reset();
}

// Read on every admission check, so a new session takes effect for the next TCP peer.
void ServiceCenter::SetHubSession(HubSession* hubSession) { m_hubSession.store(hubSession); }

void ServiceCenter::SetModuleFactories(DeskModuleFactories factories) {
  std::lock_guard lock(m_modulesMutex);
  // The new factories are used only by a later CreateModules; modules already made stay.
  m_options.modules = std::move(factories);
}

void ServiceCenter::Stop() {
  // Quitting with a headset connected lets go of what a disconnect lets go of: the computer's sound
  // routing and the speakers' mute, the default input.
  EndClientSession();
  {
    std::lock_guard lock(m_stopMutex);
    // Setting the flag under the stop mutex and then notifying wakes a SleepFor in
    // CheckPermissions, which then makes Start return without creating modules.
    m_stopping = true;
  }
  m_stopCv.notify_all();
  m_permissionWatch.RemoveListener(m_permissionWatchListener);
  m_pollTimer.Stop();
  // PostToMain runs its work while holding this mutex, so clearing self here waits for any running
  // posted call, and every later post does nothing. A second Stop does no harm: the session end
  // and the listener removal are both no-ops by then.
  std::lock_guard lock(m_lifeline->mutex);
  m_lifeline->self = nullptr;
}

// Returns true when the whole duration passed and false when Stop came first.
bool ServiceCenter::SleepFor(Duration duration) {
  const SteadyTime deadline = m_clock.Steady() + duration;
  // A manual clock moves without real time passing: its listener wakes the wait to look again.
  auto listener = m_clock.AddListener([this] {
    std::lock_guard lock(m_stopMutex);
    m_stopCv.notify_all();
  });
  std::unique_lock lock(m_stopMutex);
  // The deadline is checked against the clock on each wake, because wait_for may return early and
  // a manual clock can jump past the deadline.
  while (!m_stopping) {
    SteadyTime now = m_clock.Steady();
    if (now >= deadline) break;
    m_stopCv.wait_for(lock, deadline - now);
  }
  bool stopped = m_stopping;
  lock.unlock();
  // Removed only after unlocking, since the listener itself takes m_stopMutex.
  m_clock.RemoveListener(listener);
  return !stopped;
}

void ServiceCenter::OnMain(void (ServiceCenter::*work)()) { PostToMain(m_mainQueue, m_lifeline, work); }

void ServiceCenter::PostToMain(Executor& main, const std::shared_ptr<Lifeline>& lifeline,
                               void (ServiceCenter::*work)()) {
  // The closure holds the lifeline by value, so it may run after this host is gone and simply
  // finds self null.
  main.async([lifeline, work] {
    std::lock_guard lock(lifeline->mutex);
    if (lifeline->self) (lifeline->self->*work)();
  });
}

// ---- start ----

void ServiceCenter::Start() {
  // Only the first call proceeds. A Start that fails for lack of a channel still counts, so a
  // later call does nothing.
  if (m_started.exchange(true)) return;
  if (!m_options.channelFactory) {
    WriteUlmoDeskLog(LogLevel::error, "No desk channel to start", "");
    return;
  }
  std::unique_ptr<PacketChannel> channel = m_options.channelFactory();
  if (!channel) {
    WriteUlmoDeskLog(LogLevel::error, "No desk channel to start", "");
    return;
  }
  PacketChannel* transferCenter = channel.get();
  // Admission is installed before the connection starts, so no TCP peer reaches the receive path
  // unchecked.
  transferCenter->SetTcpAdmission([this](const std::string& peer) { return AdmitDeskClient(peer); });
  m_transferCenterOwner = std::move(channel);
  m_transferCenter.store(transferCenter);
  transferCenter->StartConnection(
      [this](bool connected, ConnectionTypes via) { OnConnectedStateChange(connected, via); },
      [this](std::int32_t dataType, std::int32_t dataChannel, const std::uint8_t* bytes, std::int32_t length,
             ConnectionTypes) { OnReceiveData(dataType, dataChannel, bytes, length); });

  // Blocks this thread until accessibility, microphone and screen capture are all granted; on
  // Stop, no modules are made.
  if (!CheckPermissions()) return;
  CreateModules();
  // Starting the input helper and its status observer happens on the main queue.
  OnMain(&ServiceCenter::StartInputModule);
}

void ServiceCenter::CreateModules() {
  DeskModuleFactories factories;
  {
    std::lock_guard lock(m_modulesMutex);
    // The factories are copied and then called without the lock, because the capture, input and
    // encoder factories receive this host and may ask it for modules.
    factories = m_options.modules;
  }
  Modules made;
  if (factories.capture) made.capture = factories.capture(*this);
  if (factories.input) made.input = factories.input(*this);
  if (factories.microphone) made.microphone = factories.microphone();
  PrintLine("Permission are set");
  std::unique_ptr<ClientStatusObserver> captureObserver;
  if (made.capture) {
    captureObserver = std::make_unique<ClientStatusObserver>(
        m_clientStatus, [capture = made.capture](std::int32_t status) { capture->OnClientStatusChanged(status); });
  }
  if (factories.encoder) made.encoder = factories.encoder(*this);

  // A key block may have come during the wait: the new modules start with the last keys.
  std::lock_guard keys(m_keysMutex);
  if (m_lastKeys) {
    if (made.encoder) made.encoder->SetEncryptKey(m_lastKeys->video);
    if (made.microphone) made.microphone->SetEncryptKey(m_lastKeys->audio);
  }
  std::lock_guard lock(m_modulesMutex);
  m_modules = std::move(made);
  m_captureStatusObserver = std::move(captureObserver);
}

void ServiceCenter::StartInputModule() {
  std::shared_ptr<InputProtocol> input = Snapshot().input;
  if (!input) return;
  // The observer is installed only after the helper has started, so status changes reach a running
  // input module.
  input->StartInputHelper();
  auto observer = std::make_unique<ClientStatusObserver>(
      m_clientStatus, [input](std::int32_t status) { input->SetClientStatus(status); });
  std::lock_guard lock(m_modulesMutex);
  m_inputStatusObserver = std::move(observer);
}

ServiceCenter::Modules ServiceCenter::Snapshot() const {
  std::lock_guard lock(m_modulesMutex);
  // Copies the shared_ptrs, so callers use the modules outside the lock and keep them alive even
  // if the set is replaced.
  return m_modules;
}

std::shared_ptr<MicrophoneProtocol> ServiceCenter::MicrophoneModule() const { return Snapshot().microphone; }
std::shared_ptr<CaptureProtocol> ServiceCenter::CaptureModule() const { return Snapshot().capture; }
std::shared_ptr<InputProtocol> ServiceCenter::InputModule() const { return Snapshot().input; }
std::shared_ptr<EncoderProtocol> ServiceCenter::EncodeModule() const { return Snapshot().encoder; }

// ---- permissions ----

void ServiceCenter::WritePermissionSettings(bool inputMonitoring, bool accessibility, bool screenRecording,
                                            bool microphone) {
  m_settings.WriteBool(INPUT_MONITORING_PERMISSION, inputMonitoring);
  m_settings.WriteBool(ACCESSIBILITY_PERMISSION, accessibility);
  m_settings.WriteBool(SCREEN_RECORDING_PERMISSION, screenRecording);
  m_settings.WriteBool(MIRCOPHONE_PERMISSION, microphone);
}

bool ServiceCenter::CheckPermissions() {
  // The first preflight answers are written at once, so the windows show them before the wait
  // begins.
  m_screenCaptureAccess = m_permissions.PreflightScreenCaptureAccess();
  m_accessibilityEnabled = m_permissions.PreflightPostEventAccess();
  m_inputMonitorAccess = m_permissions.PreflightListenEventAccess();
  m_microphonePermission = m_permissions.IsMicrophoneAuthorized();
  std::array<bool, 4> written{m_inputMonitorAccess, m_accessibilityEnabled, m_screenCaptureAccess,
                              m_microphonePermission};
  WritePermissionSettings(written[0], written[1], written[2], written[3]);

  for (;;) {
    const bool accessibility = m_permissions.IsProcessTrusted();
    m_accessibilityEnabled = accessibility;
    // The report's input-monitoring bit follows accessibility while waiting; the shared settings
    // get the real listen-event answer, so the windows show what the system says.
    m_inputMonitorAccess = accessibility;
    m_screenCaptureAccess = m_permissions.PreflightScreenCaptureAccess();
    m_microphonePermission = m_permissions.IsMicrophoneAuthorized();
    std::array<bool, 4> current{m_permissions.PreflightListenEventAccess(), accessibility, m_screenCaptureAccess,
                                m_microphonePermission};
    // The settings are rewritten only when one of the four answers changed since the last write.
    if (current != written) {
      written = current;
      WritePermissionSettings(written[0], written[1], written[2], written[3]);
    }
    // Input monitoring is not needed to continue; the other three answers are.
    if (m_accessibilityEnabled && m_microphonePermission && m_screenCaptureAccess) break;
    if (!SleepFor(kPermissionInterval)) return false;
  }
  // Once everything is granted, the headset gets the flags and the main-queue poll takes over the
  // checking.
  SendServerPermission();
  SchedulePermissionPoll();
  return true;
}

void ServiceCenter::SchedulePermissionPoll() {
  {
    // Decided under the lock that the wake-up takes: a headset or a watcher that comes meanwhile
    // either is seen here or finds the poll resting.
    std::lock_guard lock(m_pollMutex);
    // Rests when no headset is connected and nobody watches; WakePermissionPoll then restarts the
    // poll.
    m_pollResting = !m_bClientConnected && !m_permissionWatch.Watched();
    if (m_pollResting) return;
  }
  // The timer only posts; the poll itself runs on the main queue through the lifeline.
  m_pollTimer.after(kPermissionInterval, [this] { OnMain(&ServiceCenter::PollPermissions); });
}

void ServiceCenter::WakePermissionPoll() {
  {
    std::lock_guard lock(m_pollMutex);
    // Only a resting poll is restarted, so a wake can never start a second, parallel poll chain.
    if (!m_pollResting) return;  // running, or not started yet
    m_pollResting = false;
  }
  // What was granted or taken back while nobody looked shows now, not a second later.
  PollPermissions();
}

void ServiceCenter::PollPermissions() {
  // Only accessibility and microphone are re-read; screen capture and input monitoring keep their
  // answers from CheckPermissions.
  const bool accessibility = m_permissions.IsProcessTrusted();
  const bool microphone = m_permissions.IsMicrophoneAuthorized();
  if (accessibility != m_accessibilityEnabled || microphone != m_microphonePermission) {
    m_accessibilityEnabled = accessibility;
    m_microphonePermission = microphone;
    m_settings.WriteBool(ACCESSIBILITY_PERMISSION, accessibility);
    m_settings.WriteBool(MIRCOPHONE_PERMISSION, microphone);
    SendServerPermission();
  }
  SchedulePermissionPoll();
}

std::int32_t ServiceCenter::PermissionFlags() const {
  // Example: input monitoring and accessibility granted, the others not, gives 1 | 4 = 5.
  return (m_inputMonitorAccess ? 1 : 0) | (m_screenCaptureAccess ? 2 : 0) | (m_accessibilityEnabled ? 4 : 0) |
         (m_microphonePermission ? 8 : 0);
}

void ServiceCenter::SendServerPermission() {
  const std::int32_t flags = PermissionFlags();
  std::uint8_t report[8];
  // The 8-byte report is the report code followed by the flags; it is dropped while paused or
  // before a channel exists.
  wire::WriteInt32(report, desk::kPermissionReportCode);
  wire::WriteInt32(report + 4, flags);
  SendUnlessPaused(desk::KX_DATA_TYPE_PERMISSION, 0, report, sizeof report);
  const std::string text = "Send server permission to client, permission acquired: " + std::to_string(flags);
  PrintLine(text);
  WriteUlmoDeskLog(LogLevel::info, text, kPermissionTag);
}

// ---- connection and admission ----

bool ServiceCenter::AdmitDeskClient(const std::string& peerAddress) {
  HubSession* hub = m_hubSession.load();
  // Admission needs all of these: a hub session, a non-empty address, a login over TCP, and that
  // login's peer address equal to this one.
  const bool admitted = hub != nullptr && !peerAddress.empty() && hub->IsLoggedIn() &&
                        hub->LoginTransport() == ConnectionTypes::TCP && hub->LoggedInPeerAddress() == peerAddress;
  if (!admitted) {
    WriteUlmoDeskLog(LogLevel::warning,
                     "Refuse desk client " + peerAddress + ": no hub client logged in over TCP from this address",
                     kRouterTag);
  }
  return admitted;
}

void ServiceCenter::OnConnectedStateChange(bool isConnected, ConnectionTypes via) {
  // Each transport reports from its own queue: a USB link's end may arrive after a Wi-Fi link
  // has begun, and must not end the session that link started.
  std::lock_guard lock(m_linkReportMutex);
  WriteUlmoDeskLog(LogLevel::info, std::string("Connection state change ") + (isConnected ? "1" : "0"), "");
  if (isConnected) {
    // The channel was given up by the earlier transport before this link could claim it: that
    // session is over even though its report has not come yet.
    if (m_linkTransport != ConnectionTypes::NONE && m_linkTransport != via) EndClientSession();
    m_linkTransport = via;
    if (auto encoder = Snapshot().encoder) encoder->AddConnectIndex();
    m_clientStatus.setClientStatus(CLIENT_STATUS_NORMAL);
    // Marked connected before the wake is posted, so SchedulePermissionPoll sees the headset and
    // keeps the poll running.
    m_bClientConnected = true;
    OnMain(&ServiceCenter::WakePermissionPoll);
    return;
  }
  // An end reported by a transport that does not own the session is logged and otherwise ignored.
  if (m_linkTransport != via) {
    WriteUlmoDeskLog(LogLevel::warning,
                     std::string("Ignore the end of a ") + ConnectionTypeName(via) +
                         " link: the session belongs to " + ConnectionTypeName(m_linkTransport),
                     "");
    return;
  }
  m_linkTransport = ConnectionTypes::NONE;
  EndClientSession();
}

void ServiceCenter::EndClientSession() {
  // The exchange makes each session end once, whether it comes from a disconnect, a transport
  // change or Stop.
  if (!m_bClientConnected.exchange(false)) return;
  // Modules stay: only what they hold for this headset is let go.
  Modules modules = Snapshot();
  if (modules.capture) modules.capture->ReleaseAllCaptures();
  if (modules.microphone) modules.microphone->ReleaseEngineAndRestoreInput();
  if (modules.encoder) modules.encoder->StopAllEncoders();
  if (modules.input) modules.input->UnlockCursor();
  // Resetting to the smallest value means the next session's first envelope key is never taken for
  // a duplicate.
  m_lastDataKey = INT32_MIN;
}

// ---- sending ----

bool ServiceCenter::SendUnlessPaused(std::int32_t dataType, std::int32_t dataChannel, const void* bytes,
                                     std::int32_t length) {
  // Returns false when the packet was dropped, either because the headset paused or because there
  // is no channel yet.
  if (m_clientStatus.IsPaused()) return false;
  PacketChannel* transferCenter = m_transferCenter.load();
  if (!transferCenter) return false;
  transferCenter->SendData(dataType, 0, dataChannel, bytes, length);
  return true;
}

bool ServiceCenter::IsSendCongested() const {
  PacketChannel* transferCenter = m_transferCenter.load();
  return transferCenter != nullptr && transferCenter->IsSendCongested();
}

void ServiceCenter::SendToHeadset(std::int32_t dataType, std::int32_t dataChannel, const std::uint8_t* bytes,
                                  std::int32_t length) {
  SendUnlessPaused(dataType, dataChannel, bytes, length);
}

void ServiceCenter::SendModuleStatus() {
  // The module-status answer is always four zero bytes on channel 1.
  std::uint8_t answer[4] = {0, 0, 0, 0};
  SendUnlessPaused(desk::EVENT_IDD_SEND_MODULE_STATUS, 1, answer, sizeof answer);
}

void ServiceCenter::ReturnGuaranteeDataHistory(std::int32_t key, std::int32_t dataType) {
  // The acknowledgement carries the key in the channel field and has no payload.
  SendUnlessPaused(desk::KX_DATA_TYPE_GUARANTEED, key, nullptr, 0);
  WriteUlmoDeskLog(LogLevel::info,
                   "Return guaranteeDataHistory dataType: " + std::to_string(dataType) + ", key " + std::to_string(key),
                   kEnvelopeTag);
}

// Entry point for the modules' own messages: types 1000-1999 go to the headset, and the other
// ranges are handed to local modules in-process.
void ServiceCenter::SendModuleData(std::int32_t dataType, std::int32_t dataChannel, const std::uint8_t* bytes,
                                   std::int32_t length) {
  // A null buffer or negative length is treated as an empty message, so no receiver reads through
  // a bad pointer.
  if (bytes == nullptr || length < 0) length = 0;
  const std::int32_t t = dataType;
  if (t >= 1000 && t <= 1999) {
    SendUnlessPaused(t, dataChannel, bytes, length);
    return;
  }
  Modules modules = Snapshot();
  if (t >= 100 && t <= 199) {
    PrintLine("ServiceCenter EVENT_CAPTURE " + std::to_string(t));
    if (modules.capture) modules.capture->ProcessMessage(t, dataChannel, bytes, length);
    return;
  }
  if (t >= 200 && t <= 299) {
    if (!modules.encoder) {
      // A frame record that no encoder takes gives its surface back at once, so the capture's
      // few surfaces are never all held by records nobody reads.
      if (t == desk::EVENT_CAPTURE_FRAME) {
        if (auto record = CaptureFrameRecord::Decode(bytes, static_cast<std::size_t>(length))) record->TakeSurface();
      }
      return;
    }
    // The encoder takes both client messages and frame records here; other types in 200-299 are
    // dropped.
    if (t == desk::EVENT_ENCODER) modules.encoder->ProcessClientMessage(bytes, length);
    if (t == desk::EVENT_CAPTURE_FRAME) modules.encoder->ProcessCaptureModuleMessage(bytes, length);
    return;
  }
  if (t >= 300 && t <= 399) {
    PrintLine("EVENT_IDD " + std::to_string(t));
    if (t == desk::EVENT_IDD_GET_MODULE_STATUS) {
      SendModuleStatus();
      PrintLine("Send EVENT_IDD_SEND_MODULE_STATUS");
    }
    return;
  }
  if (t >= 400 && t <= 499) {
    if (modules.input) modules.input->ProcessInputEvent(t, dataChannel, bytes, length);
    return;
  }
  if (const char* label = LoggedOnlyLabel(t)) {
    PrintLine(label + std::to_string(t));
    return;
  }
  PrintLine("_Unknow data type " + std::to_string(t));
}

// ---- receiving ----

void ServiceCenter::OnReceiveData(std::int32_t dataType, std::int32_t dataChannel, const std::uint8_t* bytes,
                                  std::int32_t length) {
  // The same normalisation as for module data, applied before any parsing.
  if (bytes == nullptr || length < 0) length = 0;
  if (dataType == desk::KX_DATA_TYPE_GUARANTEED) {
    OnGuaranteedEnvelope(bytes, length);
    return;
  }
  Route(dataType, dataChannel, bytes, length);
}

// The prefix holds inner type, channel, length and key as 32-bit fields at offsets 0, 4, 8 and 12,
// and the inner payload follows it.
void ServiceCenter::OnGuaranteedEnvelope(const std::uint8_t* bytes, std::int32_t length) {
  // A prefix that is cut short or announces more than arrived is not an envelope: no
  // acknowledgement, so the headset sends it again.
  if (length < desk::kEnvelopePrefixLength) {
    WriteUlmoDeskLog(LogLevel::warning, "Drop guaranteed data of " + std::to_string(length) + " bytes", kEnvelopeTag);
    return;
  }
  const std::int32_t innerType = wire::ReadInt32(bytes);
  const std::int32_t innerChannel = wire::ReadInt32(bytes + 4);
  const std::int32_t innerLength = wire::ReadInt32(bytes + 8);
  const std::int32_t key = wire::ReadInt32(bytes + 12);
  // For example, with 40 bytes received, the inner length must lie between 0 and 40 minus the
  // prefix length.
  if (innerLength < 0 || innerLength > length - desk::kEnvelopePrefixLength) {
    WriteUlmoDeskLog(LogLevel::warning,
                     "Drop guaranteed data dataType: " + std::to_string(innerType) + ", length " +
                         std::to_string(innerLength) + " of " + std::to_string(length - desk::kEnvelopePrefixLength),
                     kEnvelopeTag);
    return;
  }
  WriteUlmoDeskLog(LogLevel::info, "Receive dataType: " + std::to_string(innerType) + ", key " + std::to_string(key),
                   kEnvelopeTag);
  // Acknowledged before the duplicate test: a repeat means our acknowledgement was lost.
  ReturnGuaranteeDataHistory(key, innerType);

  // Accepts only keys greater than the last one. If another thread stores a key meanwhile, the
  // weak exchange reloads `last` and the test runs again. For example, with last = 7, key 7 is a
  // duplicate and key 9 is stored and routed.
  std::int32_t last = m_lastDataKey.load();
  do {
    if (key <= last) {
      WriteUlmoDeskLog(LogLevel::warning,
                       "Received data that has been callbacked " + std::to_string(innerType) + ", key " +
                           std::to_string(key),
                       kEnvelopeTag);
      return;
    }
  } while (!m_lastDataKey.compare_exchange_weak(last, key));

  WriteUlmoDeskLog(LogLevel::verbose,
                   "G size " + std::to_string(desk::kEnvelopePrefixLength) + ", dataType " + std::to_string(innerType) +
                       ", dataLength " + std::to_string(innerLength),
                   kRouterTag);
  Route(innerType, innerChannel, bytes + desk::kEnvelopePrefixLength, innerLength);
}

void ServiceCenter::Route(std::int32_t t, std::int32_t dataChannel, const std::uint8_t* bytes, std::int32_t length) {
  // Above 9998 only terminate and public-key requests are handled; any other such type falls
  // through to the unknown-type log.
  if (t > 9998) {
    if (t == desk::KX_DATA_TYPE_TERMINATE_SERVER) {
      WriteUlmoDeskLog(LogLevel::info, "KX_DATA_TYPE_TERMINATE_SERVER", "");
      return;
    }
    if (t == desk::KX_DATA_TYPE_REQUEST_PUBLIC_KEY) {
      OnPublicKeyRequest();
      return;
    }
  } else if (t == desk::KX_DATA_TYPE_LATENCY) {
    WriteUlmoDeskLog(LogLevel::info, "KX_DATA_TYPE_LATENCY " + std::to_string(t), "");
    return;
  } else if (t == desk::KX_DATA_TYPE_KEY_BLOCK) {
    OnKeyBlock(bytes, length);
    return;
  }

  Modules modules = Snapshot();
  if (t >= 100 && t <= 199) {
    if (modules.capture) modules.capture->ProcessMessage(t, dataChannel, bytes, length);
    return;
  }
  if (t >= 200 && t <= 299) {
    // 201 is an in-process frame record holding a local surface reference: never taken from outside.
    if (t == desk::EVENT_ENCODER && modules.encoder) modules.encoder->ProcessClientMessage(bytes, length);
    return;
  }
  if (t >= 300 && t <= 399) {
    // The status request is answered here; other 300-399 events go to capture.
    if (t == desk::EVENT_IDD_GET_MODULE_STATUS) {
      SendModuleStatus();
    } else if (modules.capture) {
      modules.capture->ProcessIddEvent(t, bytes, length);
    }
    return;
  }
  if (t == desk::KX_DATA_TYPE_CLIENT_STATUS) {
    OnClientStatusMessage(bytes, length);
    return;
  }
  if (t >= 400 && t <= 499) {
    // The input-setting request is answered here with the permission report and a reply of 1;
    // everything else in 400-499 goes to the input module.
    if (dataChannel == desk::INPUT_CHANNEL_INPUT_SETTING) {
      SendServerPermission();
      std::uint8_t answer[4];
      wire::WriteInt32(answer, 1);
      SendUnlessPaused(desk::EVENT_INPUT_REPLY, desk::INPUT_CHANNEL_INPUT_SETTING, answer, sizeof answer);
    } else if (modules.input) {
      modules.input->ProcessInputEvent(t, dataChannel, bytes, length);
    }
    return;
  }
  if (const char* label = LoggedOnlyLabel(t)) {
    WriteUlmoDeskLog(LogLevel::info, label + std::to_string(t), "");
    PrintLine(label + std::to_string(t));
    return;
  }
  if (t >= 800 && t <= 899) {
    // Microphone audio and switch commands go to the microphone; the rest of 800-899 goes to
    // capture.
    if (t == desk::EVENT_MICROPHONE_AUDIO || t == desk::EVENT_MICROPHONE_SWITCH) {
      if (modules.microphone) modules.microphone->ProcessAudioInputCommand(t, bytes, length);
    } else if (modules.capture) {
      modules.capture->ProcessMessage(t, dataChannel, bytes, length);
    }
    return;
  }
  WriteUlmoDeskLog(LogLevel::warning, "Unknow data type " + std::to_string(t), "");
  PrintLine("Unknow data type " + std::to_string(t));
}

void ServiceCenter::OnClientStatusMessage(const std::uint8_t* bytes, std::int32_t length) {
  if (length < 4) {
    WriteUlmoDeskLog(LogLevel::warning, "Drop client status of " + std::to_string(length) + " bytes", "");
    return;
  }
  // Only the first four bytes are read. An unknown value is logged and leaves the status
  // unchanged.
  const std::int32_t value = wire::ReadInt32(bytes);
  if (value == CLIENT_STATUS_NORMAL) {
    m_clientStatus.setClientStatus(CLIENT_STATUS_NORMAL);
    PrintLine("CLIENT_STATUS_NORMAL");
  } else if (value == CLIENT_STATUS_PAUSE) {
    m_clientStatus.setClientStatus(CLIENT_STATUS_PAUSE);
    PrintLine("CLIENT_STATUS_PAUSE");
  } else {
    const std::string text = "Unknown client status " + std::to_string(value);
    WriteUlmoDeskLog(LogLevel::info, text, "");
    PrintLine(text);
  }
}

// ---- key exchange ----

void ServiceCenter::OnPublicKeyRequest() {
  PrintLine("Requst public encrypt key " + SecondsSince1970(m_clock));
  // Each request draws and stores a fresh pair seeded by the current second, so a key block
  // wrapped with an earlier pair no longer decrypts.
  RSAEncryptWrapper wrapper(m_keyStore, m_clock);
  wrapper.GenerateRSAKey();
  std::uint64_t e = 0, n = 0;
  wrapper.GetRSAPublicKey(&e, &n);
  PrintLine("request key " + std::to_string(e) + ", number " + std::to_string(n) + "  " + SecondsSince1970(m_clock));
  std::uint8_t record[16];
  // The 16-byte record is e followed by n.
  wire::WriteUInt64(record, e);
  wire::WriteUInt64(record + 8, n);
  SendUnlessPaused(desk::KX_DATA_TYPE_PUBLIC_KEY, 0, record, sizeof record);
}

void ServiceCenter::OnKeyBlock(const std::uint8_t* bytes, std::int32_t length) {
  if (length < desk::kKeyBlockMinLength || length > desk::kKeyBlockMaxLength) {
    WriteUlmoDeskLog(LogLevel::warning, "Drop key block of " + std::to_string(length) + " bytes", "");
    return;
  }
  std::array<std::uint8_t, 24> plain{};
  std::int32_t plainLength = 0;
  RSAEncryptWrapper wrapper(m_keyStore, m_clock);
  // Only the first kKeyBlockMinLength bytes are decrypted, and they must yield exactly 24 bytes:
  // three 8-byte keys, read in ChannelKeys' field order.
  if (!wrapper.RSADecryptData(bytes, desk::kKeyBlockMinLength, plain.data(), &plainLength) ||
      plainLength != static_cast<std::int32_t>(plain.size())) {
    // No pair yet, or wrapped with a pair that is not ours: keep the keys we have.
    WriteUlmoDeskLog(LogLevel::warning, "Drop key block: it does not decrypt with the current key pair", "");
    return;
  }
  ChannelKeys keys{wire::ReadUInt64(plain.data()), wire::ReadUInt64(plain.data() + 8),
                   wire::ReadUInt64(plain.data() + 16)};
  // The plaintext is cleared once the keys are copied out, so they do not linger in this buffer.
  plain.fill(0);
  {
    // Held while the keys are applied, so CreateModules, which takes the same lock, cannot install
    // modules that miss these keys.
    std::lock_guard lock(m_keysMutex);
    m_lastKeys = keys;
    m_inputCryption.SetKey(keys.input);
    m_audioCryption.SetKey(keys.audio);
    Modules modules = Snapshot();
    if (modules.encoder) modules.encoder->SetEncryptKey(keys.video);
    if (modules.microphone) modules.microphone->SetEncryptKey(keys.audio);
  }
  // The headset is told the keys arrived; like every send here, this is skipped while paused.
  SendUnlessPaused(desk::KX_DATA_TYPE_KEYS_RECEIVED, 0, nullptr, 0);
}

}  // namespace ulmo
