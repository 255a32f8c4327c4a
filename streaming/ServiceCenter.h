#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Executor.h"
#include "foundation/runtime/SerialQueue.h"
#include "foundation/settings/SettingsStore.h"
#include "platform/permissions/Permissions.h"
#include "desk_protocol/ChannelCryption.h"
#include "desk_protocol/ClientStatus.h"
#include "desk_protocol/DeskModules.h"
#include "desk_protocol/HubSession.h"
#include "streaming/PermissionWatch.h"
#include "streaming/RSAEncryptWrapper.h"
#include "transport/PacketChannel.h"

namespace ulmo {

// Data types of the desk channel that the host itself handles or names.
namespace desk {
inline constexpr std::int32_t KX_DATA_TYPE_PERMISSION = 4;
inline constexpr std::int32_t KX_DATA_TYPE_LATENCY = 8;
inline constexpr std::int32_t KX_DATA_TYPE_CLIENT_STATUS = 9;
inline constexpr std::int32_t KX_DATA_TYPE_KEY_BLOCK = 11;
inline constexpr std::int32_t KX_DATA_TYPE_GUARANTEED = 12;
inline constexpr std::int32_t EVENT_ENCODER = 200;
inline constexpr std::int32_t EVENT_CAPTURE_FRAME = 201;
inline constexpr std::int32_t EVENT_IDD_GET_MODULE_STATUS = 301;
inline constexpr std::int32_t EVENT_INPUT = 400;
inline constexpr std::int32_t INPUT_CHANNEL_INPUT_SETTING = 8;
inline constexpr std::int32_t EVENT_MICROPHONE_AUDIO = 801;
inline constexpr std::int32_t EVENT_MICROPHONE_SWITCH = 803;
inline constexpr std::int32_t KX_DATA_TYPE_PUBLIC_KEY = 1010;
inline constexpr std::int32_t KX_DATA_TYPE_KEYS_RECEIVED = 1011;
inline constexpr std::int32_t EVENT_IDD_SEND_MODULE_STATUS = 1301;
inline constexpr std::int32_t EVENT_INPUT_REPLY = 1400;
inline constexpr std::int32_t KX_DATA_TYPE_TERMINATE_SERVER = 9999;
inline constexpr std::int32_t KX_DATA_TYPE_REQUEST_PUBLIC_KEY = 12345;

inline constexpr std::int32_t kPermissionReportCode = 9004;
inline constexpr std::int32_t kEnvelopePrefixLength = 16;
inline constexpr std::int32_t kKeyBlockMinLength = 96;
inline constexpr std::int32_t kKeyBlockMaxLength = 99;
}  // namespace desk

// The three channel keys of one key block, as the headset sent them.
struct ChannelKeys {
  std::uint64_t audio = 0;
  std::uint64_t video = 0;
  std::uint64_t input = 0;
};

// The host of the desk channel: builds and starts the channel, waits for the permissions that
// streaming needs, creates the streaming modules, and routes every message by its data type.
class ServiceCenter final : public DeskHost {
 public:
  struct Options {
    // Builds the desk channel; required.
    std::function<std::unique_ptr<PacketChannel>()> channelFactory;
    // Each of these falls back to the process-wide instance when left empty.
    std::shared_ptr<PermissionChecker> permissions;
    SystemSettings* settings = nullptr;
    ClientStatus* clientStatus = nullptr;
    AudioCryption* audioCryption = nullptr;
    InputCryption* inputCryption = nullptr;
    RSAKeyStore* keyStore = nullptr;
    Clock* clock = nullptr;
    Executor* mainQueue = nullptr;
    // The hub channel's login, asked before a TCP client may take the desk channel. Not owned.
    HubSession* hubSession = nullptr;
    // Who looks at the permissions' state; the process-wide one when none is given.
    PermissionWatch* permissionWatch = nullptr;
    DeskModuleFactories modules;
    std::string appVersion;
  };

  static inline const std::string INPUT_MONITORING_PERMISSION = "Input Monitoring Permission";
  static inline const std::string ACCESSIBILITY_PERMISSION = "Accessibility Permission";
  static inline const std::string SCREEN_RECORDING_PERMISSION = "Screen Recording Permission";
  static inline const std::string MIRCOPHONE_PERMISSION = "Microphone Permission";

  // The process-wide instance on the real desk channel (created on first use).
  static ServiceCenter& shared();
  // The process-wide instance if something has made it, else none; never makes it (quitting
  // before the agreement must not build the streaming service).
  static ServiceCenter* ExistingShared();

  explicit ServiceCenter(Options options);
  ~ServiceCenter() override;
  ServiceCenter(const ServiceCenter&) = delete;
  ServiceCenter& operator=(const ServiceCenter&) = delete;

  // Before Start: the hub login to check TCP desk clients against, and the module factories.
  void SetHubSession(HubSession* hubSession);
  void SetModuleFactories(DeskModuleFactories factories);

  // Builds and starts the desk channel, waits (holding the caller) until accessibility, microphone
  // and screen recording are granted, then creates the modules. Runs once; returns early when the
  // instance is stopped during the wait.
  void Start();
  // Ends the permission wait and the poll, and a connected headset's session (tests and shutdown).
  void Stop();

  // A transport's link began or ended; an end reported by a transport whose link does not hold
  // the session is ignored.
  void OnConnectedStateChange(bool isConnected, ConnectionTypes via);
  void OnReceiveData(std::int32_t dataType, std::int32_t dataChannel, const std::uint8_t* bytes, std::int32_t length);

