#include "hub_server/HubServer.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <utility>

#include "foundation/log/Log.h"
#include "hub_server/HubMessages.h"
#include "hub_server/HubRandom.h"

namespace ulmo {

namespace {

void Info(const std::string& message) { WriteUlmoHubLog(LogLevel::info, message, ""); }
void Warn(const std::string& message) { WriteUlmoHubLog(LogLevel::warning, message, ""); }
void Error(const std::string& message) { WriteUlmoHubLog(LogLevel::error, message, ""); }

std::optional<std::string> HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

std::string ValueText(const std::optional<SettingValue>& value) {
  if (!value) return "nil";
  if (value->is_string()) return value->get<std::string>();
  return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const char* TransportName(ConnectionTypes type) {
  switch (type) {
    case ConnectionTypes::TCP: return "TCP";
    case ConnectionTypes::USB: return "USB";
    case ConnectionTypes::NONE: break;
  }
  return "NONE";
}

}  // namespace

const std::string& HubServer::MachineId() {
  static const std::string id = "7C41E2A9-3B5D-4F08-9A6E-D12B84C05F3E";
  return id;
}

HubServer::HubServer(HubServerDependencies deps)
    : m_deps(std::move(deps)),
      m_settings(m_deps.settings ? m_deps.settings : &SystemSettings::shared()),
      m_config(m_deps.config ? *m_deps.config : g_hubConfig),
      m_clock(m_deps.clock ? *m_deps.clock : SystemClock::Instance()),
      m_credentials(m_deps.credentials ? m_deps.credentials : SystemCredentialStore()),
      m_downloadProgress(std::numeric_limits<double>::quiet_NaN()),
      m_throttle(m_clock),
      m_preLoginLog(LogRepeatLimiter::Limits{}, m_clock),
      m_loginQueue("com.ulmohub.hubloginqueue", m_clock),
      m_connectTypeQueue("com.ulmohub.hubconnecttypequeue", m_clock),
      m_sendBinaryDispatchQueue("com.ulmo.sendbinaryqueue", 2, m_clock) {
  InitConfig();
  m_hubTransfer = m_deps.makeChannel();
  m_hubTransfer->SetConnectionTypeCallback([this](ConnectionTypes type) { OnConnectionTypeChanged(type); });
  // A client that has not logged in holds the channel only until a headset comes: otherwise a
  // stranger who connects and says nothing (or keeps reconnecting) keeps the headset out. A
  // logged-in headset is never displaced, and the USB link is not a TCP client at all.
  m_hubTransfer->SetTcpTakeover([this] {
    std::lock_guard lock(m_sessionMutex);
    return m_activeLink.transport == ConnectionTypes::TCP && !m_loginReady;
  });
  // A headset shows itself by its first packet: a login, or a pairing request the pairing window
  // could show. Port probes, silent clients and anything else displace nobody, so a headset
  // waiting for the user to press Pair keeps its place while they come and go.
  m_hubTransfer->SetTcpFirstPacketCheck([](std::int32_t dataType, const std::uint8_t* data, std::int32_t length) {
    if (length > kMaxHubJsonBytes) return false;
    if (dataType == hubtype::kLoginRequest) {
      JsonParseResult parsed = ParseJsonBytes(data, length);
      return parsed.value && parsed.value->is_object();
    }
    if (dataType == hubtype::kPairingIndexRequest) {
      JsonParseResult parsed = ParseJsonBytes(data, length);
      return parsed.value && parsed.value->is_object() && IsValidPairingRequest(*parsed.value);
    }
    return false;
  });
  if (SettingsStore* defaults = Defaults()) {
    for (const char* key : {"AllowPairingIndex", "ServerName"}) {
      std::string keyPath = key;
      m_observers.push_back(defaults->AddObserver(
          keyPath, [this, keyPath](const std::optional<SettingValue>& oldValue,
                                   const std::optional<SettingValue>& newValue) {
            OnSharedDefaultsChanged(keyPath, newValue, oldValue);
          }));
    }
    defaults->Remove("ClientStatus");
  }
}

HubServer::~HubServer() {
  // The channel's threads call back into this object, and a packet being handled sends through
  // m_hubTransfer: stop them while the channel and every member still live, and only then let go.
  // A download still sending writes to the channel too: end it first.
  m_stopSending = true;
  m_sendBinaryDispatchQueue.Stop();
  m_hubTransfer->Stop();
  if (SettingsStore* defaults = Defaults()) {
    for (auto id : m_observers) defaults->RemoveObserver(id);
  }
  m_loginQueue.Stop();
  m_connectTypeQueue.Stop();
  m_hubTransfer.reset();
}

void HubServer::StartConnection() {
  // Only a logged-in headset's file chunks may be large; any other hub packet is JSON, dropped
  // above its limit anyway, so its payload is skipped as it arrives instead of being buffered.
  m_hubTransfer->SetTcpPayloadCheck([this](std::int32_t dataType, std::int64_t length) {
    return length <= kMaxHubJsonBytes || (dataType == hubtype::kUploadBinary && LoggedInVia(ConnectionTypes::TCP));
  });
  m_hubTransfer->StartConnection(
      [this](bool connected, ConnectionTypes via) { OnConnectionStateChanged(connected, via); },
      [this](std::int32_t dataType, std::int32_t channel, const std::uint8_t* data, std::int32_t length,
             ConnectionTypes via) { ProcessData(dataType, channel, data, length, via); });
}

void HubServer::LoadPairingKey() {
  const CredentialItem& item = PairingKeyItem();
  CredentialLookup found = m_credentials->Lookup(item);
  if (found.status == CredentialLookup::Status::Error) {
    // A new key now would lock out every paired headset if the stored one turns up later.
    Duration delay = m_keyRetryDelay;
    if (found.retryAfter) {
      // The store knows when to ask (a bus that is starting); it falls back by itself in the end.
      delay = std::chrono::duration_cast<Duration>(*found.retryAfter);
    } else {
      m_keyRetryDelay = std::min<Duration>(m_keyRetryDelay * 2, kKeyRetryMax);
    }
    // A store that is asked again every second says so once, not every second.
    if (!found.retryAfter || m_keyRetryLogged == Duration::zero()) {
      m_keyRetryLogged = delay;
      Warn("Unable to read the pairing key (" + found.error + "); try again in " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + " s");
    }
    m_loginQueue.after(delay, [this] { LoadPairingKey(); });
    return;
  }
  m_keyRetryDelay = kKeyRetryFirst;
  m_keyRetryLogged = Duration::zero();
  std::optional<std::string> key = found.secret;
  if (key && key->empty()) key.reset();
  SettingsStore* defaults = Defaults();
  if (!key && defaults) {
    // Earlier installations kept the key in the shared settings, readable by anyone. It leaves
    // them only once the credential store keeps it for good: a key held in memory for this run
    // would be gone at the next start, and the paired headsets with it.
    if (auto legacy = defaults->String("SystemKey"); legacy && !legacy->empty()) {
      key = *legacy;
      m_credentials->Write(item, *key);
      if (m_credentials->IsLasting()) defaults->Remove("SystemKey");
    }
  }
  if (!key) {
    Warn("There is no existed key generate a new one");
    key = GenerateSystemKey();
    m_credentials->Write(item, *key);
  }
  m_config.Set(kHubConfigSystemKey, *key);
}

bool HubServer::HasPairingKey() const { return m_config.String(kHubConfigSystemKey).has_value(); }

void HubServer::InitConfig() {
  LoadPairingKey();
  SettingsStore* defaults = Defaults();

  std::optional<std::string> name = defaults ? defaults->String("ServerName") : std::nullopt;
  if (!name) name = m_deps.localHostName ? m_deps.localHostName() : HostName();
  if (!name) {
    Warn("Set default server name");
    name = kDefaultServerName;
  }
  m_config.Set(kHubConfigServerName, *name);

  nlohmann::json shown = nlohmann::json::object();
  for (const auto& [entry, value] : m_config.Entries()) {
    if (entry != kHubConfigSystemKey) shown[entry] = value;
  }
  Info("config " + shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  m_settings->WriteString("ServerName", *name);
}

void HubServer::OnSharedDefaultsChanged(const std::optional<std::string>& keyPath,
                                        const std::optional<SettingValue>& newValue,
                                        const std::optional<SettingValue>& oldValue) {
  Info(keyPath.value_or("nil") + ", new value " + ValueText(newValue) + " old value " + ValueText(oldValue));
  if (!keyPath) return;
  bool nonEmptyText = newValue && newValue->is_string() && !newValue->get_ref<const std::string&>().empty();
  if (*keyPath == "AllowPairingIndex") {
    if (nonEmptyText) ConfirmPairing(newValue->get<std::string>());
  } else if (*keyPath == "ServerName") {
    if (nonEmptyText) {
      Info("Server name is changed: " + newValue->get<std::string>());
      m_config.Set(kHubConfigServerName, newValue->get<std::string>());
    }
  }
}

void HubServer::OnConnectionTypeChanged(ConnectionTypes type) {
  m_connectTypeQueue.async(
      LinkLog::Bind([this, type] { m_settings->WriteInt("ClientConnectType", static_cast<int>(type)); }));
}

void HubServer::OnConnectionStateChanged(bool connected, ConnectionTypes via) {
  Info(std::string("Hub connect state change ") + (connected ? "true" : "false"));
  ConnectionTypes owner = m_hubTransfer->CurrentConnectionType();
  std::uint64_t endedLink = 0;
  {
    std::lock_guard lock(m_sessionMutex);
    // Only the transport that holds the channel speaks for its link: a report from another one
    // (say a USB module that never owned the channel) must not log out the client on the channel.
    bool foreign = connected ? (owner != ConnectionTypes::NONE && owner != via)
                             : (m_activeLink.transport != ConnectionTypes::NONE && m_activeLink.transport != via);
    if (foreign) {
      Warn(std::string("Ignore link report of ") + TransportName(via) + ", which does not hold the hub channel");
      return;
    }
    endedLink = m_activeLink.id;
    m_activeLink = connected ? Link{via, ++m_lastLinkId, LinkLog::Current()}
                             : Link{ConnectionTypes::NONE, ++m_lastLinkId, nullptr};
    // A login belongs to the link it came over; a new link starts logged out.
    m_loginReady = false;
    m_loginTransport = ConnectionTypes::NONE;
    m_loginPeer.clear();
    m_pairingLink = 0;
  }
  ReportHeldBack(m_preLoginLog, PreLoginLogKey(endedLink), Submodules::UlmoHub, LogLevel::warning, "");
  ArmLoginDeadline(LinkOf(via), connected ? via : ConnectionTypes::NONE);
  // A package sent over the link that ended cannot arrive; nobody waits for it any longer.
  AbandonDownloads("the link ended");
  if (connected) return;
  // The headset's uploads ended with its link; their partial files must not stay behind.
  for (const std::string& key : DiscardUploads([](const ED_UPLOAD&) { return true; }, "the link ended")) {
    EndCollectLog(key, CollectLogEnd::LinkEnded);
  }
  if (SettingsStore* defaults = Defaults()) {
    defaults->Remove("ClientStatus");
    // The headset that asked for pairing has gone; an open pairing window must not log in whoever
    // comes next.
    if (auto index = defaults->String("PairingIndex"); index && !index->empty()) {
      m_settings->WriteString("PairingIndex", "");
    }
  }
}

void HubServer::ArmLoginDeadline(std::uint64_t link, ConnectionTypes via) {
  SerialQueue::TaskId previous;
  {
    std::lock_guard lock(m_sessionMutex);
    previous = std::exchange(m_deadlineTask, 0);
  }
  m_loginQueue.Cancel(previous);
  // Only a TCP client can be closed from here; a USB link is a cable in the user's hands.
  if (via != ConnectionTypes::TCP || link == 0) return;
  SerialQueue::TaskId task =
      m_loginQueue.after(kLoginDeadline, LinkLog::Bind([this, link] { CheckLoginDeadline(link); }));
  std::lock_guard lock(m_sessionMutex);
  if (m_activeLink.id == link) m_deadlineTask = task;
}

void HubServer::CheckLoginDeadline(std::uint64_t link) {
  bool pairing = false;
  Duration wait{};
  {
    std::lock_guard lock(m_sessionMutex);
    if (m_activeLink.id != link || m_activeLink.transport != ConnectionTypes::TCP || m_loginReady) return;
    m_deadlineTask = 0;
    pairing = m_pairingLink == link;
    if (pairing) wait = m_pairingAsked + kPairingDeadline - m_clock.Steady();
  }
  if (pairing && wait > Duration::zero()) {
    // The user may still press Pair: look again when that chance is over.
    SerialQueue::TaskId task = m_loginQueue.after(wait, LinkLog::Bind([this, link] { CheckLoginDeadline(link); }));
    std::lock_guard lock(m_sessionMutex);
    if (m_activeLink.id == link) m_deadlineTask = task;
    return;
  }
  auto seconds = [](Duration d) { return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()); };
  if (pairing) {
    Warn("Close the hub client: its pairing was not confirmed within " + seconds(kPairingDeadline) + " s");
  } else {
    Warn("Close the hub client: it did not log in within " + seconds(kLoginDeadline) + " s of connecting");
  }
  m_hubTransfer->CloseTcpClient();
}

bool HubServer::LoggedInVia(ConnectionTypes via) const {
  std::lock_guard lock(m_sessionMutex);
  return m_loginReady && m_loginTransport == via;
}

std::uint64_t HubServer::LinkOf(ConnectionTypes via) const {
  std::lock_guard lock(m_sessionMutex);
  return m_activeLink.transport == via ? m_activeLink.id : 0;
}

bool HubServer::IsCurrentLink(std::uint64_t link) const {
  std::lock_guard lock(m_sessionMutex);
  return link != 0 && m_activeLink.id == link;
}

bool HubServer::FromNonOwner(ConnectionTypes via) const {
  ConnectionTypes owner = m_hubTransfer->CurrentConnectionType();
  return owner != ConnectionTypes::NONE && owner != via;
}

void HubServer::ProcessData(std::int32_t dataType, std::int32_t channel, const std::uint8_t* data,
                            std::int32_t length, ConnectionTypes via) {
  if (dataType == hubtype::kLatency) {
    Info("Hub latency " + std::to_string(dataType));
    return;
  }
  if (length > kMaxHubJsonBytes && dataType != hubtype::kUploadBinary) {
    // Only file chunks may be large; any other hub packet is JSON and would be parsed whole.
    PreLoginLog(via, LogLevel::warning, "Drop large hub packet",
                "Drop hub packet " + std::to_string(dataType) + " of " + std::to_string(length) + " bytes, more than " +
                    std::to_string(kMaxHubJsonBytes));
    return;
  }
  if (FromNonOwner(via)) {
    // Nothing could answer it: the channel sends only to its owner.
    Warn("Drop hub packet " + std::to_string(dataType) + " from " + TransportName(via) +
         ", which does not hold the hub channel");
    return;
  }
  if (LoggedInVia(via)) {
    Info("Hub login ready event " + std::to_string(dataType));
    DispatchLoggedIn(dataType, channel, data, length);
    return;
  }
  PreLoginLog(via, LogLevel::info, "Hub login event", "Hub login event " + std::to_string(dataType));
  switch (dataType) {
    case hubtype::kPairingIndexRequest: HandlePairingIndexRequest(data, length, via); return;
    case hubtype::kLoginRequest: HandleLoginRequest(data, length, via); return;
    default: PreLoginLog(via, LogLevel::warning, "Unknow data type", "Unknow data type " + std::to_string(dataType)); return;
  }
}

std::string HubServer::PreLoginLogKey(std::uint64_t link) { return "link " + std::to_string(link) + ": "; }

void HubServer::PreLoginLog(ConnectionTypes via, LogLevel level, std::string_view kind, const std::string& message) {
  // A logged-in headset is trusted to repeat itself; anyone else only gets a few lines per interval.
  if (LoggedInVia(via)) {
    WriteUlmoHubLog(level, message, "");
    return;
  }
  WriteLogLimited(m_preLoginLog, PreLoginLogKey(LinkOf(via)) + std::string(kind), Submodules::UlmoHub, level, message,
                  "");
}

void HubServer::DispatchLoggedIn(std::int32_t dataType, std::int32_t channel, const std::uint8_t* data,
                                 std::int32_t length) {
  switch (dataType) {
    case hubtype::kLoginRequest:
      Error("Invalid login request after login ready");
      return;
    case hubtype::kPairingIndexRequest:
      // The headset is paired and in: a pairing window now would only offer to log it in again.
      Warn(kIgnoredPairingRequestLine);
      return;
    case hubtype::kServerSettingsRequest:
      Info("Process server settings");
      SendServerSettings();
      return;
    case hubtype::kTargetService:
      Info("Process target service");
      if (length < 4 || !data) return;
      {
        std::int32_t service = static_cast<std::int32_t>(static_cast<std::uint32_t>(data[0]) |
                                                         static_cast<std::uint32_t>(data[1]) << 8 |
                                                         static_cast<std::uint32_t>(data[2]) << 16 |
                                                         static_cast<std::uint32_t>(data[3]) << 24);
        SetTargetService(service);
        std::int32_t status = m_serviceStatus.load();
        if (service == status) {
          Info("Resend service status");
          SendServiceStatus(status, status == kServiceDesk);
        }
      }
      return;
    case hubtype::kTargetServiceJson:
      Info("Process target service json");
      ProcessTargetServiceJson(data, length);
      return;
    case hubtype::kClientStatus:
      Info("Process client status");
      ProcessClientStatus(channel, data, length);
      return;
    case 110: case 111: case 112: case 113: case 114: case 117: case 118: case 119:
      ProcessContentEvent(dataType, channel, data, length);
      return;
    case hubtype::kApkVersionResponse:
      Info("Process apk version response");
      ProcessApkVersionResponse(data, length);
      return;
    case hubtype::kWebRtcResponse: {
      Info("Process webrtc response");
      DictionaryCallback callback = Current(m_webRtcCallback);
      if (!callback) {
        Error("Cannot response WebRTC command due to no callback is set");
        return;
      }
      ProcessWebRtcResponse(data, length, callback);
      return;
    }
    default:
      // File transfer, installation and log collection, or the unknown-type warning.
      DispatchTransfer(dataType, channel, data, length);
      return;
  }
}

void HubServer::SendMessage(std::int32_t dataType, std::int32_t priority, std::int32_t channel,
                            const std::string& text) {
  SendBytes(dataType, priority, channel, reinterpret_cast<const std::uint8_t*>(text.data()),
            static_cast<std::int32_t>(text.size()));
}

void HubServer::SendCommandResponse(std::int32_t dataType, std::int32_t channel, const std::string& cmdKey,
                                    std::int32_t code, const std::string& message) {
  SendMessage(dataType, 0, channel, CommandResponseJson(cmdKey, code, message));
}

void HubServer::SendBytes(std::int32_t dataType, std::int32_t channel, const std::vector<std::uint8_t>& bytes) {
  SendBytes(dataType, 0, channel, bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

void HubServer::SendBytes(std::int32_t dataType, std::int32_t priority, std::int32_t channel,
                          const std::uint8_t* bytes, std::int32_t length) {
  m_hubTransfer->SendData(dataType, priority, channel, bytes, length);
}

void HubServer::SendServiceStatus(std::int32_t status, bool deskPorts) {
  auto record = ServiceStatusRecord(status, deskPorts ? m_deps.deskTcpPort : 0, deskPorts ? m_deps.deskUdpPort : 0);
  SendBytes(hubtype::kServiceStatus, 0, 0, record.data(), static_cast<std::int32_t>(record.size()));
}

void HubServer::SetWebRtcCallback(DictionaryCallback callback) { Exchange(m_webRtcCallback, std::move(callback)); }

void HubServer::SetInstallClientStateCallback(TextCallback callback) { Exchange(m_installClientStateCallback, std::move(callback)); }

void HubServer::SetCollectLogProgressCallback(ProgressCallback callback) { Exchange(m_collectLogProgressCallback, std::move(callback)); }

void HubServer::SetUploadLogProgressCallback(ProgressCallback callback) { Exchange(m_uploadLogProgressCallback, std::move(callback)); }

bool HubServer::IsLoggedIn() const {
  std::lock_guard lock(m_sessionMutex);
  return m_loginReady;
}

ConnectionTypes HubServer::LoginTransport() const {
  std::lock_guard lock(m_sessionMutex);
  return m_loginReady ? m_loginTransport : ConnectionTypes::NONE;
}

std::string HubServer::LoggedInPeerAddress() const {
  std::lock_guard lock(m_sessionMutex);
  return m_loginReady && m_loginTransport == ConnectionTypes::TCP ? m_loginPeer : std::string();
}

std::string HubServer::DynamicKeyForTesting() const {
  std::lock_guard lock(m_sessionMutex);
  return m_dynamicKey;
}

}  // namespace ulmo
