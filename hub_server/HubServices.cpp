/*
 * Handles the hub-service messages a headset sends or receives. These are the server settings, the
 * choice of target service, the client-status report, the content queries, the client-version
 * query and answer, and the web-mirror relay. Each incoming payload is parsed into a JSON object
 * first, and anything bound for the settings goes through BoundedMembers. The chosen service lives
 * in the atomic m_serviceStatus, which ProcessTargetServiceJson reads back right after
 * SetTargetService sets it. Headset data ends up under the "ClientStatus" and "UlmoDeskClient"
 * settings keys.
 */
#include <limits>

#include "foundation/log/Log.h"
#include "hub_server/HubMessages.h"
#include "hub_server/HubRandom.h"
#include "hub_server/HubServer.h"

namespace ulmo {

namespace {

void Info(const std::string& message) { WriteUlmoHubLog(LogLevel::info, message, ""); }
void Error(const std::string& message) { WriteUlmoHubLog(LogLevel::error, message, ""); }

// The received object; none (after the handler's error line when it is not JSON) otherwise.
std::optional<HubJson> ParseObject(const std::uint8_t* data, std::int32_t length, const std::string& errorPrefix) {
  // Bytes that do not parse get an error line. Valid JSON that is not an object returns none with
  // no line at all.
  JsonParseResult parsed = ParseJsonBytes(data, length);
  if (!parsed.value) {
    Error(errorPrefix + parsed.error);
    return std::nullopt;
  }
  if (!parsed.value->is_object()) return std::nullopt;
  return std::move(parsed.value);
}

// The hub's ordered JSON as a settings value (the settings keep their own member order).
SettingValue ToSettingValue(const HubJson& value) {
  // Goes through compact text, so the settings value is built from the hub JSON's member order.
  return SettingValue::parse(CompactJson(value), nullptr, false);
}

// What of a headset's object may be stored in the settings: at most kMaxStoredMembers members
// (leaving out `skip`), names up to kMaxStoredNameBytes, texts cut to kMaxStoredValueBytes, nested
// values only when their text is no longer than that. Logs one warning when something was left out.
HubJson BoundedMembers(const HubJson& object, const std::string& what, const char* skip) {
  HubJson kept = HubJson::object();
  std::size_t dropped = 0;
  for (const auto& [name, value] : object.items()) {
    if (name == skip) continue;
    // Once 32 members are kept, every later member counts as dropped, as does any name over 64
    // bytes. For example, 40 short-named members keep 32 and the warning reports 8.
    if (kept.size() >= HubServer::kMaxStoredMembers || name.size() > HubServer::kMaxStoredNameBytes) {
      ++dropped;
      continue;
    }
    if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      // An overlong string is still stored, cut to 256 bytes. It is counted too, so the warning
      // covers cut texts as well as left-out ones.
      if (text.size() > HubServer::kMaxStoredValueBytes) ++dropped;
      kept[name] = CapText(text, HubServer::kMaxStoredValueBytes);
    } else if (value.is_structured() && JsonForLog(value).size() > HubServer::kMaxStoredValueBytes) {
      ++dropped;
    } else {
      kept[name] = value;
    }
  }
  if (dropped > 0) {
    WriteUlmoHubLog(LogLevel::warning,
                    what + ": " + std::to_string(dropped) + " members left out or cut, too many or too long", "");
  }
  return kept;
}

}  // namespace

void HubServer::SendServerSettings() {
  if (!IsLoggedIn()) {
    WriteUlmoHubLog(LogLevel::warning, "Skip send server settings because login not ready", "");
    return;
  }
  // An unset server name is sent as an empty text.
  std::string text = ServerSettingsJson(m_config.String(kHubConfigServerName).value_or(""), m_deps.shortVersion);
  Info("jsonstring " + text);
  SendMessage(hubtype::kServerSettings, 0, 0, text);
}

