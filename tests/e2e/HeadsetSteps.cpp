/*
 * Drives the hub from the headset's side with hand-written wire values. The hub-channel functions
 * each send one JSON or binary message on a ScriptedHeadset and wait for the matching reply type,
 * so a test calls them in protocol order: discovery, login, pairing, keyed login, then streaming
 * selection. DeskClient holds the three channel keys, the desk link and one H.264 decoder per
 * encoder handle. ExchangeKeys must succeed before the keyed steps: cursor positions, voice,
 * computer sound and video are XOR-scrambled with those keys in both directions. Every binary
 * field is little-endian, written and read through the four helpers below.
 */
#include "tests/e2e/HeadsetSteps.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>

#include "tests/e2e/E2ESupport.h"

namespace ulmo::test {

namespace {

using namespace std::chrono_literals;
using testing::HeadsetPacket;
using testing::ScriptedHeadset;

// Hub channel message types.
constexpr std::int32_t kLoginAnswer = 1;
constexpr std::int32_t kCommandAnswer = 2;
constexpr std::int32_t kServiceStatus = 9;
constexpr std::int32_t kTargetServiceAnswer = 18;
constexpr std::int32_t kLogin = 101;
constexpr std::int32_t kPairingRequest = 102;
constexpr std::int32_t kTargetService = 108;

// Desk channel message types.
constexpr std::int32_t kVideoFrame = 5;
constexpr std::int32_t kComputerSound = 7;
constexpr std::int32_t kMicrophoneVoice = 801;
constexpr std::int32_t kComputerSoundSwitch = 802;
constexpr std::int32_t kMicrophoneSwitch = 803;
constexpr std::int32_t kKeyBlock = 11;
constexpr std::int32_t kCaptureCommand = 100;
constexpr std::int32_t kEncoderCommand = 200;
constexpr std::int32_t kCreateMonitor = 302;
constexpr std::int32_t kPublicKey = 1010;
constexpr std::int32_t kKeysReceived = 1011;
constexpr std::int32_t kCaptureReply = 1101;
constexpr std::int32_t kEncoderCreated = 1212;
constexpr std::int32_t kMonitorCreated = 1304;
constexpr std::int32_t kPublicKeyRequest = 12345;

constexpr std::size_t kFrameHeader = 96;
constexpr std::size_t kScrambled = 128;

// Writes little-endian; the caller guarantees at + 4 <= out.size(), as no bounds check is made.
void PutInt32(std::vector<std::uint8_t>& out, std::size_t at, std::int32_t value) {
  auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutUInt64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
// Reads little-endian; needs at + 4 <= in.size(), which each caller checks against the payload
// size first.
std::int32_t Int32At(const std::vector<std::uint8_t>& in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[at + i]) << (8 * i);
  return static_cast<std::int32_t>(v);
}
std::uint64_t UInt64At(const std::vector<std::uint8_t>& in, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in[at + i]) << (8 * i);
  return v;
}

// Square-and-multiply with 128-bit intermediates, so a product of two residues below 2^64 cannot
// overflow. Starting from 1 % modulus makes modulus 1 give 0. The only caller rejects modulus 0
// before calling.
std::uint64_t PowerModulo(std::uint64_t base, std::uint64_t exponent, std::uint64_t modulus) {
  unsigned __int128 result = 1 % modulus;
  unsigned __int128 b = base % modulus;
  while (exponent > 0) {
    if (exponent & 1) result = result * b % modulus;
    b = b * b % modulus;
    exponent >>= 1;
  }
  return static_cast<std::uint64_t>(result);
}

// A zero-filled command of the given length with the command code in its first four bytes; callers
// fill the remaining fields by offset.
std::vector<std::uint8_t> CaptureCommand(std::int32_t command, std::size_t length) {
  std::vector<std::uint8_t> bytes(length, 0);
  PutInt32(bytes, 0, command);
  return bytes;
}

// The sound's scrambling with the low byte of the audio key: the first byte with the key, the next
// seven with the byte before, every later one with the byte eight before it but the last partial
// eight, which go with the byte before again.
std::size_t ScrambleSource(std::size_t i, std::size_t n) {
  // whole is where the trailing partial group of eight starts. For n = 20 it is 16: i = 1..7 takes
  // i-1, i = 8..15 takes i-8, and i = 16..19 takes i-1. For n < 8, whole is 0, so every i takes
  // i-1. Index 0 is never passed, since callers use the key there.
  const std::size_t whole = n < 8 ? 0 : 8 + (n - 8) / 8 * 8;
  return (i < 8 || i >= whole) ? i - 1 : i - 8;
}
std::vector<std::uint8_t> Scramble(std::uint8_t key, const std::vector<std::uint8_t>& plain) {
  std::vector<std::uint8_t> out(plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    // The XOR source is always taken from the plain input, never from bytes already scrambled.
    out[i] = plain[i] ^ (i == 0 ? key : plain[ScrambleSource(i, plain.size())]);
  }
  return out;
}
void Descramble(std::uint8_t key, std::vector<std::uint8_t>& data) {
  // Works in place because every source index is below i. By the time byte i is restored, its
  // source byte is already plain again, which matches what Scramble used.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] ^= i == 0 ? key : data[ScrambleSource(i, data.size())];
}

}  // namespace

