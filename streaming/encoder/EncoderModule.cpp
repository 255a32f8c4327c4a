/*
 * Serves the encoder module's side of the desk protocol. ProcessClientMessage checks each client
 * command against a per-command minimum length, then creates encoders, forces key frames, changes
 * bitrates or answers keep-alive and compatibility queries. Encoders live in a handle-keyed map
 * under m_mutex and are always copied out before they are called. ProcessCaptureModuleMessage
 * routes capture frames to encoders by encode handle. Encoded output comes back through
 * OnEncodedData, which XORs the leading bytes with the video key when one is set, then sends them
 * to the headset. The kernel release string becomes the OS version used in the capability bits and
 * the server info.
 */
#include "streaming/encoder/EncoderModule.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstring>

#include "Shared/Encode/CombineVTCompressTool.h"
#include "desk_protocol/CaptureFrameRecord.h"
#include "desk_protocol/Console.h"
#include "desk_protocol/WireBytes.h"
#include "foundation/log/Log.h"
#include "foundation/runtime/FreedMemory.h"
#include "foundation/shell/AppRoutes.h"
#include "platform/video/linux/AvCodecCompressionSession.h"

namespace ulmo {
namespace {

constexpr std::int32_t kReplyKeepAlive = 1211;
constexpr std::int32_t kReplyCreated = 1212;
constexpr std::int32_t kReplyCompat = 1214;
constexpr std::int32_t kReplyServerInfo = 1215;
constexpr std::int32_t kCapabilityBits = 28806;  // 0x7086

// Bytes a command needs, by its number; the fields it does not use may be missing.
std::int32_t RequiredLength(std::int32_t command) {
  // Each length covers the furthest field read: 2001 and 2003 read a uint64 at offset 8 (16
  // bytes), 2005 reads an int at 16 (20), 2007 and 3001 read an int at 4 (8), 2008 reads uint64s
  // at 8 and 16 (24), and the rest need only the command.
  switch (command) {
    case 2001:
    case 2003: return 16;
    case 2005: return 20;
    case 2007:
    case 3001: return 8;
    case 2008: return 24;
    default: return 4;
  }
}

// At most `limit` bytes of UTF-8, never ending inside a character.
std::size_t Utf8Prefix(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

// Reads up to three dot-separated decimal numbers from the start and stops at the first other
// character: "5.15.0-91-generic" gives 5, 15, 0, "6.8" gives 6, 8, 0, and an empty string gives
// zeros. A number stops growing once it reaches 100000, and the digits left over end the parse.
OsVersion ParseOsRelease(const std::string& release) {
  int numbers[3] = {0, 0, 0};
  std::size_t i = 0;
  for (int& n : numbers) {
    if (i >= release.size() || release[i] < '0' || release[i] > '9') break;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9' && n < 100000) n = n * 10 + (release[i++] - '0');
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  return {numbers[0], numbers[1], numbers[2]};
}

OsVersion CurrentOsVersion() {
  utsname u{};
  // A failed uname reports version 0.0.0.
  if (uname(&u) != 0) return {};
  return ParseOsRelease(u.release);
}

EncoderModule::EncoderModule(DeskHost& host, VideoSessionFactory sessionFactory, OsVersion os, Clock& clock)
    : m_host(&host), m_sessionFactory(std::move(sessionFactory)), m_os(os), m_clock(clock) {}

EncoderModule::~EncoderModule() { StopAllEncoders(); }

std::shared_ptr<VTCompressTool> EncoderModule::Find(std::uint64_t handle) const {
  std::lock_guard lock(m_mutex);
  auto it = m_encoders.find(handle);
  return it == m_encoders.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<VTCompressTool>> EncoderModule::AllEncoders() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::shared_ptr<VTCompressTool>> out;
  for (const auto& [handle, encoder] : m_encoders) out.push_back(encoder);
  return out;
}

void EncoderModule::Reply(std::int32_t dataType, const std::uint8_t* bytes, std::int32_t length) {
  m_host->SendModuleData(dataType, 0, bytes, length);
}

// Adds 1 for a major version of 14 or more: 28807 instead of 28806.
std::int32_t EncoderModule::CapabilityBits() const { return kCapabilityBits + (m_os.major >= 14 ? 1 : 0); }

void EncoderModule::ProcessClientMessage(const std::uint8_t* bytes, std::int32_t length) {
  // The first 4 bytes hold the command, so shorter or null input is refused before anything is
  // read.
  if (!bytes || length < 4) {
    WriteUlmoDeskLog(LogLevel::warning, "Encoder command refused: " + std::to_string(length) + " bytes", "Encoder");
    return;
  }
  const std::int32_t command = wire::ReadInt32(bytes);
  if (length < RequiredLength(command)) {
    WriteUlmoDeskLog(LogLevel::warning,
                     "Encoder command " + std::to_string(command) + " refused: " + std::to_string(length) + " bytes",
                     "Encoder");
    return;
  }
  switch (command) {
    case 2001:
      // An unknown handle is ignored, but the line is still printed.
      if (auto encoder = Find(wire::ReadUInt64(bytes + 8))) encoder->m_decoderReady = true;
      PrintLine("KXMODENCODE_TYPE_ClientCreateDecoder");
      break;
    case 2002: PrintLine("KXMODENCODE_TYPE_ClientDestroyDecoder"); break;
    case 2003:
      if (auto encoder = Find(wire::ReadUInt64(bytes + 8))) encoder->ForceKeyFrame();
      break;
    case 2004: {
      std::uint8_t reply[16] = {};
      Reply(kReplyKeepAlive, reply, sizeof reply);
      break;
    }
    case 2005: {
      const std::int32_t level = wire::ReadInt32(bytes + 16);
      // AllEncoders returns copies taken under the lock, so the encoder calls run without m_mutex
      // held.
      for (auto& encoder : AllEncoders()) encoder->ChangeBitrateLevel(level);
      break;
    }
    case 2006: break;
    case 2007: {
      const std::int32_t mbps = wire::ReadInt32(bytes + 4);
      for (auto& encoder : AllEncoders()) encoder->SetDefaultBitrate(mbps);
      break;
    }
    case 2008:
      PrintLine("++++++ handle " + std::to_string(wire::ReadUInt64(bytes + 8)) + ", token " +
                std::to_string(wire::ReadUInt64(bytes + 16)));
      WriteUlmoDeskLog(LogLevel::warning, "Deprecated LTR event", "");
      break;
    case 3001: CreateEncoder(wire::ReadInt32(bytes + 4)); break;
    case 3002: {
      const std::int32_t bits = CapabilityBits();
      // The reply has zeros at 0 to 3, 1 at 4 and the bits at 8; the server info records follow
      // it.
      std::uint8_t reply[12] = {};
      wire::WriteInt32(reply + 4, 1);
      wire::WriteInt32(reply + 8, bits);
      Reply(kReplyCompat, reply, sizeof reply);
      PrintLine("Compat request " + std::to_string(m_os.major) + " " + std::to_string(bits));
      SendServerInfo();
      break;
    }
    // Unknown commands are only printed, as unsigned numbers.
    default: PrintLine("ProcessClientMessage default " + std::to_string(static_cast<std::uint32_t>(command)));
  }
}

void EncoderModule::CreateEncoder(std::int32_t encodeType) {
  PrintLine("KXMODENCODE_TYPE_ClientCreateEncoder");
  std::shared_ptr<VTCompressTool> encoder;
  switch (encodeType) {
    // Makes no encoder, yet a handle is still allocated and the reply still sent.
    case KXEncodeType_SharedHandle: PrintLine("KXEncodeType_SharedHandle"); break;
    case KXEncodeType_QuarterBuffer:
      PrintLine("KXEncodeType_QuarterBuffer");
      encoder = std::make_shared<CombineVTCompressTool>(m_host, m_sessionFactory, m_clock);
      break;
    case KXEncodeType_FullBuffer:
      PrintLine("KXEncodeType_FullBuffer");
      encoder = std::make_shared<VTCompressTool>(m_host, m_sessionFactory, m_clock);
      break;
    default: PrintLine("KXMODENCODE_TYPE_ClientCreateEncoder default " + std::to_string(encodeType));
  }
  if (encoder) {
    encoder->EncodeDataOutputCallback = [this](std::int32_t type, std::int32_t channel, std::uint8_t* bytes,
                                               std::int32_t length) { OnEncodedData(type, channel, bytes, length); };
  }
  std::shared_ptr<VTCompressTool> replaced;
  std::uint64_t handle = 0;
  {
    std::lock_guard lock(m_mutex);
    ++m_encodeInx;
    // In 64 bits: the counters cannot overflow it, where 32 bits would after 214748 encoders.
    handle = static_cast<std::uint64_t>(m_encodeInx * 10000 + m_connectInx.load());
    if (encoder) {
      auto& slot = m_encoders[handle];
      replaced = std::exchange(slot, encoder);
    }
  }
  // A handle made again (after 10000 connects) must not leave the old encoder's session running.
  if (replaced) replaced->DoStop();
  std::uint8_t reply[16] = {};
  wire::WriteInt32(reply + 4, encodeType);
  wire::WriteUInt64(reply + 8, handle);
  // The reply goes out even when no encoder was made.
  Reply(kReplyCreated, reply, sizeof reply);
}

void EncoderModule::ProcessCaptureModuleMessage(const std::uint8_t* bytes, std::int32_t length) {
  // A negative length is passed as 0.
  auto record = CaptureFrameRecord::Decode(bytes, length > 0 ? static_cast<std::size_t>(length) : 0);
  if (!record) return;
  if (record->command != CaptureFrameRecord::kEncodeFrameCommand) {
    // Frames that are not encoded, here or for an unknown handle, release their surface at once
    // rather than keep it.
    record->TakeSurface().Reset();
    PrintLine("ProcessCaptureModuleMessage default " + std::to_string(record->command));
    return;
  }
  if (auto encoder = Find(record->encodeHandle)) {
    encoder->EncodeFrame(std::move(*record));
  } else {
    record->TakeSurface().Reset();
  }
}

void EncoderModule::OnEncodedData(std::int32_t dataType, std::int32_t channel, std::uint8_t* bytes,
                                  std::int32_t length) {
  if (!bytes || length <= 0) return;
  if (const auto key = m_encryptKey.load()) {
    // A small frame of a still desktop can be shorter than the scrambled span.
    const std::size_t n = std::min(kScrambledBytes, static_cast<std::size_t>(length));
    // Byte i is XORed with key byte i % 8, least significant first: byte 0 with the key's lowest
    // byte, byte 9 with its second lowest.
    for (std::size_t i = 0; i < n; ++i) bytes[i] ^= static_cast<std::uint8_t>(*key >> (8 * (i % 8)));
  }
  m_host->SendToHeadset(dataType, channel, bytes, length);
}

void EncoderModule::StopAllEncoders() {
  std::map<std::uint64_t, std::shared_ptr<VTCompressTool>> encoders;
  {
    std::lock_guard lock(m_mutex);
    // Swapping the map out under the lock leaves new lookups an empty map while the encoders stop
    // outside the lock.
    encoders.swap(m_encoders);
  }
  for (auto& [handle, encoder] : encoders) {
    encoder->DoStop();
    WriteUlmoDeskLog(LogLevel::info, "Stop encoder: " + std::to_string(handle), "Encoder");
  }
  // Freed memory is returned only when there were encoders to stop.
  if (encoders.empty()) return;
  encoders.clear();
  ReturnFreedMemory();
}

void EncoderModule::AddConnectIndex() { m_connectInx.fetch_add(1); }

void EncoderModule::SetEncryptKey(std::uint64_t videoKey) { m_encryptKey.store(videoKey); }

void EncoderModule::SendServerInfo() {
  auto send = [this](std::int32_t kind, const std::string& text) {
    // Each record is kServerInfoSize bytes: the kind at 0, then text cut on a UTF-8 boundary, with
    // the rest zero.
    std::uint8_t record[kServerInfoSize] = {};
    wire::WriteInt32(record, kind);
    std::memcpy(record + 4, text.data(), Utf8Prefix(text, kServerInfoSize - 4));
    m_host->SendModuleData(kReplyServerInfo, 0, record, kServerInfoSize);
  };
  // Kind 0 is skipped when the app version is empty; kinds 1 and 2 are always sent.
  if (!m_host->AppVersion().empty()) send(0, m_host->AppVersion());
  send(1, std::to_string(m_os.major) + "." + std::to_string(m_os.minor) + "." + std::to_string(m_os.patch));
  send(2, std::string(g_updateEnv));
}

std::shared_ptr<EncoderProtocol> MakeEncoderModule(DeskHost& host) {
  return std::make_shared<EncoderModule>(host, CreateAvCodecCompressionSession);
}

}  // namespace ulmo
