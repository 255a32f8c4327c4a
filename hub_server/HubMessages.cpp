/*
 * Builds the payloads the hub sends: JSON texts in compact or pretty form through HubJson, and a
 * binary service-status record. Each function builds its message from its arguments alone, with no
 * shared state.
 */
#include "hub_server/HubMessages.h"

#include "hub_server/HubJson.h"

namespace ulmo {

std::string CommandResponseJson(const std::string& cmdKey, std::int32_t code, const std::string& message) {
  HubJson j = HubJson::object();
  j["CmdKey"] = cmdKey;
  j["ErrorCode"] = code;
  j["Message"] = message;
  return CompactJson(j);
}

std::string LoginSuccessJson(const std::string& key, const std::string& serverId) {
  HubJson j = HubJson::object();
  j["LoginResult"] = 0;
  j["Message"] = "Login successed.";
  j["Key"] = key;
  j["ServerId"] = serverId;
  return CompactJson(j);
}

std::string TargetServiceResponseJson(const std::string& cmdKey, bool accepted) {
  HubJson j = HubJson::object();
  j["CmdKey"] = cmdKey;
  // An accepted service gives Result 0 with "Successed"; a refused one gives 1 with "Failed".
  j["Result"] = accepted ? 0 : 1;
  j["Message"] = accepted ? "Successed" : "Failed";
  return CompactJson(j);
}

std::string ContentListJson(const std::string& cmdKey) {
  HubJson j = HubJson::object();
  j["CmdKey"] = cmdKey;
  // The reply always reports an empty list: total 0 and index -1.
  j["total"] = 0;
  j["index"] = -1;
  return CompactJson(j);
}

std::string WebRtcCommandJson(const std::string& cmdKey, const std::string& action) {
  HubJson j = HubJson::object();
  j["CmdKey"] = cmdKey;
  j["Action"] = action;
  return CompactJson(j);
}

std::string ServerSettingsJson(const std::string& serverName, const std::optional<std::string>& version) {
  HubJson service = HubJson::object();
  service["Service"] = "ULMO Desk";
  // A missing version is sent as JSON null rather than being left out.
  service["Version"] = version ? HubJson(*version) : HubJson(nullptr);
  HubJson j = HubJson::object();
  j["ServerSettings.ServerName"] = serverName;
  j["ServerSettings.AvailableService"] = HubJson::array({service});
  return PrettyJson(j);
}

std::string ApkVersionQueryJson() {
  HubJson j = HubJson::object();
  j["CmdKey"] = "QAV003";
  j["Apk"] = "com.zyl.UlmoDeskClient";
  return PrettyJson(j);
}

std::array<std::uint8_t, 12> ServiceStatusRecord(std::int32_t status, std::int32_t tcpPort, std::int32_t udpPort) {
  std::array<std::uint8_t, 12> record{};
  const std::int32_t fields[3] = {status, tcpPort, udpPort};
  for (int f = 0; f < 3; ++f) {
    // Casting to unsigned keeps a negative field's two's-complement bits, and shifting then pulls
    // out each byte.
    auto u = static_cast<std::uint32_t>(fields[f]);
    // Byte b of field f goes to index f*4+b, lowest byte first. For example, TCP port 13655
    // (0x3557) fills indexes 4 to 7 with 0x57, 0x35, 0, 0.
    for (int b = 0; b < 4; ++b) record[static_cast<std::size_t>(f * 4 + b)] = static_cast<std::uint8_t>(u >> (8 * b));
  }
  return record;
}

}  // namespace ulmo
