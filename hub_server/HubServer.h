#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/log/LogRepeatLimiter.h"
#include "foundation/log/ReconnectLogLimiter.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/ConcurrentPool.h"
#include "foundation/runtime/SerialQueue.h"
#include "foundation/settings/SettingsStore.h"
#include "hub_server/CollectLogEnd.h"
#include "hub_server/HubConfig.h"
#include "hub_server/HubJson.h"
#include "hub_server/HubMessages.h"
#include "hub_server/LoginThrottle.h"
#include "hub_server/transfer/CurrentInstall.h"
#include "hub_server/transfer/TransferTable.h"
#include "hub_server/transfer/TransferMessages.h"
#include "platform/credentials/CredentialStore.h"
#include "desk_protocol/HubSession.h"
#include "transport/PacketChannel.h"

namespace ulmo {

// What the hub server is built on. The process-wide instance uses the real channel, the desktop's
// credential store and the shared settings; tests hand in fakes and private instances.
struct HubServerDependencies {
  std::function<std::unique_ptr<PacketChannel>()> makeChannel;
  std::shared_ptr<CredentialStore> credentials;
  SystemSettings* settings = nullptr;
  HubConfig* config = nullptr;  // g_hubConfig when none
  Clock* clock = nullptr;       // the system clock when none
  // The computer's name; the host name when none is given.
  std::function<std::optional<std::string>()> localHostName;
  // The application's short version, shown to the headset in the server settings.
  std::optional<std::string> shortVersion;
  // The desk channel's ports, as the service-status record announces them.
  std::int32_t deskTcpPort = kDeskTcpPort;
  std::int32_t deskUdpPort = kDeskUdpPort;
  // The headset-client package; UlmoDeskClient/UlmoDeskClient.apk in the resource folder when none.
  std::optional<std::filesystem::path> clientPackagePath;
  // The folder whose tree makes the hub's own log archive; LogsFolder() when none.
  std::optional<std::filesystem::path> logsFolder;
  // The largest file the headset may upload; a larger announced length is refused.
  std::int64_t maxUploadBytes = std::int64_t{256} * 1024 * 1024;
};

// The application's end of the hub protocol on the hub channel: login and pairing, server settings,
// service selection, client status, content queries, the client-version query and the web-mirror
// relay, the installation of the headset client and the collection of the headset's logs.
class HubServer : public HubSession {
 public:
  using DictionaryCallback = std::function<void(const nlohmann::json&)>;
  using TextCallback = std::function<void(const std::string&)>;
  using ProgressCallback = std::function<void(double)>;
  using CollectLogEndCallback = std::function<void(CollectLogEnd)>;

  // The process-wide instance, made on first use with the real channel (not started).
  static HubServer& shared();
  // The process-wide instance when it has been made; none otherwise (it is not made here).
  static HubServer* ExistingShared();

  explicit HubServer(HubServerDependencies deps);
  ~HubServer() override;
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  // The hub channel (m_hubTransfer).
  PacketChannel& HubTransfer() { return *m_hubTransfer; }
  // Starts the hub channel with the two receive callbacks of this server. Called once.
  void StartConnection();

  // --- channel callbacks ---
  void ProcessData(std::int32_t dataType, std::int32_t channel, const std::uint8_t* data, std::int32_t length,
                   ConnectionTypes via);
  void OnConnectionStateChanged(bool connected, ConnectionTypes via);
  void OnConnectionTypeChanged(ConnectionTypes type);
  // A change of an observed shared-settings key.
  void OnSharedDefaultsChanged(const std::optional<std::string>& keyPath, const std::optional<SettingValue>& newValue,
                               const std::optional<SettingValue>& oldValue);
  void InitConfig();

  // --- sending ---
  void SendMessage(std::int32_t dataType, std::int32_t priority, std::int32_t channel, const std::string& text);
  void SendCommandResponse(std::int32_t dataType, std::int32_t channel, const std::string& cmdKey, std::int32_t code,
                           const std::string& message);
  void SendBytes(std::int32_t dataType, std::int32_t channel, const std::vector<std::uint8_t>& bytes);
  void SendBytes(std::int32_t dataType, std::int32_t priority, std::int32_t channel, const std::uint8_t* bytes,
                 std::int32_t length);

