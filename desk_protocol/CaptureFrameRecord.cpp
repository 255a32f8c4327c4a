/*
 * Packs a CaptureFrameRecord into its fixed 96-byte layout and reads it back, each field at its
 * own offset through the wire helpers. Decode reads back only the fields taken from the record and
 * skips the constants Encode writes.
 */
#include "desk_protocol/CaptureFrameRecord.h"

#include <cstring>

#include "desk_protocol/WireBytes.h"

namespace ulmo {

std::array<std::uint8_t, CaptureFrameRecord::kSize> CaptureFrameRecord::Encode() const {
  // Value-initialised, so the gaps between fields and bytes 72 to 95 stay zero.
  std::array<std::uint8_t, kSize> out{};
  wire::WriteInt32(&out[0], command);
  wire::WriteInt32(&out[4], captureHandle);
  wire::WriteUInt64(&out[8], encodeHandle);
  wire::WriteInt32(&out[16], encodeSlot);
  wire::WriteUInt64(&out[24], 0);
  wire::WriteInt32(&out[32], 30);
  // Only the pointer's bits go into the bytes and no reference is taken or given, so a record
  // decoded from them holds the same reference.
  wire::WriteUInt64(&out[40], static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(surface)));
  wire::WriteUInt64(&out[48], frameIndex);
  wire::WriteUInt64(&out[56], captureFrameCount);
  wire::WriteInt32(&out[64], width);
  wire::WriteInt32(&out[68], height);
  return out;
}

std::optional<CaptureFrameRecord> CaptureFrameRecord::Decode(const std::uint8_t* bytes, std::size_t length) {
  if (!bytes || length < kSize) return std::nullopt;
  CaptureFrameRecord r;
  r.command = wire::ReadInt32(&bytes[0]);
  r.captureHandle = wire::ReadInt32(&bytes[4]);
  r.encodeHandle = wire::ReadUInt64(&bytes[8]);
  r.encodeSlot = wire::ReadInt32(&bytes[16]);
  r.surface = reinterpret_cast<Surface*>(static_cast<std::uintptr_t>(wire::ReadUInt64(&bytes[40])));
  r.frameIndex = wire::ReadUInt64(&bytes[48]);
  r.captureFrameCount = wire::ReadUInt64(&bytes[56]);
  r.width = wire::ReadInt32(&bytes[64]);
  r.height = wire::ReadInt32(&bytes[68]);
  return r;
}

}  // namespace ulmo
