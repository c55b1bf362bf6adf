/*
 * Encodes text as a QR code and draws its dark modules as one SVG path on a white square. The
 * viewBox equals the pixel size, so one path unit is one pixel.
 */
#include "headless_server/pairing_qr.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "base/os_error.h"

namespace nolm::server {
namespace {

constexpr int kQuietZone = 4;
constexpr int kMinimumWidth = 176;

}  // namespace

Result<std::string> pairing_qr_svg(std::string_view text) {
  std::string data(text);
  // Cleared so that an ERANGE left by an earlier call is not taken for text that is too long.
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(data.size()),
                        reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) {
    return std::unexpected(
        with_cause("could not encode the QR code",
                   errno == ERANGE ? "the text is too long for a QR code" : os_error_text(errno)));
  }
  const int modules = code->width + 2 * kQuietZone;
  // Division rounded up: a code 25 modules wide makes 33 with its margins, and (176 + 32) / 33
  // gives 6, so the image is 198 pixels wide; 5 would give only 165.
  const int scale = std::max(1, (kMinimumWidth + modules - 1) / modules);
  const std::string size = std::to_string(modules * scale);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + size +
                    "\" height=\"" + size + "\" viewBox=\"0 0 " + size + " " + size +
                    "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" "
                    "fill=\"#fff\"/><path fill=\"#000\" d=\"";
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Only the lowest bit tells dark from light; libqrencode keeps other flags in the rest.
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      // At scale 6 the top left module becomes "M24 24h6v6h-6z", shifted by the quiet zone.
      svg += "M" + std::to_string((x + kQuietZone) * scale) + " " +
             std::to_string((y + kQuietZone) * scale) + "h" + std::to_string(scale) + "v" +
             std::to_string(scale) + "h-" + std::to_string(scale) + "z";
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace nolm::server
