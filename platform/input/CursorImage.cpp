/*
 * Turns a cursor picture into one fixed byte layout, with the four header fields first and then
 * each pixel, written through Put32, and takes the MD5 hex digest of those bytes. Equal pictures
 * give equal digests.
 */
#include "platform/input/CursorImage.h"

#include "foundation/process/ProcessUtils.h"

namespace ulmo {

namespace {
// Appends v least significant byte first: 0x01020304 becomes 04 03 02 01.
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

std::vector<std::uint8_t> CursorImageBytes(const CursorImage& image) {
  std::vector<std::uint8_t> out;
  out.reserve(16 + image.argb.size() * 4);
  Put32(out, image.width);
  Put32(out, image.height);
  Put32(out, image.xhot);
  Put32(out, image.yhot);
  for (std::uint32_t pixel : image.argb) Put32(out, pixel);
  return out;
}

std::string CursorImageDigest(const CursorImage& image) { return Md5HexString(CursorImageBytes(image)); }

}  // namespace ulmo
