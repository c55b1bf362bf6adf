#pragma once
// The pull-request glyph of a task row: colour and stroke tell merged,
// failing checks, draft or open.

#include <cstdint>
#include <string>
#include <string_view>

#include "server/parent_lines.h"

namespace nolm::devaze {

enum class PrLook : uint8_t { Merged, Failing, Draft, Open };

PrLook pr_look(const PrMark& pr);
std::string_view pr_colour(PrLook look);
// The SVG document at a pixel size.
std::string pr_glyph_svg(const PrMark& pr, uint32_t pixel_size);

}  // namespace nolm::devaze
