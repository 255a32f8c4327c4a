#pragma once

// A headset for tests, speaking the packet link from the other end: UDP discovery, one TCP
// connection, packets behind the 28-byte transfer header, and raw bytes for malformed cases.
// It frames what it receives on its own (it does not reuse the hub's framer), so a framing fault in
// the hub shows up as a test failure rather than cancelling out.
//
//   using namespace std::chrono_literals;
//   ulmo::testing::ScriptedHeadset headset;
//   auto found = ulmo::testing::ScriptedHeadset::DiscoverServer(channel.UdpPort());
//   ASSERT_TRUE(found && headset.Connect(found->tcpPort));
//   headset.Send(1001, 0, R"({"CmdKey":"Login"})");
//   auto reply = headset.Expect(1002, 2s);            // first packet of that type; others stay queued
//   ASSERT_TRUE(reply);
//   EXPECT_EQ(reply->Text(), "...");
//   headset.SendRaw(bytes);                            // anything, e.g. a header with bad check bytes
//   EXPECT_TRUE(headset.WaitClosed(2s));               // the hub ended the link
//
// Every call may come from the test's thread; received packets are collected by a reader thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ulmo::testing {

struct HeadsetPacket {
  std::int32_t dataType = 0;
  std::int32_t dataChannel = 0;
  std::int32_t priority = 0;
  std::vector<std::uint8_t> payload;

  std::string Text() const { return std::string(payload.begin(), payload.end()); }
};

// What a discovery reply says, parsed as JSON.
struct DiscoveryAnswer {
  std::string serverName;
  std::uint16_t tcpPort = 0;
  std::string raw;
};

struct DiscoverOptions {
  std::string message = "hello";
  std::chrono::milliseconds timeout{2000};
  std::string address = "127.0.0.1";
  std::uint16_t fromPort = 0;  // 0: any free port
};

class ScriptedHeadset {
 public:
  ScriptedHeadset() = default;
  ~ScriptedHeadset();
  ScriptedHeadset(const ScriptedHeadset&) = delete;
  ScriptedHeadset& operator=(const ScriptedHeadset&) = delete;

  // Sends one datagram to the discovery port and gives the reply's text; none when no reply came
  // within the time-out.
  static std::optional<std::string> Discover(std::uint16_t udpPort, const DiscoverOptions& options = {});
  // The same, parsed; none also when the reply is not the expected JSON object.
  static std::optional<DiscoveryAnswer> DiscoverServer(std::uint16_t udpPort, const DiscoverOptions& options = {});

  // Socket buffer sizes for the next Connect (0 keeps the system's).
  void SetSocketBuffers(int sendBytes, int receiveBytes);
  // Connects (closing any previous connection) and starts reading. The hub may still close it at
  // once (a refused client): see WaitClosed.
  bool Connect(std::uint16_t tcpPort, const std::string& address = "127.0.0.1");
  // Closes the connection; safe to call again.
  void Close();
  // True until the hub closes the link or Close is called.
  bool IsConnected() const;
  // Waits until the hub has closed the link (the reader saw the end or an error).
  bool WaitClosed(std::chrono::milliseconds timeout);

  // One packet with a well-formed header; false when the write failed.
  bool Send(std::int32_t dataType, std::int32_t dataChannel, const void* payload, std::size_t length,
            std::int32_t priority = 0);
  bool Send(std::int32_t dataType, std::int32_t dataChannel, std::string_view text, std::int32_t priority = 0);
  // Exactly these bytes.
  bool SendRaw(const void* bytes, std::size_t length);
  bool SendRaw(const std::vector<std::uint8_t>& bytes) { return SendRaw(bytes.data(), bytes.size()); }
  // Connects, sends the bytes and drops the connection at once with a reset, as a peer reconnecting
  // in a loop does (a reset leaves no ports waiting behind it). A connection the listener has no
  // room for is given up after a few milliseconds. False when the connection or the write failed.
  static bool ConnectSendAndReset(std::uint16_t tcpPort, const std::vector<std::uint8_t>& bytes,
                                  const std::string& address = "127.0.0.1");
  // The bytes of one packet, for building raw sequences (split headers, several packets at once).
  static std::vector<std::uint8_t> EncodePacket(std::int32_t dataType, std::int32_t dataChannel,
                                                const void* payload, std::size_t length, std::int32_t priority = 0);

  // The first received packet of this type (removed from the queue; packets of other types stay).
  std::optional<HeadsetPacket> Expect(std::int32_t dataType, std::chrono::milliseconds timeout);
  // The oldest received packet of any type.
  std::optional<HeadsetPacket> Next(std::chrono::milliseconds timeout);
  std::size_t PendingPackets() const;
  // Set when the hub sent bytes that do not frame as packets.
  bool SawMalformedStream() const;

 private:
  void ReadLoop(int fd);

  int m_fd = -1;
  int m_sendBuffer = 0;
  int m_receiveBuffer = 0;
  std::thread m_reader;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<HeadsetPacket> m_packets;
  bool m_connected = false;
  bool m_malformed = false;
};

}  // namespace ulmo::testing
