#pragma once
// The pairing link as a QR code in SVG: level M, black on white, a quiet
// zone of 4 modules, square modules of the fewest whole pixels that make the
// image at least 176 pixels wide.

#include <string>
#include <string_view>

#include "base/result.h"

namespace nolm::server {

// Errors: "could not encode the QR code: cause".
Result<std::string> pairing_qr_svg(std::string_view text);

}  // namespace nolm::server
