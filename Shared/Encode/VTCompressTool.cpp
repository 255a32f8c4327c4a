/*
 * Drives one compression session per encoder. EncodeFrame, holding `mutex`, makes the session at
 * the first frame, writes the record into the running header, and submits the picture through
 * SubmitLocked, which attaches a HeaderReference copy of that header. The session later calls
 * OnEncodedFrame, which takes the header back from that reference and sends header, parameter sets
 * and NAL units as one packet through EncodeDataOutputCallback. Bit-rate calls reach the session
 * through Session(), which gives nothing once stopped. A failed session creation or a stop both
 * close the encoder, and later frames are only released.
 */
#include "Shared/Encode/VTCompressTool.h"

#include <chrono>
#include <string>

#include "Shared/Encode/NalPacking.h"
#include "desk_protocol/Console.h"
#include "foundation/log/Log.h"

namespace ulmo {

// Travels with each submitted frame, so the output step sees the header as it stood at submission
// even after later frames have changed the running one.
struct VTCompressTool::HeaderReference final : FrameReference {
  explicit HeaderReference(const EncodeDataHeader& h) : header(h) {}
  EncodeDataHeader header;
};

namespace {
// Bit rate moved per level, in bits per second.
constexpr std::int64_t kLevelStep = 500'000;
// The level that gives exactly the default rate: with the 30 Mbps default, level 2 asks for
// 29,000,000 bps and level 6 for 31,000,000.
constexpr std::int32_t kDefaultLevel = 4;

// The one-second cap: 1.2 times the average rate, in bytes.
std::int64_t DataRateLimitBytes(std::int64_t bitrate) { return static_cast<std::int64_t>(bitrate * 0.125 * 1.2); }
}  // namespace

VTCompressTool::VTCompressTool(DeskHost* host, VideoSessionFactory sessionFactory, Clock& clock)
    : m_host(host), m_clock(clock), m_sessionFactory(std::move(sessionFactory)) {}

// Does nothing more when DoStop has already stopped the session, since StopSession returns at once
// on a second call.
VTCompressTool::~VTCompressTool() { StopSession(); }

// Copies the shared pointer under the lock so that bit-rate calls can use the session outside it;
// gives nothing once the encoder is stopped.
std::shared_ptr<VideoCompressionSession> VTCompressTool::Session() {
  std::lock_guard lock(mutex);
  return m_stopped ? nullptr : m_encodeSession;
}

void VTCompressTool::ApplyBitrate(const std::shared_ptr<VideoCompressionSession>& session, std::int64_t bitrate,
                                  int& limitStatus) {
  session->SetAverageBitRate(bitrate);
  // At 30,000,000 bps the one-second cap is 30,000,000 × 0.125 × 1.2 = 4,500,000 bytes; only the
  // limit call's status is reported back.
  limitStatus = session->SetDataRateLimits(DataRateLimitBytes(bitrate), 1.0);
}

void VTCompressTool::SetDefaultBitrate(std::int32_t mbps) {
  // Widened to 64 bits before scaling, so a request of 2000 becomes 2,000,000,000 and is refused
  // rather than overflowing.
  const std::int64_t bitrate = static_cast<std::int64_t>(mbps) * 1'000'000;
  if (bitrate < kMinBitrate || bitrate > kMaxBitrate) {
    WriteUlmoDeskLog(LogLevel::warning, "Default bitrate refused: " + std::to_string(mbps) + " Mbps", LOG_TAG);
    return;
  }
  // An unchanged default does nothing, so it does not reset a current rate moved by
  // ChangeBitrateLevel either.
  if (bitrate == m_defaultBitrate.load()) return;
  m_defaultBitrate = bitrate;
  // Both rates are stored even with no session, so a session made later starts at the new default.
  m_currentBitrate = bitrate;
  WriteUlmoDeskLog(LogLevel::info, "Set default bitrate as " + std::to_string(bitrate), LOG_TAG);
  auto session = Session();
  if (!session) return;
  WriteUlmoDeskLog(LogLevel::info, "Update bitrate as " + std::to_string(bitrate), LOG_TAG);
  int ignored = 0;
  ApplyBitrate(session, bitrate, ignored);
}

void VTCompressTool::ChangeBitrateLevel(std::int32_t level) {
  // Levels count from the default, not from the current rate; level 0 takes off 2,000,000 bps.
  const std::int64_t target = m_defaultBitrate.load() - (kDefaultLevel - static_cast<std::int64_t>(level)) * kLevelStep;
  if (target < kMinBitrate || target > kMaxBitrate) {
    WriteUlmoDeskLog(LogLevel::warning, "Bitrate level refused: " + std::to_string(level), LOG_TAG);
    return;
  }
  if (target == m_currentBitrate.load()) return;
  auto session = Session();
  // Without a session the level is neither applied nor remembered.
  if (!session) return;
  int status = 0;
  ApplyBitrate(session, target, status);
  WriteUlmoDeskLog(LogLevel::info,
                   "Change bitrate level to " + std::to_string(level) + ", set default bitrate as " +
                       std::to_string(target) + ", result " + std::to_string(status),
                   LOG_TAG);
  // The current rate moves only when the limit call succeeds, so a refused level can be asked for
  // again.
  if (status == 0) m_currentBitrate = target;
}

bool VTCompressTool::CreateEncodeSession(std::int32_t width, std::int32_t height) {
  // The single-capture encoder gets 60 frames a second.
  return MakeSession(width, height, 60, 1);
}

// Records the size even when creation fails. A zero or negative size, or no factory, fails with
// -22 without calling the factory; any failure sets m_sessionFailed, which IsClosedLocked treats
// like a stop.
bool VTCompressTool::MakeSession(std::int32_t width, std::int32_t height, int frameRateNum, int frameRateDen) {
  m_width = width;
  m_height = height;
  WriteUlmoDeskLog(LogLevel::info, "Create encoder " + std::to_string(width) + " " + std::to_string(height), LOG_TAG);
  WriteUlmoDeskLog(LogLevel::info,
                   "Creare compress session w " + std::to_string(width) + ", h " + std::to_string(height), LOG_TAG);
  VideoSessionSettings settings;
  settings.width = width;
  settings.height = height;
  settings.frameRateNum = frameRateNum;
  settings.frameRateDen = frameRateDen;
  settings.averageBitRate = m_defaultBitrate.load();
  settings.dataRateLimitBytes = DataRateLimitBytes(settings.averageBitRate);
  settings.dataRateLimitSeconds = 1.0;
  VideoSessionResult made;
  if (width > 0 && height > 0 && m_sessionFactory) {
    // The session calls this on its own thread, passing back the reference that was handed in at
    // submission.
    made = m_sessionFactory(settings, [this](const EncodedVideoFrame& frame, std::unique_ptr<FrameReference> ref) {
      OnEncodedFrame(frame, std::move(ref));
    });
  } else {
    made.status = -22;  // EINVAL: no session can have this size
  }
  if (!made.session) {
    m_sessionFailed = true;
    WriteUlmoDeskLog(LogLevel::error,
                     "Create compress session failed for " + std::to_string(width) + " x " + std::to_string(height) +
                         ", error " + std::to_string(made.status) + "; frames of this encoder are dropped",
                     LOG_TAG);
    return false;
  }
  WriteUlmoDeskLog(LogLevel::info, "Create encoder bitrate as " + std::to_string(settings.averageBitRate), LOG_TAG);
  m_encodeSession = std::move(made.session);
  return true;
}

void VTCompressTool::ForceKeyFrame() {
  {
    std::lock_guard lock(mutex);
    // Only sets the flag: SubmitLocked clears it on the next accepted submission, so dropped
    // frames leave it pending.
    m_submitIframe = true;
  }
  WriteUlmoDeskLog(LogLevel::info, "Set froce I frame flag", "");
}

void VTCompressTool::LogRefusedSlot(std::int32_t slot) {
  // exchange lets only the first refused slot in this encoder's life reach the log.
  if (m_slotRefusalLogged.exchange(true)) return;
  WriteUlmoDeskLog(LogLevel::error, "Frame for encode slot " + std::to_string(slot) + " refused: slots are 0 to 3",
                   LOG_TAG);
}

// encodeHandle and encodeType take the latest record's values, while only this slot's entries of
// the arrays change, so other slots keep what their last frames wrote.
void VTCompressTool::UpdateRunningHeaderLocked(const CaptureFrameRecord& record) {
  EncodeDataHeader& h = m_encodedDataInfo;
  h.encodeHandle = record.encodeHandle;
  h.encodeType = record.command;
  // Every caller has checked the slot with IsValidSlot first, so the index is 0 to 3.
  const auto slot = static_cast<std::size_t>(record.encodeSlot);
  h.captureHandle[slot] = record.captureHandle;
  h.rotation[slot] = 0;  // the record's rotation field is always 0
  h.width[slot] = record.width;
  h.height[slot] = record.height;
}

bool VTCompressTool::SubmitLocked(const BgraPicture& picture, bool& forcedKeyFrame) {
  forcedKeyFrame = false;
  if (m_host && m_host->IsSendCongested()) {
    ++m_droppedSinceSent;
    ++m_droppedTotal;
    // The next frame that gets through is sent as a key frame; a frame refused by the session
    // counts as dropped too but asks for none.
    m_keyFrameAfterDrop = true;
    return false;
  }
  const bool force = m_submitIframe || m_keyFrameAfterDrop;
  auto ref = std::make_unique<HeaderReference>(m_encodedDataInfo);
  ref->header.frameIndex = m_subFrameIdx;
  const auto result = m_encodeSession->EncodeFrame(picture, static_cast<std::int64_t>(m_subFrameIdx), force, std::move(ref));
  if (result != VideoCompressionSession::Submit::Accepted) {
    ++m_droppedSinceSent;
    ++m_droppedTotal;
    return false;
  }
  if (m_droppedSinceSent > 0) {
    WriteUlmoDeskLog(LogLevel::warning,
                     "Dropped " + std::to_string(m_droppedSinceSent) +
                         " frames before encoding while the headset's link or the encoder was behind",
                     LOG_TAG);
    m_droppedSinceSent = 0;
  }
  // Reports only a request made through ForceKeyFrame, not a key frame forced after a drop.
  forcedKeyFrame = m_submitIframe;
  m_submitIframe = false;
  m_keyFrameAfterDrop = false;
  // Only accepted frames advance the count, so the presentation times have no gaps where frames
  // were dropped.
  ++m_subFrameIdx;
  return true;
}

void VTCompressTool::EncodeFrame(CaptureFrameRecord record) {
  SurfaceRef surface = record.TakeSurface();
  if (!IsValidSlot(record.encodeSlot)) {
    LogRefusedSlot(record.encodeSlot);
    return;
  }
  std::lock_guard lock(mutex);
  if (IsClosedLocked()) return;
  // A record without a surface still makes the session, sized by its record, but leaves the header
  // unchanged.
  if (!m_encodeSession && !CreateEncodeSession(record.width, record.height)) return;
  if (!surface) return;
  UpdateRunningHeaderLocked(record);
  const BgraPicture picture{surface->BaseAddress(), surface->BytesPerRow(), surface->Width(), surface->Height()};
  bool forced = false;
  if (!SubmitLocked(picture, forced)) return;
  if (forced) {
    const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(
        m_clock.Wall().time_since_epoch()).count();
    PrintLine("Set froce I frame to encoder " + std::to_string(seconds));
  }
  m_lastFramePresentTime = record.frameIndex;
}

// Runs on the session's thread and takes no lock. The packet is 96 zero bytes, then the SPS and
// PPS for a key frame, then the frame's units; the header goes over the zeros last, once the
// length is known. A 5,000-byte body gives a 5,096-byte packet with dataLength 5,000.
void VTCompressTool::OnEncodedFrame(const EncodedVideoFrame& frame, std::unique_ptr<FrameReference> ref) {
  EncodeDataHeader header;
  // A reference of any other type leaves the header at its zero defaults.
  if (auto* h = dynamic_cast<HeaderReference*>(ref.get())) header = h->header;
  m_packet.assign(EncodeDataHeader::kSize, 0);
  const std::uint64_t frameIdx = m_frameIdx.load();
  bool parameterSetsInFront = false;
  if (frame.keyFrame && m_encodeSession) {
    const int spsStatus = m_encodeSession->GetH264ParameterSet(0, m_sps);
    if (spsStatus != 0) PrintLine("Get spsstatus failed " + std::to_string(spsStatus));
    // The PPS is asked for only when the SPS came back; if either fails, the frame goes without
    // them, and its own parameter sets are then kept.
    const int ppsStatus = spsStatus == 0 ? m_encodeSession->GetH264ParameterSet(1, m_pps) : 0;
    if (ppsStatus != 0) PrintLine("Get ppsstatus failed " + std::to_string(ppsStatus));
    if (spsStatus == 0 && ppsStatus == 0) {
      AppendStartCoded(m_packet, m_sps.data(), m_sps.size());
      AppendStartCoded(m_packet, m_pps.data(), m_pps.size());
      parameterSetsInFront = true;
      WriteUlmoDeskLog(LogLevel::info, "Send I frame", "Encoder");
    }
    WriteUlmoDeskLog(LogLevel::info, std::to_string(frameIdx) + " is I frame", "Encoder");
  }
  AppendNalUnits(m_packet, frame.data, frame.size, parameterSetsInFront);
  header.frameIndex = frameIdx;
  header.dataLength = static_cast<std::int32_t>(m_packet.size() - EncodeDataHeader::kSize);
  header.encodeType = EncodeDataHeader::kFullBufferEncodeType;
  header.WriteTo(m_packet.data());
  if (EncodeDataOutputCallback)
    EncodeDataOutputCallback(5, 0, m_packet.data(), static_cast<std::int32_t>(m_packet.size()));
  if (frameIdx % 200 == 0) WriteUlmoDeskLog(LogLevel::verbose, "++++++ Encoder output 200 frame ++++++", "Encoder");
  // Counts output packets, apart from the submission count, so the log line appears at packets 0,
  // 200, 400 and so on.
  m_frameIdx = frameIdx + 1;
}

void VTCompressTool::StopSession() {
  std::shared_ptr<VideoCompressionSession> session;
  {
    std::lock_guard lock(mutex);
    // Makes a second call, such as the destructor's after DoStop, return at once.
    if (m_stopped) return;
    m_stopped = true;
    session = m_encodeSession;  // stays stored: a stopped encoder never makes another
  }
  // Outside the lock: the session's thread finishes its frame, whose output step takes no lock.
  if (session) session->Invalidate();
}

void VTCompressTool::DoStop() {
  StopSession();
  WriteUlmoDeskLog(LogLevel::info, "Encode module stop", "");
}

}  // namespace ulmo
