#pragma once
// The kind of client a message was typed on.

#include <cstdint>

#include "json/codec.h"

namespace nolm::records {

enum class Device : uint8_t { Mac, Windows, Linux, Iphone, Ipad, Android, Devaze, Other };
NOLM_JSON_ENUM(Device, "Device", {"mac", Device::Mac}, {"windows", Device::Windows},
               {"linux", Device::Linux}, {"iphone", Device::Iphone}, {"ipad", Device::Ipad},
               {"android", Device::Android}, {"devaze", Device::Devaze}, {"other", Device::Other})

}  // namespace nolm::records
