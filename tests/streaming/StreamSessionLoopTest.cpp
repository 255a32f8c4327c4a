// Headsets come and go: sessions of the capture module on the test X server feeding the encoder
// module with real H.264 sessions, one display at a time and three virtual displays into the
// combined picture, each ended as the service centre ends a headset's session. What a session
// starts must end with it.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/capture/linux/X11CaptureSystem.h"
#include "platform/display/linux/X11Displays.h"
#include "platform/video/linux/AvCodecCompressionSession.h"
#include "streaming/encoder/EncoderModule.h"
#include "tests/platform/capture/XDraw.h"
#include "tests/streaming/capture/CaptureModuleFixture.h"

namespace ulmo::testing {
namespace {

using namespace std::chrono_literals;

// The process's threads by name, with how many carry each.
std::map<std::string, int> ThreadsByName() {
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  return names;
}

int Total(const std::map<std::string, int>& names) {
  int total = 0;
  for (const auto& [name, count] : names) total += count;
  return total;
}

std::string Describe(const std::map<std::string, int>& names) {
  std::string text;
  for (const auto& [name, count] : names) text += name + " x" + std::to_string(count) + "; ";
  return text;
}

// Shared-memory segments this process made that still exist: a segment marked for removal stays
// listed until both this process and the X server have let go of it.
int SegmentsStillThere() {
  std::ifstream list("/proc/sysvipc/shm");
  std::string line;
  std::getline(list, line);  // the column names
  int count = 0;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    long long key = 0, shmid = 0, perms = 0, size = 0, cpid = 0;
    fields >> key >> shmid >> perms >> size >> cpid;
    if (cpid == getpid()) ++count;
  }
  return count;
}

// Mappings of shared segments in this process.
int SegmentsMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int count = 0;
  while (std::getline(maps, line))
    if (line.find("/SYSV") != std::string::npos) ++count;
  return count;
}

class StreamSessionLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTestDisplay()) GTEST_SKIP() << "no test X server with monitors";
    ASSERT_TRUE(draw.ok());
    log = std::make_shared<MemoryLogger>();
    LogRouter::Shared().AddLogger(log, 0xFFFFFFFF);
    displays = std::make_unique<X11Displays>();
    system = std::make_unique<X11CaptureSystem>(*displays);
    encoder = std::make_shared<EncoderModule>(host, CreateAvCodecCompressionSession);
    // The desk host's routing: frame records of the capture module go to the encoder.
    host.onModuleData = [this](std::int32_t type, std::int32_t, const std::uint8_t* bytes, std::int32_t length) {
      if (type == 201) encoder->ProcessCaptureModuleMessage(bytes, length);
    };
    CaptureModuleDeps deps{*displays, *system, SystemClock::Instance(), [] {}, [] {}, {}, 3, nullptr};
    capture = std::make_shared<CKXModCaptureImpl>(&host, deps);
    screenWidth = draw.ScreenWidth();
  }
  void TearDown() override {
    if (capture) capture->ReleaseAllCaptures();
    if (encoder) encoder->StopAllEncoders();
    capture.reset();
    encoder.reset();
    if (HasFailure() && log) {
      LogRouter::Shared().Flush();
      for (const auto& line : log->Lines()) std::printf("%s\n", line.c_str());
    }
    LogRouter::Shared().RemoveAllLoggers();
  }

  void RunCapture(const std::vector<std::uint8_t>& bytes, std::int32_t channel = 0) {
    capture->ProcessMessage(100, channel, bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }

  // The encoder the headset asks for, by its handle.
  std::uint64_t CreateEncoder(std::int32_t encodeType) {
    std::vector<std::uint8_t> create(8);
    wire::WriteInt32(&create[0], 3001);
    wire::WriteInt32(&create[4], encodeType);
    host.Take();
    encoder->ProcessClientMessage(create.data(), 8);
    const auto replies = host.OfType(1212);
    return replies.size() == 1 ? wire::ReadUInt64(&replies[0].bytes[8]) : 0;
  }

  // As the service centre ends a headset's session.
  void EndSession() {
    capture->ReleaseAllCaptures();
    encoder->StopAllEncoders();
    capture->DrainForTesting();
    EXPECT_TRUE(WaitUntil([&] { return system->RunningGrabs() == 0; }));
  }

  // A headset's session: captures of the displays (virtual ones made first when asked) into one
  // encoder, running until it has sent a few packets.
  void Stream(bool combined) {
    std::vector<DisplayID> shown;
    if (combined) {
      std::vector<std::uint8_t> create(8);
      wire::WriteInt32(&create[0], 0);
      wire::WriteInt32(&create[4], 60);
      for (int i = 0; i < 3; ++i) capture->ProcessIddEvent(302, create.data(), 8);
      for (const auto& info : capture->VirtualDisplays()) shown.push_back(info.m_virtualDisplay->displayID());
      ASSERT_EQ(shown.size(), 3u);
    } else {
      shown.push_back(displays->MainDisplayID());
    }
    const std::uint64_t handle = CreateEncoder(combined ? 3 : 2);
    ASSERT_NE(handle, 0u);
    RunCapture(Command(1005));
    for (std::size_t slot = 0; slot < shown.size(); ++slot) {
      const auto channel = static_cast<std::int32_t>(slot + 1);
      RunCapture(CreateCaptureCommand(shown[slot]), channel);
      RunCapture(EncodeInfoCommand(static_cast<std::uint64_t>(channel), handle, static_cast<std::int32_t>(slot)));
    }
    ASSERT_TRUE(WaitUntil([&] { return system->RunningGrabs() == static_cast<int>(shown.size()); }));
    // Something drawn on every display, until the encoder has sent a few pictures of them.
    const auto end = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; host.OfType(5).size() < 3 && std::chrono::steady_clock::now() < end; ++i) {
      for (DisplayID id : shown) {
        const DisplayRect bounds = displays->Bounds(id);
        draw.Fill(static_cast<int>(bounds.x) + 100 + i % 200, 100, 40, 40, 0x102030u * static_cast<std::uint32_t>(i));
      }
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(host.OfType(5).size(), 3u);
    host.Take();
  }

  XDraw draw;
  std::shared_ptr<MemoryLogger> log;
  RecordingDeskHost host;
  std::unique_ptr<X11Displays> displays;
  std::unique_ptr<X11CaptureSystem> system;
  std::shared_ptr<EncoderModule> encoder;
  std::shared_ptr<CKXModCaptureImpl> capture;
  int screenWidth = 0;
};

// Threads of the capture, the encoder and its slice threads, the combined picture's tick and the
// grabs' shared segments all end with the session; later sessions start as many as the first.
TEST_F(StreamSessionLoopTest, AnEndedSessionLeavesNoThreadsSegmentsOrDisplaysBehind) {
  for (const bool combined : {false, true}) {
    SCOPED_TRACE(combined ? "combined picture of three virtual displays" : "one display");
    // The first session starts what the process keeps for good (the log's writer, say).
    Stream(combined);
    EndSession();
    const auto after = ThreadsByName();
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("session " + std::to_string(i + 2));
      Stream(combined);
      // While it streams, the grabs run on shared segments and the session has threads of its own.
      EXPECT_GT(SegmentsMapped(), 0);
      EXPECT_GT(Total(ThreadsByName()), Total(after));
      EndSession();
      EXPECT_TRUE(WaitUntil([&] { return ThreadsByName() == after; }))
          << "after the first session: " << Describe(after) << "\nnow: " << Describe(ThreadsByName());
      EXPECT_TRUE(WaitUntil([&] { return SegmentsStillThere() == 0 && SegmentsMapped() == 0; }))
          << SegmentsStillThere() << " segments still there, " << SegmentsMapped() << " mapped";
      EXPECT_TRUE(capture->VirtualDisplays().empty());
      EXPECT_EQ(draw.ScreenWidth(), screenWidth);
    }
  }
}

}  // namespace
}  // namespace ulmo::testing