  // --- login and pairing ---
  // 0: allow, 1: pairing required. The outputs keep what the caller passed where the request has
  // no such member.
  int CheckLogin(const std::uint8_t* data, std::int32_t length, ConnectionTypes via, std::string& systemKey,
                 std::string& deviceName, std::string& deviceType, std::string& serialNumber,
                 std::int64_t& protocolVersion);
  // Logs in the connection that asked for pairing, when it is still the one on the channel.
  // True when it did.
  bool AcceptPairing();

  // --- hub services ---
  void SendServerSettings();
  bool SetTargetService(std::int32_t service);
  void ProcessTargetServiceJson(const std::uint8_t* data, std::int32_t length);
  void ProcessClientStatus(std::int32_t channel, const std::uint8_t* data, std::int32_t length);
  void ProcessContentEvent(std::int32_t dataType, std::int32_t channel, const std::uint8_t* data, std::int32_t length);
  void RequestApkVersion();
  void ProcessApkVersionResponse(const std::uint8_t* data, std::int32_t length);
  void ProcessWebRtcResponse(const std::uint8_t* data, std::int32_t length, const DictionaryCallback& callback);
  void SendWebRtcCommand(const std::string& action);

  // --- file transfer, client installation, log collection ---
  // Payload bytes of one file chunk: with the 28-byte transfer header a chunk fills 4096 bytes.
  static constexpr std::int32_t SEND_BUFFER_SIZE = 4068;
  // Starts one installation of the headset client with its own key and data channel.
  void InstallApk();
  // Starts one collection of the headset's logs, written as <folder>/<fileName>. Only a logged-in
  // headset is asked; without one the request waits for the next login (the latest request only).
  void CollectLog(const std::string& fileName, const std::string& folder);
  // Drops a collect request still waiting for a login; a collection already asked for goes on.
  void DropWaitingCollectLog();
  // Ends every upload under way and removes its partial file (at quit).
  void DiscardUnfinishedUploads();
  // Writes "ULMOHubMac.zip" of the hub's own logs into the folder.
  void CollectPcSideLog(const std::string& folder);
  // The headset-client package, read whole; none when it is missing or cannot be read.
  std::optional<std::vector<std::uint8_t>> LoadClientApk() const;
  // Sends the download's package on the sending pool and returns at once.
  void StartSendBinary(const std::shared_ptr<ED_DOWNLOAD>& download);
  // Share of the current download's bytes sent (m_downloadProgress); none before the first send.
  std::optional<double> DownloadProgress() const;
  const TransferTable& Transfers() const { return m_transfers; }

  // --- what the windows set (m_webRtcCallback and the others) ---
  void SetWebRtcCallback(DictionaryCallback callback);
  void SetInstallClientStateCallback(TextCallback callback);
  void SetCollectLogProgressCallback(ProgressCallback callback);
  void SetUploadLogProgressCallback(ProgressCallback callback);
  // Told once how the latest collection ended.
  void SetCollectLogEndCallback(CollectLogEndCallback callback);

  // --- HubSession ---
  bool IsLoggedIn() const override;
  ConnectionTypes LoginTransport() const override;
  std::string LoggedInPeerAddress() const override;

  std::int32_t ServiceStatus() const { return m_serviceStatus.load(); }
  static const std::string& MachineId();
  // The current one-time key; for tests, which must present it.
  std::string DynamicKeyForTesting() const;
  // True once the pairing key is known (read, or minted because none is stored).
  bool HasPairingKey() const;
  // Returns once the held login requests that are due have been answered (tests on a manual clock).
  void WaitForHeldLoginsForTesting() { m_loginQueue.sync([] {}); }
  // Returns once the "ClientConnectType" writes queued so far are done.
  void WaitForConnectTypeForTesting() { m_connectTypeQueue.sync([] {}); }

 private:
  // Text from the headset that reaches the settings or a log line is kept this short.
  static constexpr std::size_t kMaxNameBytes = 128;
  static constexpr std::size_t kMaxSerialBytes = 128;
  // A pairing index longer than this is not one the pairing window could show; it is refused.
  static constexpr std::size_t kMaxPairingIndexBytes = 64;
 public:
  // A TCP client that has not logged in this long after connecting is closed, so nobody can hold
  // the channel by saying nothing; one whose pairing request waits for the user gets
  // kPairingDeadline from that request.
  static constexpr Duration kLoginDeadline = std::chrono::seconds(10);
  static constexpr Duration kPairingDeadline = std::chrono::minutes(3);
  // The first retry of a pairing-key lookup the credential store did not answer; each further one
  // waits twice as long, up to kKeyRetryMax.
  static constexpr Duration kKeyRetryFirst = std::chrono::seconds(1);
  static constexpr Duration kKeyRetryMax = std::chrono::seconds(60);
  // What the client-status and client-version messages may leave in the settings.
  static constexpr std::size_t kMaxStoredMembers = 32;
  static constexpr std::size_t kMaxStoredNameBytes = 64;
  static constexpr std::size_t kMaxStoredValueBytes = 256;

