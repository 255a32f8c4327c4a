/*
 * Runs the desk host over a real TransferCenter bound to the loopback address and drives it from a
 * ScriptedHeadset over TCP. StartOnLoopback replaces the fixture's fake channel factory with one
 * that builds the real channel and keeps a raw pointer to it, so tests can ask for its TCP port.
 * One test walks a whole session in order: hub login from the headset's address, connect, key
 * exchange, pause and resume, and a guaranteed envelope. The other shows a client being refused
 * when the hub login came from a different address.
 */
#include <gmock/gmock.h>

#include "tests/streaming/DeskHostFixture.h"
#include "tests/support/ScriptedHeadset.h"
#include "transport/TransferCenter.h"
#include "transport/fake/FakeTransferModule.h"

namespace ulmo::testing {
namespace {

using namespace std::chrono_literals;

// The desk host on a real channel bound to 127.0.0.1, spoken to by the scripted headset.
class DeskChannelLoopback : public DeskHostFixture {
 protected:
  void StartOnLoopback() {
    ServiceCenter::Options options = PrivateOptions();
    // `real` does not own the channel, because the returned unique_ptr hands ownership to the
    // service. It is set when the service calls this factory.
    options.channelFactory = [this] {
      TransferCenter::Options channelOptions;
      channelOptions.bindAddress = "127.0.0.1";
      // Only TCP goes over real sockets; the USB side is a fake module.
      channelOptions.usbModule = std::make_unique<FakeTransferModule>(ConnectionTypes::USB);
      channelOptions.serverName = [] { return std::optional<std::string>("desk test"); };
      auto made = std::make_unique<TransferCenter>(3, 0, 0, Submodules::UlmoDesk, "UlmoDeskMac", std::move(channelOptions));
      real = made.get();
      return made;
    };
    service = std::make_unique<ServiceCenter>(std::move(options));
    service->Start();
    // Runs the work that Start queued on the main queue, as StartGranted does for the fake
    // channel.
    mainQueue.Pump();
  }

  // The headset closes first. The real channel is stopped before the fixture's TearDown stops and
  // resets the service, while `real` still points at a live channel.
  void TearDown() override {
    headset.Close();
    if (real) real->Stop();
    DeskHostFixture::TearDown();
  }

  static bool WaitUntil(const std::function<bool()>& condition) {
    // Tries up to 1000 times with 5 ms sleeps, about five seconds in all. The final check is
    // returned, so the result reflects the condition at the end.
    for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(5ms);
    return condition();
  }

  TransferCenter* real = nullptr;
  ScriptedHeadset headset;
};

TEST_F(DeskChannelLoopback, KeyExchangeStatusAndEnvelopesOverTcp) {
  StartOnLoopback();
  // The hub login comes from the same address the headset connects from, which is what admission
  // requires.
  hub.LogIn(ConnectionTypes::TCP, "127.0.0.1");
  ASSERT_TRUE(headset.Connect(real->TcpPort()));
  ASSERT_TRUE(WaitUntil([&] { return service->IsClientConnected(); }));

  ASSERT_TRUE(headset.Send(desk::KX_DATA_TYPE_REQUEST_PUBLIC_KEY, 0, std::string_view()));
  auto publicKey = headset.Expect(desk::KX_DATA_TYPE_PUBLIC_KEY, 3s);
  ASSERT_TRUE(publicKey);
  // The public key is two 8-byte values, e then n.
  ASSERT_EQ(publicKey->payload.size(), 16u);
  const std::uint64_t e = wire::ReadUInt64(publicKey->payload.data());
  const std::uint64_t n = wire::ReadUInt64(publicKey->payload.data() + 8);

  // The fields are in the order audio, video, input, which is the order WrapKeys writes them.
  const ChannelKeys keys{0xABull, 0x0102030405060708ull, 0x0BADF00Dull};
  auto block = WrapKeys(keys, e, n);
  ASSERT_TRUE(headset.Send(desk::KX_DATA_TYPE_KEY_BLOCK, 0, block.data(), block.size()));
  auto received = headset.Expect(desk::KX_DATA_TYPE_KEYS_RECEIVED, 3s);
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->payload.empty());
  std::int32_t value = 0;
  // Applying the input key to 0 yields its low 32 bits, and here the key fits in 32 bits.
  EXPECT_TRUE(input.Apply(value));
  EXPECT_EQ(value, 0x0BADF00D);

  // Paused, the module-status question goes unanswered; resumed, it is answered.
  auto pause = Int32Bytes({CLIENT_STATUS_PAUSE});
  // While the status is paused, the module-status request that follows gets no reply.
  ASSERT_TRUE(headset.Send(desk::KX_DATA_TYPE_CLIENT_STATUS, 0, pause.data(), pause.size()));
  ASSERT_TRUE(headset.Send(desk::EVENT_IDD_GET_MODULE_STATUS, 0, std::string_view()));
  auto normal = Int32Bytes({CLIENT_STATUS_NORMAL});
  ASSERT_TRUE(headset.Send(desk::KX_DATA_TYPE_CLIENT_STATUS, 0, normal.data(), normal.size()));
  ASSERT_TRUE(headset.Send(desk::EVENT_IDD_GET_MODULE_STATUS, 0, std::string_view()));
  // Only the request sent after the resume to normal produces this reply.
  auto moduleStatus = headset.Expect(desk::EVENT_IDD_SEND_MODULE_STATUS, 3s);
  ASSERT_TRUE(moduleStatus);
  EXPECT_EQ(moduleStatus->dataChannel, 1);
  EXPECT_EQ(moduleStatus->payload, Int32Bytes({0}));
  // A second reply within 200 ms would mean the paused request had been held and answered later.
  EXPECT_FALSE(headset.Expect(desk::EVENT_IDD_SEND_MODULE_STATUS, 200ms)) << "answered while paused";

  // This is inner type 100 on channel 2 with key 41. The acknowledgement carries that key in its
  // data channel and has an empty payload.
  auto envelope = Envelope(100, 2, 41, {0x05});
  ASSERT_TRUE(headset.Send(desk::KX_DATA_TYPE_GUARANTEED, 0, envelope.data(), envelope.size()));
  auto ack = headset.Expect(desk::KX_DATA_TYPE_GUARANTEED, 3s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->dataChannel, 41);
  EXPECT_TRUE(ack->payload.empty());
}

TEST_F(DeskChannelLoopback, ADeskClientWithoutAHubLoginIsRefused) {
  StartOnLoopback();
  hub.LogIn(ConnectionTypes::TCP, "10.1.2.3");
  ASSERT_TRUE(headset.Connect(real->TcpPort()));
  EXPECT_TRUE(headset.WaitClosed(3s));
  EXPECT_FALSE(service->IsClientConnected());
  EXPECT_TRUE(logs->Contains("Refuse desk client 127.0.0.1"));
}

}  // namespace
}  // namespace ulmo::testing