bool HubServer::SetTargetService(std::int32_t service) {
  // Only standby and desk change m_serviceStatus. Service 2 and any unknown number leave it as it
  // was and return false.
  switch (service) {
    case kServiceStandby:
      Info("Target service: STANDBY(1)");
      m_serviceStatus = kServiceStandby;
      return true;
    case kServiceOther:
      WriteUlmoHubLog(LogLevel::warning, "Unsupport target service: MZT(2)", "");
      return false;
    case kServiceDesk:
      Info("Target service: KX(3)");
      m_serviceStatus = kServiceDesk;
      return true;
    default:
      Info("Target service: UNKNOWN " + std::to_string(service));
      return false;
  }
}

void HubServer::ProcessTargetServiceJson(const std::uint8_t* data, std::int32_t length) {
  JsonParseResult parsed = ParseJsonBytes(data, length);
  if (!parsed.value) Error("Parse service JSON error " + parsed.error);
  // A payload that does not parse or is not an object still gets a refusal, with an empty CmdKey,
  // so the headset always hears back.
  if (!parsed.value || !parsed.value->is_object()) {
    SendMessage(hubtype::kTargetServiceResponse, 0, 0, TargetServiceResponseJson("", false));
    return;
  }
  const HubJson& request = *parsed.value;
  Info("Service JSON: " + JsonForLog(request));
  bool accepted = false;
  if (auto it = request.find("TargetService"); it != request.end()) {
    // The range check comes before the cast. Without it, 4294967299 would be truncated to 3 and
    // wrongly select the desk service.
    auto number = ExactInt64(*it);
    if (number && *number >= std::numeric_limits<std::int32_t>::min() &&
        *number <= std::numeric_limits<std::int32_t>::max()) {
      accepted = SetTargetService(static_cast<std::int32_t>(*number));
    }
  }
  // The response goes out before the service-status record is sent again.
  SendMessage(hubtype::kTargetServiceResponse, 0, 0,
              TargetServiceResponseJson(JsonString(request, "CmdKey").value_or(""), accepted));
  if (accepted) {
    std::int32_t status = m_serviceStatus.load();
    Info("Resend service status " + std::to_string(status));
    // The desk ports are included only when the desk service is selected.
    SendServiceStatus(status, status == kServiceDesk);
  }
}

void HubServer::ProcessClientStatus(std::int32_t channel, const std::uint8_t* data, std::int32_t length) {
  // Client status is accepted only on channel 0.
  if (channel != 0) {
    Error("Unknown client status channel " + std::to_string(channel));
    return;
  }
  auto message = ParseObject(data, length, "Parse client status error ");
  if (!message) return;
  Info("Client status message JSON: " + JsonForLog(*message));

  std::string cmdKey = JsonString(*message, "CmdKey").value_or("");
  SettingValue status = SettingValue::object();
  // CmdKey is left out so the command key is not stored with the status.
  const HubJson members = BoundedMembers(*message, "Client status", "CmdKey");
  for (const auto& [name, value] : members.items()) {
    // Each value is kept as the first of text, integer, real number, Bool that it is exactly.
    std::string shown = CapText(CompactJson(value), 256);
    // Members that are null, objects or arrays pass BoundedMembers but match no branch here, so
    // they are not stored.
    if (value.is_string()) {
      // The status window shows the device name; keep it as short as the login's.
      std::string text = name == "DeviceName" ? CapText(value.get<std::string>(), kMaxNameBytes) : value.get<std::string>();
      Info("Set client status string " + name + " = " + text);
      status[name] = std::move(text);
    } else if (auto integer = ExactInt64(value)) {
      status[name] = *integer;
      Info("Set client status int " + name + " = " + std::to_string(*integer));
    } else if (value.is_number_float()) {
      status[name] = value.get<double>();
      Info("Set client status double " + name + " = " + shown);
    } else if (value.is_boolean()) {
      status[name] = value.get<bool>();
      Info("Set client status bool " + name + " = " + shown);
    }
  }
  // The dictionary is written on every valid report, even when no member survives.
  m_settings->WriteDictionary("ClientStatus", status);
  // A reply goes out only when the report carried a command key.
  if (!cmdKey.empty()) SendCommandResponse(hubtype::kCommandResponse, 0, cmdKey, 0, "Success");
}