std::optional<testing::DiscoveryAnswer> DiscoverHub(std::uint16_t udpPort, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt waits up to 250 ms, so the whole call can run up to one attempt past the limit.
    if (auto found = ScriptedHeadset::DiscoverServer(udpPort, {.timeout = 250ms})) return found;
  }
  return std::nullopt;
}

std::optional<std::string> LoginWithoutKey(ScriptedHeadset& hub, const std::string& serial) {
  nlohmann::json login{{"SN", serial}, {"DeviceName", "Headset"}, {"DeviceType", "HMD"}};
  // Returns the answer's raw text unparsed, so the caller can compare it exactly.
  if (!hub.Send(kLogin, 0, login.dump())) return std::nullopt;
  auto answer = hub.Expect(kLoginAnswer, 10s);
  if (!answer) return std::nullopt;
  return answer->Text();
}

bool RequestPairing(ScriptedHeadset& hub, const std::string& serial, const std::string& index) {
  nlohmann::json request{{"SN", serial}, {"PairingIndex", index}, {"Key", "PAIR0001"}};
  if (!hub.Send(kPairingRequest, 0, request.dump())) return false;
  auto reply = hub.Expect(kCommandAnswer, 10s);
  if (!reply) return false;
  // Parsing without exceptions yields a discarded value on bad text. That is not an object, so bad
  // text, a missing ErrorCode (read as -1) or a nonzero code all give false.
  auto json = nlohmann::json::parse(reply->Text(), nullptr, false);
  return json.is_object() && json.value("ErrorCode", -1) == 0;
}

std::optional<nlohmann::json> AwaitLoginAnswer(ScriptedHeadset& hub, std::chrono::milliseconds limit) {
  auto answer = hub.Expect(kLoginAnswer, limit);
  if (!answer) return std::nullopt;
  auto json = nlohmann::json::parse(answer->Text(), nullptr, false);
  // Only unparsable text is rejected; valid JSON that is not an object is still returned.
  if (json.is_discarded()) return std::nullopt;
  return json;
}

int ReconnectWithoutLogin(std::uint16_t tcpPort, std::chrono::milliseconds length) {
  const std::string keyless = "{}";
  // The packet is encoded once and resent on every connection. Only connections that
  // ConnectSendAndReset reports as made are counted.
  const auto login = ScriptedHeadset::EncodePacket(kLogin, 0, keyless.data(), keyless.size());
  int made = 0;
  for (auto end = std::chrono::steady_clock::now() + length; std::chrono::steady_clock::now() < end;) {
    if (ScriptedHeadset::ConnectSendAndReset(tcpPort, login)) ++made;
  }
  return made;
}

