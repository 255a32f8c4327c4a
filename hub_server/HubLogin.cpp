#include <chrono>

#include "foundation/log/Log.h"
#include "hub_server/HubMessages.h"
#include "hub_server/HubRandom.h"
#include "hub_server/HubServer.h"

namespace ulmo {

namespace {

enum LoginAnswer { kLoggedIn, kPairRequired, kDropped };

void Info(const std::string& message) { WriteUlmoHubLog(LogLevel::info, message, ""); }
void Warn(const std::string& message) { WriteUlmoHubLog(LogLevel::warning, message, ""); }

HubJson WithoutKey(HubJson request) {
  if (request.is_object()) request.erase("Key");
  return request;
}

}  // namespace

int HubServer::CheckLogin(const std::uint8_t* data, std::int32_t length, ConnectionTypes via, std::string& systemKey,
                          std::string& deviceName, std::string& deviceType, std::string& serialNumber,
                          std::int64_t& protocolVersion) {
  if (length > kMaxHubJsonBytes) return 1;
  return CheckLogin(ParseJsonDictionary(data, length), via, systemKey, deviceName, deviceType, serialNumber,
                    protocolVersion);
}

int HubServer::CheckLogin(const HubJson& request, ConnectionTypes via, std::string& systemKey,
                          std::string& deviceName, std::string& deviceType, std::string& serialNumber,
                          std::int64_t& protocolVersion) {
  Info("Client login request json " + PrettyJsonForLog(WithoutKey(request), 2048));

  if (auto key = m_config.String(kHubConfigSystemKey)) {
    Info("Get systemkey from config ");
    systemKey = *key;
  } else {
    WriteUlmoHubLog(LogLevel::error, "Unable to get systemkey from config", "");
    systemKey.clear();
  }
  if (auto sn = JsonString(request, "SN")) serialNumber = CapText(*sn, kMaxSerialBytes);
  if (auto name = JsonString(request, "DeviceName")) deviceName = CapText(*name, kMaxNameBytes);
  if (auto type = JsonString(request, "DeviceType")) deviceType = CapText(*type, kMaxNameBytes);
  if (auto version = JsonInt(request, "ProtocolVersion")) protocolVersion = *version;
  std::string offered = JsonString(request, "Key").value_or("");

  // The cable is the proof for USB, but only for requests that really came over it.
  if (via == ConnectionTypes::USB) return 0;
  if (offered.empty()) {
    Info("Pair require due to no key");
    return 1;
  }
  if (!systemKey.empty() && offered == systemKey) {
    Info("Match to systemKey, allow login ");
    return 0;
  }
  // The one-time key is not accepted: nothing ever shows it to anyone, so only a guesser could
  // offer it, and with reconnects a guesser gets through its 10000 values in hours.
  Info("Pair require due to key no matched");
  return 1;
}

void HubServer::HandleLoginRequest(const std::uint8_t* data, std::int32_t length, ConnectionTypes via) {
  std::uint64_t link = LinkOf(via);
  JsonParseResult parsed = ParseJsonBytes(data, length);
  bool keyed = via == ConnectionTypes::TCP && parsed.value && !JsonString(*parsed.value, "Key").value_or("").empty();
  if (!keyed) {
    // Each answer writes settings and log lines; a peer repeating keyless logins gets a few.
    LoginThrottle::Decision decision = m_throttle.AdmitKeyless(link);
    if (decision.verdict != LoginThrottle::Verdict::Now) {
      if (decision.firstRefusal) Warn("Drop keyless login requests that arrive faster than they are answered");
      return;
    }
  }
  HubJson request = JsonDictionary(std::move(parsed));
  if (!keyed) {
    AnswerLogin(request, via, link);
    return;
  }
  LoginThrottle::Decision decision = m_throttle.Admit(link);
  switch (decision.verdict) {
    case LoginThrottle::Verdict::Now: {
      int answer = AnswerLogin(request, via, link);
      if (m_throttle.Answered(link, answer == kPairRequired)) CloseForFailedLogins();
      return;
    }
    case LoginThrottle::Verdict::Later: {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(decision.wait).count();
      Info("Hold login request for " + std::to_string(ms) + " ms after a failed attempt");
      m_loginQueue.after(decision.wait, LinkLog::Bind([this, request = std::move(request), via, link] {
        int answer = kDropped;
        if (LinkOf(via) != link) {
          Info("Drop held login request: its link has ended");
        } else if (LoggedInVia(via)) {
          WriteUlmoHubLog(LogLevel::error, "Invalid login request after login ready", "");
        } else {
          answer = AnswerLogin(request, via, link);
        }
        if (m_throttle.Answered(link, answer == kPairRequired)) CloseForFailedLogins();
      }));
      return;
    }
    case LoginThrottle::Verdict::Refused:
      if (decision.firstRefusal) {
        Warn("Drop login requests that arrive while one waits or after too many failed attempts");
      }
      return;
  }
}

int HubServer::AnswerLogin(const HubJson& request, ConnectionTypes via, std::uint64_t link) {
  std::string systemKey;
  std::string deviceName;
  std::string deviceType;
  std::string serialNumber;
  std::int64_t protocolVersion = 1;
  // A request whose link has ended would log in nobody, and its answers would clear the pairing
  // window of whoever holds the channel now.
  if (!IsCurrentLink(link)) {
    Info("Drop the login request: its link has ended");
    return kDropped;
  }
  int result = CheckLogin(request, via, systemKey, deviceName, deviceType, serialNumber, protocolVersion);

  if (result == 0) {
    std::string peer = via == ConnectionTypes::TCP ? m_hubTransfer->TcpPeerAddress() : std::string();
    bool alreadyIn = false;
    {
      std::lock_guard lock(m_sessionMutex);
      if (link == 0 || m_activeLink.id != link) return kDropped;
      // The Pair button may have let this headset in while its request was being checked: it has
      // had its login response then, and a second one would repeat the whole burst.
      alreadyIn = m_loginReady;
      if (!alreadyIn) {
        m_loginReady = true;
        m_loginTransport = via;
        m_loginPeer = peer;
        m_pairingLink = 0;
        if (m_activeLink.log) m_activeLink.log->LoggedIn();
      }
    }
    if (alreadyIn) {
      WriteUlmoHubLog(LogLevel::error, "Invalid login request after login ready", "");
      return kDropped;
    }
    m_settings->WriteString("PairingIndex", "");
    m_settings->WriteString("AllowPairingIndex", "");
    m_settings->WriteInt64("ProtocolVersion", protocolVersion);
    m_settings->WriteString("PairingDeviceType", deviceType);
    Info("login response message " + LoginSuccessJson("", MachineId()));
    SendMessage(hubtype::kLoginResponse, 0, 0, LoginSuccessJson(systemKey, MachineId()));
    SendLoginFollowUps(true);
    return kLoggedIn;
  }

  {
    std::lock_guard lock(m_sessionMutex);
    m_dynamicKey = std::to_string(RandomNumber(10000));
  }
  m_settings->WriteString("PairingDeviceName", deviceName);
  m_settings->WriteString("PairingDeviceType", deviceType);
  {
    // The Pair button may log this headset in while the answer is being made. Checking and queueing
    // the answer as one step puts a confirmation either before it (no answer goes out) or after it
    // (the login response goes out last); a "Pair required." behind the login response would leave
    // the headset waiting for a login the hub already counts.
    std::unique_lock lock(m_sessionMutex);
    if (link == 0 || m_activeLink.id != link) {
      lock.unlock();
      Info("Drop the login answer: its link has ended");
      return kDropped;
    }
    if (!m_loginReady) {
      Info(std::string("login response message ") + kPairRequiredJson);
      SendMessage(hubtype::kLoginResponse, 0, 0, kPairRequiredJson);
      return kPairRequired;
    }
  }
  WriteUlmoHubLog(LogLevel::error, "Invalid login request after login ready", "");
  return kDropped;
}

void HubServer::SendLoginFollowUps(bool logService) {
  SendServerSettings();
  std::int32_t status = m_serviceStatus.load();
  if (logService) Info("current service " + std::to_string(status));
  SendServiceStatus(status, false);
  RequestApkVersion();
  SendWaitingCollectLog();
}

void HubServer::CloseForFailedLogins() {
  Warn("Close the hub connection after " + std::to_string(LoginThrottle::kMaxFailures) + " failed login attempts");
  m_hubTransfer->CloseTcpClient();
}

bool HubServer::IsValidPairingRequest(const HubJson& request) {
  std::string serialNumber = JsonString(request, "SN").value_or("");
  std::string index = JsonString(request, "PairingIndex").value_or("");
  return !serialNumber.empty() && !index.empty() && index.size() <= kMaxPairingIndexBytes;
}

void HubServer::HandlePairingIndexRequest(const std::uint8_t* data, std::int32_t length, ConnectionTypes via) {
  HubJson request = ParseJsonDictionary(data, length);
  if (!request.empty()) {
    std::string serialNumber = JsonString(request, "SN").value_or("");
    std::string index = JsonString(request, "PairingIndex").value_or("");
    bool valid = IsValidPairingRequest(request);
    std::string cmdKey = JsonString(request, "Key").value_or("");
    bool loggedIn;
    {
      // With the pairing window already open, Pair may log this link in while the request is being
      // handled. Checking the login, marking the link and queueing the answer as one step puts the
      // answer before the login response, and leaves nothing to confirm a second time.
      std::lock_guard lock(m_sessionMutex);
      loggedIn = m_loginReady && m_loginTransport == via;
      if (!loggedIn) {
        if (valid) {
          m_pairingLink = m_activeLink.transport == via ? m_activeLink.id : 0;
          m_pairingAsked = m_clock.Steady();
        }
        if (!cmdKey.empty()) {
          if (valid) {
            SendCommandResponse(hubtype::kCommandResponse, 0, cmdKey, 0, "Success");
          } else {
            SendCommandResponse(hubtype::kCommandResponse, 0, cmdKey, 1, "Invalid paring index format");
          }
        }
      }
    }
    if (loggedIn) {
      Warn(kIgnoredPairingRequestLine);
      return;
    }
    if (valid) {
      m_settings->WriteString("PairingIndex", index);
      // A press since the link was marked has logged it in and emptied the index already: the
      // index just written would reopen the window for a headset that is in.
      if (LoggedInVia(via)) m_settings->WriteString("PairingIndex", "");
    }
    Info("Pairing index " + CapText(index, kMaxPairingIndexBytes) + ", SN " + CapText(serialNumber, kMaxSerialBytes));
  }
  Info("PairingIndex request " + JsonForLog(WithoutKey(request)));
}

void HubServer::ConfirmPairing(const std::string& allowedIndex) {
  SettingsStore* defaults = Defaults();
  std::optional<std::string> current = defaults ? defaults->String("PairingIndex") : std::nullopt;
  if (!current || *current != allowedIndex) return;
  Info("Allow current connection with paring index: " + CapText(allowedIndex, kMaxPairingIndexBytes));
  AcceptPairing();
}

bool HubServer::AcceptPairing() {
  std::optional<std::string> key = m_config.String(kHubConfigSystemKey);
  if (!key) {
    // The login response hands the headset the pairing key; an empty one would pair it with nothing.
    Warn("Ignore the pairing confirmation: the pairing key could not be read yet");
    return false;
  }
  std::string peer = m_hubTransfer->TcpPeerAddress();
  bool stale;
  bool alreadyIn;
  {
    std::lock_guard lock(m_sessionMutex);
    // Pressing Pair after the asking headset left must not log in whoever holds the channel now.
    alreadyIn = m_loginReady;
    stale = m_pairingLink == 0 || m_pairingLink != m_activeLink.id || m_activeLink.transport == ConnectionTypes::NONE;
    if (!stale && !alreadyIn) {
      m_loginReady = true;
      m_loginTransport = m_activeLink.transport;
      m_loginPeer = m_loginTransport == ConnectionTypes::TCP ? peer : std::string();
      m_pairingLink = 0;
      if (m_activeLink.log) m_activeLink.log->LoggedIn();
    }
  }
  if (alreadyIn) {
    // One press, one login: the headset has had its login response.
    Warn("Ignore the pairing confirmation: the headset is logged in already");
    return false;
  }
  if (stale) {
    Warn("Ignore the pairing confirmation: the headset that asked for it is no longer connected");
    return false;
  }
  m_settings->WriteString("PairingIndex", "");
  m_settings->WriteString("AllowPairingIndex", "");
  SendMessage(hubtype::kLoginResponse, 0, 0,
              LoginSuccessJson(*key, MachineId()));
  SendLoginFollowUps(false);
  return true;
}

}  // namespace ulmo
