#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/Encode/EncodeDataHeader.h"
#include "desk_protocol/CaptureFrameRecord.h"
#include "desk_protocol/DeskModules.h"
#include "foundation/runtime/Clock.h"
#include "platform/video/VideoCompressionSession.h"

namespace ulmo {

// Turns the captured frames of one display capture into H.264 packets for the headset: the
// session is made at the first frame's size; each encoded frame leaves as one packet of the
// 96-byte header, the parameter sets before key frames, and start-coded NAL units.
class VTCompressTool {
 public:
  using OutputCallback = std::function<void(std::int32_t dataType, std::int32_t channel, std::uint8_t* bytes,
                                            std::int32_t length)>;

  static constexpr std::int64_t kInitialBitrate = 30'000'000;
  // Bit rates the headset may ask for, in bits per second.
  static constexpr std::int64_t kMinBitrate = 1'000'000;
  static constexpr std::int64_t kMaxBitrate = 1'000'000'000;

  VTCompressTool(DeskHost* host, VideoSessionFactory sessionFactory, Clock& clock = SystemClock::Instance());
  virtual ~VTCompressTool();
  VTCompressTool(const VTCompressTool&) = delete;
  VTCompressTool& operator=(const VTCompressTool&) = delete;

  virtual void SetDefaultBitrate(std::int32_t mbps);
  virtual void ChangeBitrateLevel(std::int32_t level);
  virtual void DoStop();
  // Takes over the record's surface reference and releases it on every path.
  virtual void EncodeFrame(CaptureFrameRecord record);
  void ForceKeyFrame();

  // Set once, right after creation and before the first frame.
  OutputCallback EncodeDataOutputCallback;
  std::atomic<bool> m_decoderReady{false};

  std::int64_t DefaultBitrate() const { return m_defaultBitrate.load(); }
  std::int64_t CurrentBitrate() const { return m_currentBitrate.load(); }
  std::uint64_t DroppedFrames() const { return m_droppedTotal.load(); }

 protected:
  static constexpr const char* LOG_TAG = "Encoder";

  // Called with `mutex` held. False, after logging once, leaves the encoder failed: later
  // frames are released without a further attempt.
  virtual bool CreateEncodeSession(std::int32_t width, std::int32_t height);
  // The session at the rate frames come at: presentation times count submissions, and the rate
  // control gives each frame its share of the bit rate at that rate.
  bool MakeSession(std::int32_t width, std::int32_t height, int frameRateNum, int frameRateDen);

  // With `mutex` held: the frame record's fields into the running header.
  void UpdateRunningHeaderLocked(const CaptureFrameRecord& record);
  // With `mutex` held: hands the picture with a copy of the running header to the session, unless
  // the headset's link is congested or the session has too many frames (the frame is dropped
  // before encoding then). Returns whether a forced key frame went with it.
  bool SubmitLocked(const BgraPicture& picture, bool& forcedKeyFrame);
  static bool IsValidSlot(std::int32_t slot) { return slot >= 0 && slot < EncodeDataHeader::kSlots; }
  void LogRefusedSlot(std::int32_t slot);
  // With `mutex` held: the encoder is stopped, or failed to make its session.
  bool IsClosedLocked() const { return m_stopped || m_sessionFailed; }
  void StopSession();

  DeskHost* m_host;
  Clock& m_clock;
  std::mutex mutex;
  std::shared_ptr<VideoCompressionSession> m_encodeSession;  // guarded by mutex
  bool m_stopped = false;                                    // guarded by mutex
  bool m_sessionFailed = false;                              // guarded by mutex
  bool m_submitIframe = false;                               // guarded by mutex
  std::uint64_t m_subFrameIdx = 0;                           // guarded by mutex
  std::uint64_t m_lastFramePresentTime = 0;                  // guarded by mutex
  EncodeDataHeader m_encodedDataInfo;                        // guarded by mutex
  std::int32_t m_width = 0;
  std::int32_t m_height = 0;
  std::atomic<std::uint64_t> m_frameIdx{0};

 private:
  struct HeaderReference;
  void OnEncodedFrame(const EncodedVideoFrame& frame, std::unique_ptr<FrameReference> ref);
  void ApplyBitrate(const std::shared_ptr<VideoCompressionSession>& session, std::int64_t bitrate, int& limitStatus);
  std::shared_ptr<VideoCompressionSession> Session();

  VideoSessionFactory m_sessionFactory;
  std::atomic<std::int64_t> m_defaultBitrate{kInitialBitrate};
  std::atomic<std::int64_t> m_currentBitrate{kInitialBitrate};

  // Frames dropped before encoding since the last one sent; a congested link asks for a key
  // frame once it clears.
  std::uint64_t m_droppedSinceSent = 0;
  bool m_keyFrameAfterDrop = false;
  std::atomic<std::uint64_t> m_droppedTotal{0};
  std::atomic<bool> m_slotRefusalLogged{false};

  // Touched by the output step only (the session's thread).
  std::vector<std::uint8_t> m_packet;
  std::vector<std::uint8_t> m_sps;
  std::vector<std::uint8_t> m_pps;
};

}  // namespace ulmo
