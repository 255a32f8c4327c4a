#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/video/VideoCompressionSession.h"

namespace ulmo::testing {

// A compression session that encodes nothing: it records each submission and answers it with
// canned NAL units when the test calls Deliver (on the test's thread, standing in for the
// session's own), so the encoders' logic runs without a codec.
class FakeCompressionSession final : public VideoCompressionSession {
 public:
  struct Submission {
    int pictureWidth;
    int pictureHeight;
    std::uint32_t firstPixel;  // BGRA bytes of the picture's top-left pixel, little-endian
    std::int64_t presentationTime;
    bool forceKeyFrame;
  };

  // What the factory below made, for the test to drive.
  struct Shared {
    std::mutex mutex;
    std::vector<VideoSessionSettings> created;
    std::vector<Submission> submissions;
    std::vector<std::unique_ptr<FrameReference>> refs;  // in submission order, until delivered
    VideoOutputCallback output;
    std::vector<std::int64_t> bitRates;
    std::vector<std::pair<std::int64_t, double>> limits;
    int createStatus = 0;
    int limitStatus = 0;
    bool busy = false;
    bool keepPictures = false;  // copies every submitted picture into `pictures` (tightly packed rows)
    std::vector<std::vector<std::uint8_t>> pictures;
    bool invalidated = false;
    std::vector<std::uint8_t> sps{0x67, 0x42, 0xc0, 0x1f};
    std::vector<std::uint8_t> pps{0x68, 0xce, 0x3c, 0x80};
  };

  explicit FakeCompressionSession(std::shared_ptr<Shared> shared, int w, int h)
      : m_shared(std::move(shared)), m_width(w), m_height(h) {}

  static VideoSessionFactory Factory(std::shared_ptr<Shared> shared) {
    return [shared](const VideoSessionSettings& settings, VideoOutputCallback output) -> VideoSessionResult {
      std::lock_guard lock(shared->mutex);
      shared->created.push_back(settings);
      if (shared->createStatus != 0) return {shared->createStatus, nullptr};
      shared->output = std::move(output);
      return {0, std::make_unique<FakeCompressionSession>(shared, settings.width + (settings.width & 1),
                                                          settings.height + (settings.height & 1))};
    };
  }

  // Hands the oldest undelivered submission's reference back with the given bytes.
  static bool Deliver(Shared& shared, std::vector<std::uint8_t> bytes, bool keyFrame) {
    std::unique_ptr<FrameReference> ref;
    VideoOutputCallback output;
    {
      std::lock_guard lock(shared.mutex);
      if (shared.refs.empty() || shared.invalidated) return false;
      ref = std::move(shared.refs.front());
      shared.refs.erase(shared.refs.begin());
      output = shared.output;
    }
    EncodedVideoFrame frame{bytes.data(), bytes.size(), keyFrame, 0};
    output(frame, std::move(ref));
    return true;
  }

  int Width() const override { return m_width; }
  int Height() const override { return m_height; }
  Submit EncodeFrame(const BgraPicture& picture, std::int64_t pts, bool forceKeyFrame,
                     std::unique_ptr<FrameReference> ref) override {
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->invalidated) return Submit::Invalid;
    if (m_shared->busy) return Submit::Busy;
    std::uint32_t px = 0;
    for (int i = 3; i >= 0; --i) px = (px << 8) | picture.base[i];
    m_shared->submissions.push_back({picture.width, picture.height, px, pts, forceKeyFrame});
    if (m_shared->keepPictures) {
      const std::size_t row = static_cast<std::size_t>(picture.width) * 4;
      auto& copy = m_shared->pictures.emplace_back(row * static_cast<std::size_t>(picture.height));
      for (int y = 0; y < picture.height; ++y)
        std::memcpy(copy.data() + row * y, picture.base + picture.bytesPerRow * y, row);
    }
    m_shared->refs.push_back(std::move(ref));
    return Submit::Accepted;
  }
  int SetAverageBitRate(std::int64_t bps) override {
    std::lock_guard lock(m_shared->mutex);
    m_shared->bitRates.push_back(bps);
    return 0;
  }
  int SetDataRateLimits(std::int64_t bytes, double seconds) override {
    std::lock_guard lock(m_shared->mutex);
    m_shared->limits.emplace_back(bytes, seconds);
    return m_shared->limitStatus;
  }
  int GetH264ParameterSet(std::size_t index, std::vector<std::uint8_t>& out) const override {
    std::lock_guard lock(m_shared->mutex);
    if (index > 1) return -1;
    out = index == 0 ? m_shared->sps : m_shared->pps;
    return out.empty() ? -1 : 0;
  }
  void Invalidate() override {
    std::lock_guard lock(m_shared->mutex);
    m_shared->invalidated = true;
    m_shared->refs.clear();
  }

 private:
  std::shared_ptr<Shared> m_shared;
  int m_width;
  int m_height;
};

}  // namespace ulmo::testing