  // DeskHost
  void SendModuleData(std::int32_t dataType, std::int32_t dataChannel, const std::uint8_t* bytes,
                      std::int32_t length) override;
  void SendToHeadset(std::int32_t dataType, std::int32_t dataChannel, const std::uint8_t* bytes,
                     std::int32_t length) override;
  bool IsClientConnected() const override { return m_bClientConnected.load(); }
  ClientStatus& Status() override { return m_clientStatus; }
  AudioCryption& AudioScrambler() override { return m_audioCryption; }
  InputCryption& InputScrambler() override { return m_inputCryption; }
  const std::string& AppVersion() const override { return m_options.appVersion; }
  // The desk channel's own congestion report; false without a channel.
  bool IsSendCongested() const override;

  void SendServerPermission();
  bool CheckPermissions();
  // Times the next poll a second from now while a headset is connected or someone watches the
  // permissions; otherwise the poll rests until one of them comes, and then looks at once.
  void SchedulePermissionPoll();
  void PollPermissions();
  void ReturnGuaranteeDataHistory(std::int32_t key, std::int32_t dataType);
  void StartInputModule();

  // Whether a TCP client at this address may take the desk channel.
  bool AdmitDeskClient(const std::string& peerAddress);

  // Read-only views for the application and tests.
  std::shared_ptr<MicrophoneProtocol> MicrophoneModule() const;
  std::shared_ptr<CaptureProtocol> CaptureModule() const;
  std::shared_ptr<InputProtocol> InputModule() const;
  std::shared_ptr<EncoderProtocol> EncodeModule() const;
  std::int32_t LastDataKey() const { return m_lastDataKey.load(); }
  std::int32_t PermissionFlags() const;

 private:
  struct Modules {
    std::shared_ptr<CaptureProtocol> capture;
    std::shared_ptr<InputProtocol> input;
    std::shared_ptr<MicrophoneProtocol> microphone;
    std::shared_ptr<EncoderProtocol> encoder;
  };
  // Lets work queued on the main queue reach this instance only while it exists.
  struct Lifeline {
    std::mutex mutex;
    ServiceCenter* self;
  };

  Modules Snapshot() const;
  void CreateModules();
  void Route(std::int32_t dataType, std::int32_t dataChannel, const std::uint8_t* bytes, std::int32_t length);
  void OnGuaranteedEnvelope(const std::uint8_t* bytes, std::int32_t length);
  void OnClientStatusMessage(const std::uint8_t* bytes, std::int32_t length);
  void OnPublicKeyRequest();
  void OnKeyBlock(const std::uint8_t* bytes, std::int32_t length);
  void SendModuleStatus();
  // Lets go of what the modules hold for the headset whose session ended.
  void EndClientSession();
  // Sends unless the client status is pause or there is no channel; true when handed to the channel.
  bool SendUnlessPaused(std::int32_t dataType, std::int32_t dataChannel, const void* bytes, std::int32_t length);
  void WritePermissionSettings(bool inputMonitoring, bool accessibility, bool screenRecording, bool microphone);
  // Sleeps on the clock; false when stopped meanwhile.
  bool SleepFor(Duration duration);
  void OnMain(void (ServiceCenter::*work)());
  static void PostToMain(Executor& main, const std::shared_ptr<Lifeline>& lifeline, void (ServiceCenter::*work)());
  // On the main queue: a resting permission poll looks now and goes on.
  void WakePermissionPoll();

  Options m_options;
  PermissionChecker& m_permissions;
  SystemSettings& m_settings;
  ClientStatus& m_clientStatus;
  AudioCryption& m_audioCryption;
  InputCryption& m_inputCryption;
  RSAKeyStore& m_keyStore;
  Clock& m_clock;
  Executor& m_mainQueue;

  std::unique_ptr<PacketChannel> m_transferCenterOwner;
  std::atomic<PacketChannel*> m_transferCenter{nullptr};
  std::atomic<HubSession*> m_hubSession{nullptr};

  mutable std::mutex m_modulesMutex;
  Modules m_modules;
  std::unique_ptr<ClientStatusObserver> m_captureStatusObserver;
  std::unique_ptr<ClientStatusObserver> m_inputStatusObserver;

  // Held while keys are stored and handed to modules, so a module never ends with an older key.
  std::mutex m_keysMutex;
  std::optional<ChannelKeys> m_lastKeys;

  // Serialises the transports' link reports; m_linkTransport is the one whose link holds the session.
  std::mutex m_linkReportMutex;
  ConnectionTypes m_linkTransport = ConnectionTypes::NONE;
  std::atomic<bool> m_bClientConnected{false};
  std::atomic<bool> m_inputMonitorAccess{false};
  std::atomic<bool> m_screenCaptureAccess{false};
  std::atomic<bool> m_accessibilityEnabled{false};
  std::atomic<bool> m_microphonePermission{false};
  std::atomic<std::int32_t> m_lastDataKey{INT32_MIN};

  std::atomic<bool> m_started{false};
  std::mutex m_stopMutex;
  std::condition_variable m_stopCv;
  bool m_stopping = false;
  std::shared_ptr<Lifeline> m_lifeline;
  PermissionWatch& m_permissionWatch;
  PermissionWatch::ListenerId m_permissionWatchListener = 0;
  // Set when the poll found nobody to poll for and stopped timing itself.
  std::mutex m_pollMutex;
  bool m_pollResting = false;
  SerialQueue m_pollTimer;
};

}  // namespace ulmo