bool LoginWithKey(ScriptedHeadset& hub, const std::string& serial, const std::string& key) {
  nlohmann::json login{{"SN", serial}, {"Key", key}, {"ProtocolVersion", 2}};
  if (!hub.Send(kLogin, 0, login.dump())) return false;
  auto answer = AwaitLoginAnswer(hub, 10s);
  // A missing answer, a non-object answer or a LoginResult other than 0 fails before the service
  // status is awaited.
  if (!answer || !answer->is_object() || answer->value("LoginResult", -1) != 0) return false;
  return hub.Expect(kServiceStatus, 10s).has_value();
}

std::optional<std::uint16_t> SelectStreaming(ScriptedHeadset& hub) {
  if (!hub.Send(kTargetService, 0, R"({"TargetService":3,"CmdKey":"TS01"})")) return std::nullopt;
  if (!hub.Expect(kTargetServiceAnswer, 10s)) return std::nullopt;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    // Each wait is 1 s, so the 10 s loop can overrun by about one wait. Records shorter than 12
    // bytes, or for a service other than 3, are consumed and skipped.
    auto record = hub.Expect(kServiceStatus, 1s);
    if (!record || record->payload.size() < 12 || Int32At(record->payload, 0) != 3) continue;
    // The second field of the record is taken as the port, truncated to 16 bits.
    return static_cast<std::uint16_t>(Int32At(record->payload, 4));
  }
  return std::nullopt;
}

bool DeskClient::Connect(std::uint16_t tcpPort) { return ConnectWhenListening(m_link, tcpPort); }

bool DeskClient::ExchangeKeys() {
  if (!m_link.Send(kPublicKeyRequest, 0, std::string_view())) return false;
  auto publicKey = m_link.Expect(kPublicKey, 10s);
  if (!publicKey || publicKey->payload.size() != 16) return false;
  // The key payload holds the exponent in its first eight bytes and the modulus in the next eight.
  const std::uint64_t e = UInt64At(publicKey->payload, 0);
  const std::uint64_t n = UInt64At(publicKey->payload, 8);
  if (n == 0) return false;
  std::vector<std::uint8_t> plain(24);
  PutUInt64(plain, 0, m_keys.audio);
  PutUInt64(plain, 8, m_keys.video);
  PutUInt64(plain, 16, m_keys.input);
  std::vector<std::uint8_t> block(96);
  // Each of the 24 key bytes (audio, video, input, each little-endian) is raised to e mod n
  // separately. Only its low 32 bits go into word i of the 96-byte block.
  for (std::size_t i = 0; i < plain.size(); ++i) {
    PutInt32(block, 4 * i, static_cast<std::int32_t>(PowerModulo(plain[i], e, n)));
  }
  if (!m_link.Send(kKeyBlock, 0, block.data(), block.size())) return false;
  return m_link.Expect(kKeysReceived, 10s).has_value();
}

std::optional<HeadsetPacket> DeskClient::CaptureReply(std::int32_t code, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The remaining time is recomputed on every pass and clamped to at least 1 ms, so Expect never
    // gets a zero or negative wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto reply = m_link.Expect(kCaptureReply, std::max(left, 1ms));
    // Replies with another code, or shorter than four bytes, are consumed here and lost to later
    // callers.
    if (reply && reply->payload.size() >= 4 && Int32At(reply->payload, 0) == code) return reply;
  }
  return std::nullopt;
}

std::vector<std::uint64_t> DeskClient::ListDisplays() {
  std::vector<std::uint64_t> displays;
  if (!m_link.Send(kCaptureCommand, 0, CaptureCommand(1005, 40).data(), 40)) return displays;
  // Each entry gets its own 10 s wait. The list ends on a silent wait, a short reply or an ID of
  // 0.
  while (auto entry = CaptureReply(2002, 10s)) {
    if (entry->payload.size() < 16) break;
    std::uint64_t id = UInt64At(entry->payload, 8);
    if (id == 0) break;  // the terminator
    displays.push_back(id);
  }
  return displays;
}

