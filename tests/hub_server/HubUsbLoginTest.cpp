// The hub server on a real hub channel whose USB side is the fake host: a headset on the cable logs
// in without a key, and a TCP client that comes meanwhile is turned away.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/usb/fake/FakeUsbHost.h"
#include "tests/hub_server/HubFixture.h"
#include "tests/support/ScriptedHeadset.h"
#include "transport/TransferCenter.h"
#include "transport/TransferHeader.h"
#include "transport/usb/UsbReadParser.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::uint8_t> UsbPacket(std::int32_t type, const std::string& text) {
  std::vector<std::uint8_t> out(kTransferHeaderSize + text.size());
  EncodeTransferHeader(MakeTransferHeader(type, 0, 0, static_cast<std::int32_t>(text.size())), out.data());
  std::copy(text.begin(), text.end(), out.begin() + kTransferHeaderSize);
  return out;
}

// The texts of the packets of one type that went out on the cable.
std::vector<std::string> WrittenTexts(const FakeUsbInterface& interface, std::int32_t type) {
  std::vector<std::string> out;
  for (const auto& write : interface.Writes()) {
    if (write.size() < kTransferHeaderSize) continue;
    TRANSFER_HEADER_Cpps header = DecodeTransferHeader(write.data());
    if (HasValidCheckBytes(header) && header.nDataType == type) {
      out.emplace_back(write.begin() + kTransferHeaderSize, write.end());
    }
  }
  return out;
}

class HubUsbLoginTest : public HubEnvironment {
 protected:
  void SetUp() override {
    HubEnvironment::SetUp();
    HubServerDependencies deps = BaseDependencies();
    deps.makeChannel = [this] {
      TransferCenter::Options options;
      options.bindAddress = "127.0.0.1";
      options.usbHost = usbHost;
      auto made = std::make_unique<TransferCenter>(4, 0, 0, Submodules::UlmoHub, "UlmoHubMac", std::move(options));
      channel = made.get();
      return made;
    };
    server = std::make_unique<HubServer>(std::move(deps));
    settings->WriteInt("ClientConnectType", 0);
    server->StartConnection();
  }

  // Plugs a headset in and, once its empty pipe is drained, reads its connect request.
  std::shared_ptr<FakeUsbInterface> PlugAndAskToConnect() {
    auto device = FakeUsbDevice::Headset(9);
    auto interface = device->Interface(4);
    interface->ScriptResult(kIOReturnTimeout);
    usbHost->Plug(device);
    if (!interface->WaitIdle()) return nullptr;
    std::vector<std::uint8_t> connect(16);
    EncodeUsbControlRecord({41, kUsbControlMagic, 16, 0}, connect.data());
    interface->ScriptRead(connect);
    return interface;
  }

  std::shared_ptr<FakeUsbHost> usbHost = std::make_shared<FakeUsbHost>();
  TransferCenter* channel = nullptr;
};

TEST_F(HubUsbLoginTest, HeadsetOnTheCableLogsInWithoutAKeyWhileATcpClientIsRefused) {
  auto interface = PlugAndAskToConnect();
  ASSERT_TRUE(interface);
  ASSERT_TRUE(WaitUntil([&] { return store->Integer("ClientConnectType") == 4; }));

  ulmo::testing::ScriptedHeadset tcpHeadset;
  tcpHeadset.Connect(channel->TcpPort());
  EXPECT_TRUE(tcpHeadset.WaitClosed(3s));
  EXPECT_EQ(channel->CurrentConnectionType(), ConnectionTypes::USB);

  interface->ScriptRead(UsbPacket(hubtype::kLoginRequest, R"({"SN":"SN-9","DeviceName":"Headset","DeviceType":"HMD"})"));
  ASSERT_TRUE(WaitUntil([&] { return !WrittenTexts(*interface, hubtype::kLoginResponse).empty(); }));
  std::string answer = WrittenTexts(*interface, hubtype::kLoginResponse).front();
  EXPECT_EQ(answer.rfind(R"({"LoginResult":0,"Message":"Login successed.")", 0), 0u) << answer;
  server.reset();
}

// Publishing "ClientConnectType" rewrites the settings file (two fsyncs on a busy disk). The
// headset's connect reply must not wait for it: here the write hangs until the reply is out.
TEST_F(HubUsbLoginTest, TheConnectReplyDoesNotWaitForTheSettingsWrite) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  auto observer = store->AddObserver("ClientConnectType", [&](const auto&, const auto&) {
    std::unique_lock lock(mutex);
    released.wait_for(lock, 10s, [&] { return release; });
  });
  auto interface = PlugAndAskToConnect();
  ASSERT_TRUE(interface);
  bool replied = WaitUntil([&] { return interface->WriteCount() > 0; }, 3s);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  EXPECT_TRUE(replied);
  ASSERT_FALSE(interface->Writes().empty());
  std::vector<std::uint8_t> reply(16);
  EncodeUsbControlRecord(UsbControlReply(42), reply.data());
  EXPECT_EQ(interface->Writes().front(), reply);
  EXPECT_TRUE(WaitUntil([&] { return store->Integer("ClientConnectType") == 4; }));
  server.reset();
  store->RemoveObserver(observer);
}

}  // namespace
}  // namespace ulmo::test
