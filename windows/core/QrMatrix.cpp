/*
 * Turns bytes into a row-major grid of QR modules through libqrencode, keeping each module's low
 * bit as its dark flag and freeing the library's code afterwards.
 */
#include "windows/core/QrMatrix.h"

#include <qrencode.h>

namespace ulmo {

std::optional<QrMatrix> EncodeQrCode(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  // Version 0 lets the library pick the smallest symbol that fits at level M.
  QRcode* code = QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
                                   0, QR_ECLEVEL_M);
  if (code == nullptr) return std::nullopt;
  QrMatrix matrix;
  matrix.width = code->width;
  matrix.modules.resize(static_cast<std::size_t>(code->width) * code->width);
  for (std::size_t i = 0; i < matrix.modules.size(); ++i) matrix.modules[i] = (code->data[i] & 1) != 0;
  QRcode_free(code);
  return matrix;
}

}  // namespace ulmo