std::optional<std::uint64_t> DeskClient::CreateEncoder() {
  std::vector<std::uint8_t> command(24, 0);
  PutInt32(command, 0, 3001);
  // The encoder's handle is read from offset 8 of the reply.
  PutInt32(command, 4, 2);  // a full-picture encoder
  if (!m_link.Send(kEncoderCommand, 0, command.data(), command.size())) return std::nullopt;
  auto reply = m_link.Expect(kEncoderCreated, 10s);
  if (!reply || reply->payload.size() < 16) return std::nullopt;
  return UInt64At(reply->payload, 8);
}

std::optional<std::int32_t> DeskClient::CreateCapture(std::int32_t channel, std::uint64_t displayID) {
  auto command = CaptureCommand(1002, 16);
  PutUInt64(command, 8, displayID);
  // The channel travels as the packet's data channel, not inside the command. The display ID sits
  // at offset 8.
  if (!m_link.Send(kCaptureCommand, channel, command.data(), command.size())) return std::nullopt;
  auto reply = CaptureReply(3008, 20s);
  if (!reply || reply->payload.size() < 8) return std::nullopt;
  // The status is the reply's second field; StreamTheMainDisplay requires 300.
  return Int32At(reply->payload, 4);
}

bool DeskClient::SetEncodeInfo(std::int32_t captureHandle, std::uint64_t encodeHandle, std::int32_t slot) {
  auto command = CaptureCommand(1008, 28);
  PutUInt64(command, 8, static_cast<std::uint64_t>(captureHandle));
  PutUInt64(command, 16, encodeHandle);
  PutInt32(command, 24, slot);
  // No reply is awaited, so true only means the command was sent.
  return m_link.Send(kCaptureCommand, 0, command.data(), command.size());
}

std::optional<std::uint64_t> DeskClient::CreateVirtualDisplay(std::int32_t type, std::int32_t fps) {
  std::vector<std::uint8_t> command(8, 0);
  PutInt32(command, 0, type);
  PutInt32(command, 4, fps);
  if (!m_link.Send(kCreateMonitor, 0, command.data(), command.size())) return std::nullopt;
  auto reply = m_link.Expect(kMonitorCreated, 20s);
  if (!reply || reply->payload.size() < 16) return std::nullopt;
  // A reply with a nonzero status gives 0 rather than none, keeping "no display made" apart from
  // "no answer".
  return Int32At(reply->payload, 0) == 0 ? UInt64At(reply->payload, 8) : 0;
}

bool DeskClient::SetCursor(std::int32_t captureHandle, float x, float y) {
  auto command = CaptureCommand(4004, 40);
  PutUInt64(command, 8, static_cast<std::uint64_t>(captureHandle));
  // The position travels scrambled with the input key, as the headset sends it.
  const auto key = static_cast<std::uint32_t>(m_keys.input);
  std::uint32_t bits = 0;
  std::memcpy(&bits, &x, 4);
  // Only the low 32 bits of the input key are used. The float's bit pattern is XORed at offset 32
  // for x and 36 for y.
  PutInt32(command, 32, static_cast<std::int32_t>(bits ^ key));
  std::memcpy(&bits, &y, 4);
  PutInt32(command, 36, static_cast<std::int32_t>(bits ^ key));
  return m_link.Send(kCaptureCommand, 0, command.data(), command.size());
}

bool DeskClient::SwitchMicrophone(bool on) {
  const std::uint8_t value = on ? 1 : 0;
  return m_link.Send(kMicrophoneSwitch, 0, &value, 1);
}

bool DeskClient::SendVoice(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> plain;
  for (std::int16_t sample : samples) {
    // Each sample becomes two bytes, low byte first, before scrambling with the audio key's low
    // byte.
    plain.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) & 0xFF));
    plain.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8));
  }
  auto bytes = Scramble(static_cast<std::uint8_t>(m_keys.audio), plain);
  return m_link.Send(kMicrophoneVoice, 0, bytes.data(), bytes.size());
}

bool DeskClient::TakeComputerSound(bool on) {
  std::vector<std::uint8_t> value(4, 0);
  // This switch takes a four-byte value, while the microphone switch above takes a single byte.
  PutInt32(value, 0, on ? 1 : 0);
  return m_link.Send(kComputerSoundSwitch, 0, value.data(), value.size());
}

