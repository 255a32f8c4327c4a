/*
 * Gives each encoder test a fake compression session state in `fake`, a factory that makes
 * sessions on it, a recording host, a manual clock, a packet sink and a log holding only this
 * test's lines. Tests build their tool from `factory` and `clock`, feed it surfaces, and read the
 * fake's state under its mutex.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "PacketSink.h"
#include "SyntheticScenes.h"
#include "desk_protocol/fake/RecordingDeskHost.h"
#include "foundation/log/Log.h"
#include "foundation/log/LogRouter.h"
#include "platform/video/fake/FakeCompressionSession.h"

namespace ulmo::testing {

// An encoder on the fake session, with its packets, its host and the desk log in view.
class FakeEncoderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removing every logger first keeps lines from earlier tests out of the counts.
    LogRouter::Shared().RemoveAllLoggers();
    LogRouter::Shared().AddLogger(logs, logflags::kAllLevels);
  }
  void TearDown() override {
    LogRouter::Shared().Flush();
    LogRouter::Shared().RemoveAllLoggers();
  }
  std::size_t LogCount(std::string_view fragment) {
    // Flushes first so that lines not yet passed on to the logger are counted too.
    LogRouter::Shared().Flush();
    return logs->Count(fragment);
  }
  std::size_t Submissions() {
    std::lock_guard lock(fake->mutex);
    return fake->submissions.size();
  }
  FakeCompressionSession::Submission SubmissionAt(std::size_t i) {
    std::lock_guard lock(fake->mutex);
    return fake->submissions.at(i);
  }
  bool Deliver(std::vector<std::uint8_t> bytes, bool key) {
    return FakeCompressionSession::Deliver(*fake, std::move(bytes), key);
  }
  // One frame of the given size through the encoder; returns the surface's retain count after.
  int Feed(VTCompressTool& tool, int w, int h, int slot = 0, std::uint32_t colour = 0xff102030) {
    HeapSurface* s = HeapSurface::Make(w, h);
    if (s) PaintSolid(*s, colour);
    tool.EncodeFrame(RecordFor(s, 10001, slot));
    // With no surface the count is 1, the same answer as a released frame.
    const int refs = s ? s->RetainCountForTesting() : 1;
    if (s) s->Release();
    return refs;
  }

  std::shared_ptr<MemoryLogger> logs = std::make_shared<MemoryLogger>();
  std::shared_ptr<FakeCompressionSession::Shared> fake = std::make_shared<FakeCompressionSession::Shared>();
  VideoSessionFactory factory = FakeCompressionSession::Factory(fake);
  RecordingDeskHost host;
  ManualClock clock;
  PacketSink sink;
};

}  // namespace ulmo::testing
