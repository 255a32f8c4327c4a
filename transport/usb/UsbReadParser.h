#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/log/Log.h"
#include "transport/TransferHeader.h"

namespace ulmo {

// The 16-byte handshake record, four little-endian words, in both directions.
struct UsbControlRecord {
  std::uint32_t code = 0;
  std::uint32_t magic = 0;
  std::uint32_t length = 0;
  std::uint32_t reserved = 0;
};
inline constexpr std::size_t kUsbControlRecordSize = 16;
inline constexpr std::uint32_t kUsbControlMagic = 0x0FFCCBB0;
inline constexpr std::size_t kUsbReadSize = 4096;
inline constexpr std::size_t kUsbKeepAliveSize = 32;

UsbControlRecord DecodeUsbControlRecord(const std::uint8_t* in);
void EncodeUsbControlRecord(const UsbControlRecord& record, std::uint8_t* out);
// A reply as both channels send it: {code, magic, 16, 0}.
UsbControlRecord UsbControlReply(std::uint32_t code);

// What taking one read apart finds, handed to the read loop that owns the link.
class UsbReadSink {
 public:
  virtual ~UsbReadSink() = default;
  // The link is ready: the read is taken as transfer packets rather than control records.
  virtual bool Ready() const = 0;
  // A control record whose magic is right and whose length fits the read.
  virtual void Control(const UsbControlRecord& record) = 0;
  // A data packet (non-negative type); the payload lies whole within the read and is valid during
  // the call only.
  virtual void Packet(const TRANSFER_HEADER_Cpps& header, const std::uint8_t* payload) = 0;
  // A disconnect record (hub channel only).
  virtual void Disconnect() {}
  // m_lastRecvCounter: cleared before each step, set to now after each packet.
  virtual void ClearReceived() {}
  virtual void MarkReceived() {}
  // A log line of the parse, with the channel's level and text.
  virtual void Note(LogLevel level, const std::string& message) = 0;
};

// The desk channel: control records until one makes the link ready, then transfer packets, each
// lying whole within the read. Nothing past `length` is read; a short record or header, or a data
// length that does not fit, drops the rest of the read.
void ParseDeskUsbRead(const std::uint8_t* data, std::size_t length, UsbReadSink& sink);
// The hub channel: one control record per read while not ready (a short read counts its missing
// bytes as zero), else a disconnect record or transfer packets.
void ParseHubUsbRead(const std::uint8_t* data, std::size_t length, UsbReadSink& sink);

}  // namespace ulmo
