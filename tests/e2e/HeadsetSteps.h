#pragma once

// What a headset does against a running hub, step by step, for end-to-end tests: the hub channel's
// discovery, login and pairing messages, and a desk-channel client that exchanges keys, asks for
// displays, encoders and captures, moves the pointer and decodes the video it receives. The wire
// values are written here from the headset's side, not taken from the program's headers, so a fault
// in the program's constants shows up as a failure.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/Shared/Encode/H264TestDecoder.h"
#include "tests/support/ScriptedHeadset.h"

namespace ulmo::test {

// --- hub channel ---

// Asks the discovery port until the hub answers (it answers only while no headset is connected).
std::optional<testing::DiscoveryAnswer> DiscoverHub(std::uint16_t udpPort, std::chrono::milliseconds limit);
// A login without a key, as a new headset's first; the answer's text.
std::optional<std::string> LoginWithoutKey(testing::ScriptedHeadset& hub, const std::string& serial);
// The pairing request with the index the headset shows; true when the hub took it.
bool RequestPairing(testing::ScriptedHeadset& hub, const std::string& serial, const std::string& index);
// The login answer that arrives once the user pressed Pair, parsed.
std::optional<nlohmann::json> AwaitLoginAnswer(testing::ScriptedHeadset& hub, std::chrono::milliseconds limit);
// A stranger reconnecting in a loop for `length`: each time it connects, asks to log in without a
// key and drops the connection at once. How many connections it made.
int ReconnectWithoutLogin(std::uint16_t tcpPort, std::chrono::milliseconds length);
// A login with the key; true when it was accepted and the service status followed.
bool LoginWithKey(testing::ScriptedHeadset& hub, const std::string& serial, const std::string& key);
// Selects streaming; the desk channel's TCP port from the hub's service record.
std::optional<std::uint16_t> SelectStreaming(testing::ScriptedHeadset& hub);

// --- desk channel ---

struct DeskKeys {
  std::uint64_t audio = 0x5A;
  std::uint64_t video = 0x1122334455667788ull;
  std::uint64_t input = 0x0BADF00Dull;
};

// One decoded picture of an encoder's stream: its luma and their mean.
struct DecodedPicture {
  int width = 0;
  int height = 0;
  double meanLuma = 0;
  std::vector<std::uint8_t> luma;  // width x height, tightly packed
};

class DeskClient {
 public:
  explicit DeskClient(DeskKeys keys = {}) : m_keys(keys) {}

  bool Connect(std::uint16_t tcpPort);
  void Close() { m_link.Close(); }
  testing::ScriptedHeadset& Link() { return m_link; }

  // Asks for the public key and sends the three channel keys wrapped with it.
  bool ExchangeKeys();
  // Capture command 1005: the display IDs the hub lets the headset capture.
  std::vector<std::uint64_t> ListDisplays();
  // Encoder command 3001 for a full-picture encoder: its handle.
  std::optional<std::uint64_t> CreateEncoder();
  // Capture command 1002 on the channel, which becomes the capture handle: the reply's status
  // (300 created).
  std::optional<std::int32_t> CreateCapture(std::int32_t channel, std::uint64_t displayID);
  // Capture command 1008: frames of the capture go to the encoder.
  bool SetEncodeInfo(std::int32_t captureHandle, std::uint64_t encodeHandle, std::int32_t slot = 0);
  // The whole way to the main display's video on a connected client: keys exchanged, the one
  // display on offer captured on channel 1 into a new encoder. The encoder's handle, or none when a
  // step failed (the main display is the only one on offer while there is no virtual display).
  // A bit rate in Mbit/s goes to the encoder before the capture starts; 0 keeps the hub's own.
  std::optional<std::uint64_t> StreamTheMainDisplay(std::int32_t mbps = 0);
  // Display command 302: the new display's ID, 0 when the hub made none; none without an answer.
  std::optional<std::uint64_t> CreateVirtualDisplay(std::int32_t type, std::int32_t fps);
  // Capture command 4004: puts the pointer at fractions of the capture's display.
  bool SetCursor(std::int32_t captureHandle, float x, float y);

  // The microphone: 803 switches it on or off, 801 carries 10 ms of 16-bit mono voice at 48 kHz,
  // scrambled with the audio key.
  bool SwitchMicrophone(bool on);
  bool SendVoice(const std::vector<std::int16_t>& samples);
  // 802: the headset takes the computer's sound (on) or gives it back (off).
  bool TakeComputerSound(bool on);
  // The computer's sound that arrived since the last call (type 7 on channel 1), descrambled:
  // interleaved 16-bit stereo.
  std::vector<std::int16_t> ComputerSound();

  // The next picture of the encoder's stream that decodes, waiting up to the limit; packets of
  // other encoders are decoded on the way (their decoders keep their state).
  std::optional<DecodedPicture> NextPicture(std::uint64_t encodeHandle, std::chrono::milliseconds limit);

 private:
  // The first reply of the capture module (type 1101) with this reply code; others are dropped.
  std::optional<testing::HeadsetPacket> CaptureReply(std::int32_t code, std::chrono::milliseconds limit);
  bool DecodeVideoPacket(const testing::HeadsetPacket& packet, std::uint64_t& handle, DecodedPicture& picture);

  DeskKeys m_keys;
  testing::ScriptedHeadset m_link;
  std::map<std::uint64_t, std::unique_ptr<testing::H264TestDecoder>> m_decoders;
};

}  // namespace ulmo::test