 private:

  // One link of the channel: the transport that reported it up and a number no other link gets.
  struct Link {
    ConnectionTypes transport = ConnectionTypes::NONE;
    std::uint64_t id = 0;
    // Its lines, which a peer reconnecting in a loop has limited until it logs in; none for USB.
    std::shared_ptr<LinkLog> log;
  };

  SettingsStore* Defaults() const { return m_settings ? m_settings->m_userDefault.get() : nullptr; }
  bool LoggedInVia(ConnectionTypes via) const;
  void PreLoginLog(ConnectionTypes via, LogLevel level, std::string_view kind, const std::string& message);
  static std::string PreLoginLogKey(std::uint64_t link);
  // The id of the link that `via` currently holds; 0 when it holds none.
  std::uint64_t LinkOf(ConnectionTypes via) const;
  // True while `link` (not 0) is the channel's link.
  bool IsCurrentLink(std::uint64_t link) const;
  bool FromNonOwner(ConnectionTypes via) const;
  void DispatchLoggedIn(std::int32_t dataType, std::int32_t channel, const std::uint8_t* data, std::int32_t length);
  void DispatchTransfer(std::int32_t dataType, std::int32_t channel, const std::uint8_t* data, std::int32_t length);

  void HandleLoginRequest(const std::uint8_t* data, std::int32_t length, ConnectionTypes via);
  // Checks and answers one login request: logged in, pairing required, or dropped because its link
  // has ended meanwhile.
  int AnswerLogin(const HubJson& request, ConnectionTypes via, std::uint64_t link);
  // CheckLogin on a request parsed once by the caller.
  int CheckLogin(const HubJson& request, ConnectionTypes via, std::string& systemKey, std::string& deviceName,
                 std::string& deviceType, std::string& serialNumber, std::int64_t& protocolVersion);
  void HandlePairingIndexRequest(const std::uint8_t* data, std::int32_t length, ConnectionTypes via);
  // A pairing request the pairing window can show: a serial number and a short pairing index.
  static bool IsValidPairingRequest(const HubJson& request);
  static constexpr const char* kIgnoredPairingRequestLine =
      "Ignore the pairing index request: the headset is logged in already";
  void ConfirmPairing(const std::string& allowedIndex);
  // After a login: server settings, service status, client-version query.
  void SendLoginFollowUps(bool logService);
  void SendServiceStatus(std::int32_t status, bool deskPorts);
  void CloseForFailedLogins();
  // Closes the TCP client of the link when it has not logged in by its deadline.
  void CheckLoginDeadline(std::uint64_t link);
  // Arms the login deadline of a new link (and drops the previous link's).
  void ArmLoginDeadline(std::uint64_t link, ConnectionTypes via);
  // Reads the pairing key, or mints one when the store says there is none. When the store does not
  // answer it tries again later, and never mints meanwhile.
  void LoadPairingKey();

