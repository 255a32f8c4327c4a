/*
 * Takes a single USB read apart into 16-byte control records and transfer packets, reporting each
 * find through a UsbReadSink, and encodes control records for replies. Both channel parsers share
 * TakePacket, which checks the header size, check bytes and data length against the bytes left
 * before handing on a payload. The desk parser loops over records and packets within one read and
 * asks Ready again at each step, so a record that makes the link ready switches the rest of the
 * read to packets. The hub parser looks at only one record per read while not ready.
 */
#include "transport/usb/UsbReadParser.h"

#include <algorithm>
#include <cstring>

namespace ulmo {

namespace {

// Little-endian: the bytes 01 02 00 00 give 0x201 = 513.
std::uint32_t Word(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
         (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

void PutWord(std::uint32_t value, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

enum class PacketVerdict { Delivered, Dropped };

// One transfer packet at `data`, with `remaining` bytes left in the read. Reports what it found;
// the caller moves on by 28 + nDataLen when it was taken.
// The two channels word the same faults differently.
struct PacketTexts {
  const char* shortHeader;
  std::string badCheck;
  LogLevel badCheckLevel;
};

// On Delivered, *taken is the header size plus the data length; on Dropped it is left untouched
// and the caller stops parsing the read.
PacketVerdict TakePacket(const std::uint8_t* data, std::size_t remaining, UsbReadSink& sink, const PacketTexts& texts,
                         std::size_t* taken) {
  if (remaining < kTransferHeaderSize) {
    sink.Note(LogLevel::warning, texts.shortHeader + std::to_string(remaining) + " bytes dropped");
    return PacketVerdict::Dropped;
  }
  TRANSFER_HEADER_Cpps header = DecodeTransferHeader(data);
  if (!HasValidCheckBytes(header)) {
    sink.Note(texts.badCheckLevel, texts.badCheck);
    return PacketVerdict::Dropped;
  }
  std::size_t room = remaining - kTransferHeaderSize;
  // A negative length, or one past the bytes left, would read beyond the read: with 40 bytes
  // remaining, room is 12, so nDataLen 13 is dropped.
  if (header.nDataLen < 0 || static_cast<std::uint64_t>(header.nDataLen) > room) {
    sink.Note(LogLevel::warning, "USB transfer data length is not valid " + std::to_string(header.nDataLen) +
                                     ", " + std::to_string(room) + " bytes follow the header");
    return PacketVerdict::Dropped;
  }
  // Packets with a negative type, such as the keep-alive header, are stepped over without being
  // handed to the sink.
  if (header.nDataType >= 0) sink.Packet(header, data + kTransferHeaderSize);
  *taken = kTransferHeaderSize + static_cast<std::size_t>(header.nDataLen);
  return PacketVerdict::Delivered;
}

}  // namespace

UsbControlRecord DecodeUsbControlRecord(const std::uint8_t* in) {
  return {Word(in), Word(in + 4), Word(in + 8), Word(in + 12)};
}

void EncodeUsbControlRecord(const UsbControlRecord& record, std::uint8_t* out) {
  PutWord(record.code, out);
  PutWord(record.magic, out + 4);
  PutWord(record.length, out + 8);
  PutWord(record.reserved, out + 12);
}

UsbControlRecord UsbControlReply(std::uint32_t code) { return {code, kUsbControlMagic, 16, 0}; }

void ParseDeskUsbRead(const std::uint8_t* data, std::size_t length, UsbReadSink& sink) {
  static const PacketTexts kDeskTexts{"USB transfer header is short, ",
                                      "USB transfer header check byte is not valid, it should not happened",
                                      LogLevel::error};
  std::size_t offset = 0;
  std::size_t remaining = length;
  while (remaining > 0) {
    // Each step starts with the received mark cleared; only a packet step sets it again.
    sink.ClearReceived();
    if (!sink.Ready()) {
      if (remaining < kUsbControlRecordSize) {
        sink.Note(LogLevel::warning, "USB control record is short, " + std::to_string(remaining) + " bytes dropped");
        return;
      }
      UsbControlRecord record = DecodeUsbControlRecord(data + offset);
      offset += kUsbControlRecordSize;
      remaining -= kUsbControlRecordSize;
      if (record.magic != kUsbControlMagic) {
        sink.Note(LogLevel::warning, "USB packet verify failed, drop data");
        sink.Note(LogLevel::warning, "Unrecognized header: 0");
        continue;
      }
      // A record claiming more than the whole read is skipped silently, and parsing goes on after
      // it.
      if (record.length > length) continue;
      sink.Control(record);
      continue;
    }
    std::size_t taken = 0;
    PacketVerdict verdict = TakePacket(data + offset, remaining, sink, kDeskTexts, &taken);
    // Marked even for a dropped packet, before the verdict is looked at.
    sink.MarkReceived();
    if (verdict == PacketVerdict::Dropped) return;
    offset += taken;
    remaining -= taken;
    if (remaining > 0) sink.Note(LogLevel::info, "remainPackageLength is " + std::to_string(remaining) + " do next round");
  }
}

void ParseHubUsbRead(const std::uint8_t* data, std::size_t length, UsbReadSink& sink) {
  if (length == 0) return;
  if (!sink.Ready()) {
    // Zero-filled so a read under 16 bytes still decodes: an 8-byte read keeps its code and magic
    // and reads length and reserved as 0.
    std::uint8_t bytes[kUsbControlRecordSize] = {};
    std::memcpy(bytes, data, std::min(length, kUsbControlRecordSize));
    UsbControlRecord record = DecodeUsbControlRecord(bytes);
    if (record.magic != kUsbControlMagic) {
      sink.Note(LogLevel::warning, "Packet verify failed, drop data");
      return;
    }
    if (record.length > length) return;
    sink.Control(record);
    return;
  }
  if (length >= kUsbControlRecordSize) {
    UsbControlRecord record = DecodeUsbControlRecord(data);
    // Only a record with code 44 or 4, the right magic and a length field of 16 ends the link;
    // anything else at the read's start is parsed as packets.
    if ((record.code == 44 || record.code == 4) && record.magic == kUsbControlMagic && record.length == 16) {
      sink.Disconnect();
      return;
    }
  }
  std::size_t offset = 0;
  std::size_t remaining = length;
  while (remaining > 0) {
    std::size_t taken = 0;
    // Built for each packet so the check-byte text carries the bytes left at that point.
    PacketTexts texts{"Transfer header is short, ",
                      "Transfer header check byte is not valid, it should not happened " + std::to_string(remaining),
                      LogLevel::warning};
    if (TakePacket(data + offset, remaining, sink, texts, &taken) == PacketVerdict::Dropped) {
      return;
    }
    offset += taken;
    remaining -= taken;
  }
}

}  // namespace ulmo
