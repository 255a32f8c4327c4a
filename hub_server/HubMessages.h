#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ulmo {

// Hub data types (both directions).
namespace hubtype {
inline constexpr std::int32_t kLoginResponse = 1;
inline constexpr std::int32_t kCommandResponse = 2;
inline constexpr std::int32_t kServerSettings = 3;
inline constexpr std::int32_t kLatency = 8;
inline constexpr std::int32_t kServiceStatus = 9;
inline constexpr std::int32_t kApkVersionQuery = 15;
inline constexpr std::int32_t kWebRtcCommand = 16;
inline constexpr std::int32_t kTargetServiceResponse = 18;
inline constexpr std::int32_t kLoginRequest = 101;
inline constexpr std::int32_t kPairingIndexRequest = 102;
inline constexpr std::int32_t kServerSettingsRequest = 103;
inline constexpr std::int32_t kTargetService = 107;
inline constexpr std::int32_t kTargetServiceJson = 108;
inline constexpr std::int32_t kClientStatus = 109;
inline constexpr std::int32_t kContentGetList = 110;
inline constexpr std::int32_t kContentLaunch = 111;
inline constexpr std::int32_t kContentGetIcon = 112;
inline constexpr std::int32_t kApkVersionResponse = 115;
inline constexpr std::int32_t kWebRtcResponse = 116;
inline constexpr std::int32_t kDownloadResponse = 120;
inline constexpr std::int32_t kDownloadCompleteResponse = 122;
inline constexpr std::int32_t kInstallResponse = 123;
inline constexpr std::int32_t kInstallCompleteRequest = 124;
inline constexpr std::int32_t kUploadResponse = 130;
inline constexpr std::int32_t kUploadBinary = 131;
inline constexpr std::int32_t kUploadCompleteRequest = 132;
inline constexpr std::int32_t kCollectLogResponse = 133;
inline constexpr std::int32_t kCollectLogCompleteRequest = 134;
}  // namespace hubtype

// Services the headset can select, and the desk channel's ports that service 3 is told.
inline constexpr std::int32_t kServiceStandby = 1;
inline constexpr std::int32_t kServiceOther = 2;
inline constexpr std::int32_t kServiceDesk = 3;
inline constexpr std::int32_t kDeskTcpPort = 13655;
inline constexpr std::int32_t kDeskUdpPort = 13650;

// The compact texts, member for member.
std::string CommandResponseJson(const std::string& cmdKey, std::int32_t code, const std::string& message);
std::string LoginSuccessJson(const std::string& key, const std::string& serverId);
// The pairing-required answer keeps its one blank after the comma: headsets in the field match it.
inline constexpr const char* kPairRequiredJson = R"({"LoginResult":1, "Message":"Pair required."})";
std::string TargetServiceResponseJson(const std::string& cmdKey, bool accepted);
std::string ContentListJson(const std::string& cmdKey);
std::string WebRtcCommandJson(const std::string& cmdKey, const std::string& action);

// The pretty-printed texts.
std::string ServerSettingsJson(const std::string& serverName, const std::optional<std::string>& version);
std::string ApkVersionQueryJson();

// The 12-byte service-status record: status, TCP port, UDP port, little-endian.
std::array<std::uint8_t, 12> ServiceStatusRecord(std::int32_t status, std::int32_t tcpPort, std::int32_t udpPort);

}  // namespace ulmo