  // File transfer, client installation and log collection (types 120 to 134).
  void ProcessDownloadResponse(const std::uint8_t* data, std::int32_t length);
  void ProcessDownloadCompleteResponse(const std::uint8_t* data, std::int32_t length);
  void ProcessInstallResponse(const std::uint8_t* data, std::int32_t length);
  void ProcessInstallCompleteRequest(const std::uint8_t* data, std::int32_t length);
  void ProcessUploadResponse(const std::uint8_t* data, std::int32_t length);
  void ProcessUploadBinary(std::int32_t channel, const std::uint8_t* data, std::int32_t length);
  void ProcessUploadCompleteRequest(const std::uint8_t* data, std::int32_t length);
  void ProcessCollectLogResponse(const std::uint8_t* data, std::int32_t length);
  void ProcessCollectLogCompleteRequest(const std::uint8_t* data, std::int32_t length);
  void SendFileToChannel(const std::shared_ptr<ED_DOWNLOAD>& download, std::int64_t fileLength, std::int32_t chunkSize,
                         std::int32_t channel);
  void SendFileChunks(const std::vector<std::uint8_t>& bytes, std::int64_t fileLength, std::int32_t chunkSize,
                      std::int32_t channel, const std::atomic<bool>& abandoned);
  std::filesystem::path ClientPackagePath() const;
  void ReportInstallState(const std::string& state);
  // Removes the uploads `which` picks and their partial files; the keys of those removed.
  std::vector<std::string> DiscardUploads(const std::function<bool(const ED_UPLOAD&)>& which, const std::string& why);
  // Registers the collection's upload and sends the collect request (33).
  void SendCollectLog(const std::string& fileName, const std::string& folder);
  // After a login: the collect request that waited for one.
  void SendWaitingCollectLog();
  // Tells the window how the collection with this key ended, when it is the latest one and was not
  // told already.
  void EndCollectLog(const std::string& cmdKey, CollectLogEnd end);
  // Reports a final state of the installation under this key, when it is the one under way.
  void FinishInstall(const std::string& cmdKey, const std::string& state);
  // Ends every download; the installation under way, if it was one of them, ends as failed.
  void AbandonDownloads(const std::string& why);
  // Writes the upload's file, when it arrived whole and checked; true when it was put in place.
  bool WriteUploadedFile(ED_UPLOAD& upload, const TransferReply& request);

  HubServerDependencies m_deps;
  SystemSettings* m_settings;
  HubConfig& m_config;
  Clock& m_clock;
  std::shared_ptr<CredentialStore> m_credentials;
  std::unique_ptr<PacketChannel> m_hubTransfer;

  std::atomic<std::int32_t> m_serviceStatus{0};

  // The channel's links and who is logged in on them.
  mutable std::mutex m_sessionMutex;
  Link m_activeLink;
  std::uint64_t m_lastLinkId = 0;
  bool m_loginReady = false;
  ConnectionTypes m_loginTransport = ConnectionTypes::NONE;
  std::string m_loginPeer;
  std::uint64_t m_pairingLink = 0;  // the link whose pairing index waits for confirmation
  SteadyTime m_pairingAsked{};      // when that pairing index arrived
  SerialQueue::TaskId m_deadlineTask = 0;
  Duration m_keyRetryDelay = kKeyRetryFirst;  // touched only on m_loginQueue after construction
  Duration m_keyRetryLogged{};  // the delay of the first wait of this run of failures that was logged; likewise
  std::string m_dynamicKey;         // kept in memory only, never logged

  // The windows set the callbacks on the main thread; the handlers read them on the queues.
  template <typename Callback>
  void Exchange(Callback& field, Callback value) {
    std::lock_guard lock(m_callbackMutex);
    field = std::move(value);
  }
  template <typename Callback>
  Callback Current(const Callback& field) const {
    std::lock_guard lock(m_callbackMutex);
    return field;
  }

  mutable std::mutex m_callbackMutex;
  DictionaryCallback m_webRtcCallback;
  TextCallback m_installClientStateCallback;
  ProgressCallback m_collectLogProgressCallback;
  ProgressCallback m_uploadLogProgressCallback;
  CollectLogEndCallback m_collectLogEndCallback;
  // The latest collection's key until its end is told; empty otherwise.
  std::string m_collectLogKey;

  // A collect request that waits for a headset to log in: file name and folder.
  std::mutex m_collectMutex;
  std::optional<std::pair<std::string, std::string>> m_waitingCollect;

  TransferTable m_transfers;
  CurrentInstall m_currentInstall;
  // NaN until the first download sends; the client-update window polls it.
  std::atomic<double> m_downloadProgress;
  // Set by the destructor: a sending task ends at its next chunk.
  std::atomic<bool> m_stopSending{false};

  LoginThrottle m_throttle;
  // Lines a peer can repeat before it logs in (one or two per packet), limited per link.
  LogRepeatLimiter m_preLoginLog;
  std::vector<SettingsStore::ObserverId> m_observers;
  // Keyed logins that wait for their turn are answered from here.
  SerialQueue m_loginQueue;
  // "ClientConnectType" is written here, in order, never on the transport's thread that claims
  // the channel: a whole-file write there would hold the headset's connect reply behind the disk.
  SerialQueue m_connectTypeQueue;
  // Downloads send side by side here; stopped before the channel goes.
  ConcurrentPool m_sendBinaryDispatchQueue;
};

}  // namespace ulmo
