#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace ulmo {

// A QR code's modules, row by row, true for dark; no quiet zone.
struct QrMatrix {
  int width = 0;
  std::vector<bool> modules;
  bool Dark(int x, int y) const { return modules[static_cast<std::size_t>(y * width + x)]; }
};

// The QR code of the bytes (8-bit mode, correction level M); none when they cannot be encoded.
std::optional<QrMatrix> EncodeQrCode(std::string_view bytes);

}  // namespace ulmo
