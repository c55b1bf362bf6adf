/*
 * Builds the SVG text for the icons and splits key hints into parts, using only strings and
 * numbers. The main icon_document wraps one icon's markup in a root element whose opacity carries
 * the alpha, so the colour text needs only red, green and blue. device_pixels supplies the
 * whole-number size that goes into the document.
 */
#include "icons/icons.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace nolm::devaze {

namespace {

std::string stroke_attributes(std::string_view colour, std::string_view width) {
  std::string a = "fill=\"none\" stroke=\"";
  a += colour;
  a += "\" stroke-width=\"";
  a += width;
  a += "\" stroke-linecap=\"round\" stroke-linejoin=\"round\"";
  return a;
}

}  // namespace

std::string icon_markup(IconKind kind, std::string_view colour) {
  switch (kind) {
    case IconKind::Return:
      return "<path " + stroke_attributes(colour, "2.6") +
             " d=\"M20 3.5v9a3 3 0 0 1-3 3H4.5M9.5 10l-5 5.5 5 5.5\"/>";
    case IconKind::UpDown:
      return "<path " + stroke_attributes(colour, "2.4") +
             " d=\"M6.5 21V3.5M2 8l4.5-4.5L11 8M17.5 3v17.5M13 16l4.5 4.5L22 16\"/>";
    // The mask keeps what lies under white and drops what lies under black, so the arrow is a hole
    // showing the background. The fixed id "m" cannot clash because icon_document holds a single
    // icon.
    case IconKind::Send:
      return "<mask id=\"m\"><rect width=\"24\" height=\"24\" fill=\"white\"/><path "
             "fill=\"none\" stroke=\"black\" stroke-width=\"1.75\" stroke-linecap=\"round\" "
             "stroke-linejoin=\"round\" d=\"M12 17.25V7M7.5 11.25 12 6.75l4.5 4.5\"/></mask>"
             "<circle cx=\"12\" cy=\"12\" r=\"11.5\" fill=\"" +
             std::string(colour) + "\" mask=\"url(#m)\"/>";
    case IconKind::Capture:
      return "<g " + stroke_attributes(colour, "1.6") +
             "><path d=\"M2.75 8V5.5a2.75 2.75 0 0 1 2.75-2.75H8M16 2.75h2.5a2.75 2.75 0 0 1 "
             "2.75 2.75V8M21.25 16v2.5a2.75 2.75 0 0 1-2.75 2.75H16M8 21.25H5.5a2.75 2.75 0 0 "
             "1-2.75-2.75V16\"/><path d=\"M8.5 9h1.25l.9-1.5h2.7l.9 1.5h1.25A1.5 1.5 0 0 1 17 "
             "10.5v4.5a1.5 1.5 0 0 1-1.5 1.5h-7A1.5 1.5 0 0 1 7 15v-4.5A1.5 1.5 0 0 1 8.5 "
             "9z\"/><circle cx=\"12\" cy=\"12.6\" r=\"2.1\"/></g>";
    case IconKind::Magnifier:
      return "<g " + stroke_attributes(colour, "2.2") +
             "><circle cx=\"10.25\" cy=\"10.25\" r=\"6.5\"/><path d=\"M15 15l5.25 "
             "5.25\"/></g>";
  }
  return {};
}

std::string shortest_float(float value) {
  // A float's shortest form, sign and exponent included, fits well within 32 bytes, so the error
  // code is not looked at. to_chars ignores the locale, so the decimal mark stays a point as SVG
  // requires.
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

std::string icon_document(IconKind kind, uint32_t pixel_size, uint8_t alpha,
                          std::string_view colour_text) {
  std::string size = std::to_string(pixel_size);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" width=\"" + size +
         "\" height=\"" + size + "\" opacity=\"" + shortest_float(float(alpha) / 255.0f) + "\">" +
         icon_markup(kind, colour_text) + "</svg>";
}

std::string icon_document(IconKind kind, uint32_t pixel_size, const view::Rgba8& colour) {
  return icon_document(kind, pixel_size, colour.a, view::colour_text(colour));
}

uint32_t device_pixels(float size, float scale) {
  double product = double(size) * double(scale);
  // Written as a negated test so that NaN gives 0 too, along with zero and negative products.
  if (!(product > 0)) return 0;
  // Scales such as 1.1f are not exact: 20 × 1.1f lies a hair above 22,
  // which rounded up would draw a 23-pixel icon into a 22-pixel box.
  double up = std::ceil(product - 1.0 / 1024);
  // Converting a double beyond the range of uint32_t is undefined, so large products and infinity
  // are caught before the cast.
  if (up >= double(std::numeric_limits<uint32_t>::max()))
    return std::numeric_limits<uint32_t>::max();
  return uint32_t(up);
}

std::vector<HintPart> hint_parts(std::string_view hint) {
  static constexpr std::string_view kReturn = "\u23CE", kUp = "\u2191", kDown = "\u2193";
  std::vector<HintPart> parts;
  std::string pending;
  // The clear is needed because a moved-from string has no specified content. Empty runs add no
  // part, so neighbouring icons follow each other directly.
  auto flush = [&] {
    if (!pending.empty()) parts.push_back({false, IconKind::Return, std::move(pending)});
    pending.clear();
  };
  size_t i = 0;
  while (i < hint.size()) {
    std::string_view rest = hint.substr(i);
    if (rest.starts_with(kReturn)) {
      flush();
      parts.push_back({true, IconKind::Return, {}});
      i += kReturn.size();
    } else if (rest.starts_with(kUp) && rest.substr(kUp.size()).starts_with(kDown)) {
      flush();
      parts.push_back({true, IconKind::UpDown, {}});
      i += kUp.size() + kDown.size();
    } else {
      // Copies single bytes, yet characters stay whole: an arrow's first byte is a UTF-8 lead byte
      // and cannot match inside another character. An up arrow without a down arrow right after it
      // also lands here as text.
      pending += hint[i++];
    }
  }
  flush();
  return parts;
}

}  // namespace nolm::devaze
