#pragma once
// The orb's pixels: a glassy disc with a faint rim and a spectral edge,
// crossed by a bright wavy line that swells with the voice and curls into a
// spinning ring while transcribing. A pure function of one frame.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "orb/orb_model.h"

namespace nolm::devaze {

// The buffer's byte count is 32-bit: n is at most this.
inline constexpr uint32_t kOrbMaxPixels = 32767;

// n × n pixels, rows top first, bytes blue, green, red, alpha with the
// colours premultiplied (QImage::Format_ARGB32_Premultiplied here); outside
// the disc all zero. n = 0 gives nothing; n is kept to kOrbMaxPixels.
std::vector<uint8_t> draw_orb(const OrbFrame& frame, uint32_t n);

// A decimal floating-point number as the export flags and CSV fields give
// it, with an optional sign ("+" included); none when the text is not one.
std::optional<float> decimal_float(std::string_view text);

// Red, green, blue per pixel: the orb over black.
std::vector<uint8_t> bgra_to_rgb(const std::vector<uint8_t>& bgra);

}  // namespace nolm::devaze
