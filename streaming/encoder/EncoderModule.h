#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Shared/Encode/VTCompressTool.h"
#include "desk_protocol/DeskModules.h"
#include "foundation/runtime/Clock.h"
#include "platform/video/VideoCompressionSession.h"

namespace ulmo {

// The operating system's release as major, minor and patch numbers.
struct OsVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};
// The running kernel's release numbers ("6.1.0-18-amd64" gives 6.1.0).
OsVersion CurrentOsVersion();
OsVersion ParseOsRelease(const std::string& release);

// Keeps the desk channel's video encoders: makes them on the headset's command, hands them the
// captured frames, and sends what they encode to the headset, scrambled with the video key.
class EncoderModule final : public EncoderProtocol {
 public:
  static constexpr std::int32_t KXEncodeType_FullBuffer = 2;
  static constexpr std::int32_t KXEncodeType_QuarterBuffer = 3;
  static constexpr std::int32_t KXEncodeType_SharedHandle = 6;
  static constexpr std::int32_t kServerInfoSize = 132;
  static constexpr std::size_t kScrambledBytes = 128;

  EncoderModule(DeskHost& host, VideoSessionFactory sessionFactory, OsVersion os = CurrentOsVersion(),
                Clock& clock = SystemClock::Instance());
  ~EncoderModule() override;

  void ProcessClientMessage(const std::uint8_t* bytes, std::int32_t length) override;
  void ProcessCaptureModuleMessage(const std::uint8_t* bytes, std::int32_t length) override;
  void StopAllEncoders() override;
  void AddConnectIndex() override;
  void SetEncryptKey(std::uint64_t videoKey) override;

  // The encoders' output: scrambles the packet's first bytes in place, then sends it.
  void OnEncodedData(std::int32_t dataType, std::int32_t channel, std::uint8_t* bytes, std::int32_t length);
  void SendServerInfo();

  std::shared_ptr<VTCompressTool> EncoderForTesting(std::uint64_t handle) const { return Find(handle); }

 private:
  void CreateEncoder(std::int32_t encodeType);
  std::shared_ptr<VTCompressTool> Find(std::uint64_t handle) const;
  std::vector<std::shared_ptr<VTCompressTool>> AllEncoders() const;
  void Reply(std::int32_t dataType, const std::uint8_t* bytes, std::int32_t length);
  std::int32_t CapabilityBits() const;

  DeskHost* m_host;
  VideoSessionFactory m_sessionFactory;
  OsVersion m_os;
  Clock& m_clock;
  std::atomic<std::int64_t> m_connectInx{0};
  std::int64_t m_encodeInx = 0;  // guarded by m_mutex
  mutable std::mutex m_mutex;
  std::map<std::uint64_t, std::shared_ptr<VTCompressTool>> m_encoders;  // guarded by m_mutex
  std::atomic<std::optional<std::uint64_t>> m_encryptKey{std::nullopt};
};

// What the application fills into the desk host's encoder factory.
std::shared_ptr<EncoderProtocol> MakeEncoderModule(DeskHost& host);

}  // namespace ulmo
