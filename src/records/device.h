#pragma once
// The kind of client a message was typed on.

#include <cstdint>

#include "json/codec.h"

namespace nolm::records {

enum class Device : uint8_t { Mac, Windows, Linux, Iphone, Ipad, Android, Devaze, Other };
NOLM_JSON_ENUM(Device, "Device", {"mac", Device::Mac}, {"windows", Device::Windows},
               {"linux", Device::Linux}, {"iphone", Device::Iphone}, {"ipad", Device::Ipad},
               {"android", Device::Android}, {"devaze", Device::Devaze}, {"other", Device::Other})

// A client may name a kind of device this version does not know: it reads as
// other, so its message is kept.
inline bool nolm_json_enum_alias(const Device*, std::string_view, Device& out) {
  out = Device::Other;
  return true;
}

}  // namespace nolm::records
