#pragma once
// The element picker and the page's console: what a tab's page reports on
// the console of the program's own script world ("__nolm_pick__",
// "__nolm_bg__", key presses) is taken here; every other line feeds the
// automation's console buffer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.h"

namespace nolm::embedded_browser {

struct PickedRect {
  double x = 0, y = 0, width = 0, height = 0;
};
NOLM_JSON_RECORD(PickedRect, "PickedRect", field("x", &PickedRect::x), field("y", &PickedRect::y),
                 field("width", &PickedRect::width), field("height", &PickedRect::height))

struct PickedStyles {
  std::string color;
  std::string background;
  std::string font;
};
NOLM_JSON_RECORD(PickedStyles, "PickedStyles", field("color", &PickedStyles::color),
                 field("background", &PickedStyles::background), field("font", &PickedStyles::font))

struct PickedElement {
  std::string url;
  std::string title;
  std::string selector;
  std::string tag;
  std::string text;
  std::map<std::string, std::string> attrs;
  PickedRect rect;
  PickedStyles styles;
};
NOLM_JSON_RECORD(PickedElement, "PickedElement", field("url", &PickedElement::url),
                 field("title", &PickedElement::title), field("selector", &PickedElement::selector),
                 field("tag", &PickedElement::tag), field("text", &PickedElement::text),
                 field("attrs", &PickedElement::attrs), field("rect", &PickedElement::rect),
                 field("styles", &PickedElement::styles))

inline constexpr std::string_view kPickPrefix = "__nolm_pick__";
inline constexpr std::string_view kBackgroundPrefix = "__nolm_bg__";
inline constexpr std::string_view kKeyPrefix = "__nolm_key__";
inline constexpr std::string_view kIconPrefix = "__nolm_icon__";

// Where a console line came from: the program's own world, or the page.
enum class ConsoleWorld { nolm, page };

// Answers true when the line was the program's own (kept from the buffer).
// Reserved lines count only from the program's world; a page that writes
// them itself only fills the console buffer.
bool handle_console_message(std::int32_t tab, ConsoleWorld world, bool is_error,
                            std::string_view text);

void add_picking_tab(std::int32_t tab);
// Removed without telling the page (a stop by command).
void remove_picking_tab(std::int32_t tab);
bool is_picking(std::int32_t tab);
// A pick ended by a load or a close: the page gets a null element once.
void end_pick(std::int32_t tab);

// The scripts of the program's world.
std::string picker_script();
inline constexpr std::string_view kStopPickScript = "window.__nolmPick && window.__nolmPick.stop()";
std::string background_probe_script();

}  // namespace nolm::embedded_browser