std::vector<std::int16_t> DeskClient::ComputerSound() {
  std::vector<std::int16_t> samples;
  // A zero wait drains only packets already queued. Packets on channels other than 1 are dropped.
  while (auto packet = m_link.Expect(kComputerSound, 0ms)) {
    if (packet->dataChannel != 1) continue;
    Descramble(static_cast<std::uint8_t>(m_keys.audio), packet->payload);
    // A trailing odd byte is ignored; each pair is read low byte first.
    for (std::size_t i = 0; i + 1 < packet->payload.size(); i += 2) {
      samples.push_back(static_cast<std::int16_t>(packet->payload[i] | packet->payload[i + 1] << 8));
    }
  }
  return samples;
}

bool DeskClient::DecodeVideoPacket(const HeadsetPacket& packet, std::uint64_t& handle, DecodedPicture& picture) {
  // Works on a copy, so the caller's packet stays scrambled.
  std::vector<std::uint8_t> bytes = packet.payload;
  if (bytes.size() < kFrameHeader) return false;
  for (std::size_t i = 0; i < kScrambled && i < bytes.size(); ++i) {
    // The first 128 bytes are unscrambled, which covers the 96-byte header and the first 32 bytes
    // of frame data. Key bytes cycle low byte first, so byte i uses key byte i % 8.
    bytes[i] ^= static_cast<std::uint8_t>(m_keys.video >> (8 * (i % 8)));
  }
  handle = UInt64At(bytes, 0);
  const auto length = static_cast<std::size_t>(Int32At(bytes, 12));
  // The frame length is read from offset 12. The frame must be non-empty and fit after the header.
  if (length == 0 || kFrameHeader + length > bytes.size()) return false;
  auto& decoder = m_decoders[handle];
  // Decoders are created lazily per handle and kept, so each stream's decoder state survives
  // across packets and calls.
  if (!decoder) decoder = std::make_unique<testing::H264TestDecoder>();
  testing::H264TestDecoder::Picture decoded;
  if (!decoder->Decode(bytes.data() + kFrameHeader, length, decoded)) return false;
  picture.width = decoded.width;
  picture.height = decoded.height;
  picture.meanLuma = decoded.y.empty() ? 0.0
                                       : std::accumulate(decoded.y.begin(), decoded.y.end(), 0.0) /
                                             static_cast<double>(decoded.y.size());
  picture.luma = std::move(decoded.y);
  return true;
}

std::optional<std::uint64_t> DeskClient::StreamTheMainDisplay(std::int32_t mbps) {
  if (!ExchangeKeys()) return std::nullopt;
  auto displays = ListDisplays();
  // Exactly one display must be on offer; none or several both fail.
  if (displays.size() != 1u) return std::nullopt;
  auto encoder = CreateEncoder();
  if (!encoder) return std::nullopt;
  if (mbps > 0) {
    std::vector<std::uint8_t> command(8, 0);
    PutInt32(command, 0, 2007);
    PutInt32(command, 4, mbps);
    // Sent without awaiting a reply, before the capture exists.
    if (!m_link.Send(kEncoderCommand, 0, command.data(), command.size())) return std::nullopt;
  }
  // A capture with no reply compares unequal to 300 and fails. The capture is created on channel
  // 1, and that channel number is then passed as the capture handle to SetEncodeInfo.
  if (CreateCapture(1, displays[0]) != 300 || !SetEncodeInfo(1, *encoder)) return std::nullopt;
  return encoder;
}

std::optional<DecodedPicture> DeskClient::NextPicture(std::uint64_t encodeHandle, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Each poll waits 200 ms. Packets that fail to decode or belong to another handle are
    // consumed, but they have still passed through their own decoder.
    auto packet = m_link.Expect(kVideoFrame, 200ms);
    if (!packet) continue;
    std::uint64_t handle = 0;
    DecodedPicture picture;
    if (DecodeVideoPacket(*packet, handle, picture) && handle == encodeHandle) return picture;
  }
  return std::nullopt;
}

}  // namespace ulmo::test