void HubServer::ProcessContentEvent(std::int32_t dataType, std::int32_t channel, const std::uint8_t* data,
                                    std::int32_t length) {
  Info("ProcessContentEvent, type " + std::to_string(dataType) + ", channel: " + std::to_string(channel) +
       ", datalength: " + std::to_string(length));
  switch (dataType) {
    // Icon and launch requests are only logged; nothing is sent back.
    case hubtype::kContentGetIcon: Info("UH_DATA_TYPE_CONTENT_GET_ICON"); return;
    case hubtype::kContentLaunch: Info("UH_DATA_TYPE_CONTENT_LAUNCH"); return;
    case hubtype::kContentGetList: {
      Info("UH_DATA_TYPE_CONTENT_GET_LIST");
      auto query = ParseObject(data, length, "Parse contentGetList message error ");
      if (!query) return;
      Info("ContentGetList message JSON: " + JsonForLog(*query));
      std::string answer = ContentListJson(JsonString(*query, "CmdKey").value_or(""));
      Info("Sent empty list back " + answer);
      // The answer goes back on the channel the query came on, not on channel 0.
      SendMessage(hubtype::kContentGetList, 0, channel, answer);
      return;
    }
    default: Info("Unkown UH_DATA_TYPE_CONTENT " + std::to_string(dataType)); return;
  }
}

// Sent with priority -1, while the other messages here use 0.
void HubServer::RequestApkVersion() { SendMessage(hubtype::kApkVersionQuery, -1, 0, ApkVersionQueryJson()); }

void HubServer::ProcessApkVersionResponse(const std::uint8_t* data, std::int32_t length) {
  auto parsed = ParseObject(data, length, "Parse apk version error ");
  if (!parsed) return;
  Info("Apk version JSON: " + JsonForLog(*parsed));
  // DataType and DataChannel are set after bounding, so they are always present and replace any
  // members of the same name.
  HubJson answer = BoundedMembers(*parsed, "Client version", "");
  answer["DataType"] = 50;
  answer["DataChannel"] = std::int64_t{0};
  auto apk = JsonString(answer, "Apk");
  // The answer is stored only when its Apk text names the desk client. Answers about other
  // packages are only logged.
  if (apk && apk->find("UlmoDeskClient") != std::string::npos) {
    m_settings->WriteDictionary("UlmoDeskClient", ToSettingValue(answer));
  }
}

void HubServer::ProcessWebRtcResponse(const std::uint8_t* data, std::int32_t length,
                                      const DictionaryCallback& callback) {
  auto parsed = ParseObject(data, length, "Parse WevRTC service JSON error ");
  if (!parsed) return;
  const HubJson& answer = *parsed;
  Info("WebRTC Service JSON: " + JsonForLog(answer));
  auto error = JsonInt(answer, "Error");
  // Success needs both a non-empty CmdKey and an Error of exactly 0. The callback runs in either
  // case.
  if (!JsonString(answer, "CmdKey").value_or("").empty() && error && *error == 0) {
    Info("WebRTC serice operation success.");
  } else {
    Error("WebRTC serice operation not success.");
  }
  // The callback always gets both IP and Port, falling back to an empty text and 0 when the answer
  // lacks them.
  nlohmann::json mirror = nlohmann::json::object();
  mirror["IP"] = JsonString(answer, "IP").value_or("");
  mirror["Port"] = JsonInt(answer, "Port").value_or(0);
  callback(mirror);
}

void HubServer::SendWebRtcCommand(const std::string& action) {
  // Each command carries a fresh 10-character random command key.
  SendMessage(hubtype::kWebRtcCommand, 0, 0, WebRtcCommandJson(RandomCmdKey(10), action));
}

}  // namespace ulmo
