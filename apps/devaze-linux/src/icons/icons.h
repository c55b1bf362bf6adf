#pragma once
// The panel's few line icons, drawn from SVG markup on a 24-unit grid and
// rasterised once per kind, device pixel size and colour; and the key-hint
// line that draws "⏎" and "↑↓" as icons. Qt-free: the markup, the document,
// the sizes and the hint's parts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "view/colour.h"

namespace nolm::devaze {

enum class IconKind : uint8_t { Return = 0, UpDown = 1, Send = 2, Capture = 3, Magnifier = 4 };
inline constexpr IconKind kIconKinds[] = {IconKind::Return, IconKind::UpDown, IconKind::Send,
                                          IconKind::Capture, IconKind::Magnifier};

// The inner markup (no outer svg element) in the colour text "#rrggbb".
std::string icon_markup(IconKind kind, std::string_view colour);

// The whole document: the svg root with viewBox, width and height of the
// pixel size and the alpha byte as opacity, around the markup.
std::string icon_document(IconKind kind, uint32_t pixel_size, const view::Rgba8& colour);
// The same for an alpha byte and the colour text "#rrggbb".
std::string icon_document(IconKind kind, uint32_t pixel_size, uint8_t alpha,
                          std::string_view colour_text);

// Device pixels for a size in logical pixels: rounded up, saturating. A
// product a rounding error above a whole number (20 × 1.1f) stays on it.
uint32_t device_pixels(float size, float scale);

// The shortest decimal that reads back as the same 32-bit float.
std::string shortest_float(float value);

struct IconKey {
  IconKind kind;
  uint32_t pixel_size;
  uint32_t rgba;  // packed, see view::pack_rgba
  friend bool operator==(const IconKey&, const IconKey&) = default;
};

// One part of a key-hint line: a run of text or an icon.
struct HintPart {
  bool is_icon = false;
  IconKind icon = IconKind::Return;
  std::string text;
  friend bool operator==(const HintPart&, const HintPart&) = default;
};
std::vector<HintPart> hint_parts(std::string_view hint);

}  // namespace nolm::devaze
