#pragma once
// The desktop's settings as an XSETTINGS manager publishes them on X11 (the
// _XSETTINGS_SETTINGS property of the _XSETTINGS_S<screen> selection's
// owner): the blob read, Qt-free.

#include <cstdint>
#include <optional>
#include <string_view>

namespace nolm::devaze {

// The integer setting of that name; none when the blob does not hold it as
// an integer or is cut short before it.
std::optional<int32_t> xsettings_integer(std::string_view blob, std::string_view name);

// The user switched the desktop's animations off ("Gtk/EnableAnimations"
// 0). No manager, or a manager silent on it, leaves them on.
bool xsettings_animations_off(std::string_view blob);

}  // namespace nolm::devaze
