#pragma once
// The catalogue's icons: a desktop entry's Icon drawn as a 64×64 PNG.

#include <optional>
#include <string>

namespace nolm::desktop {

// An absolute file, else a name looked up in the icon theme (then its
// fallback, hicolor); none when neither gives an icon. The GUI thread only.
std::optional<std::string> draw_app_icon(const std::string& icon);

// Makes the catalogue draw its icons on the GUI thread, waiting for it.
// Called once the application object exists.
void install_app_icons();

}  // namespace nolm::desktop
