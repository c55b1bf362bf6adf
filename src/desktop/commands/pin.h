#pragma once
// One pinned tab's rectangle as the page sends it: an object, or an array
// of the five values in this order.

#include <cstdint>

#include "json/codec.h"

namespace nolm::desktop_commands {

struct Pin {
  std::int32_t tab = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
NOLM_JSON_RECORD(Pin, "Pin", field("tab", &Pin::tab), field("x", &Pin::x), field("y", &Pin::y),
                 field("width", &Pin::width), field("height", &Pin::height))

}  // namespace nolm::desktop_commands
