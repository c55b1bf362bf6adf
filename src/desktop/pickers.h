#pragma once
// The native path picker and the clipboard's attachments. UI thread only;
// only included by the desktop area's sources.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace nolm::desktop {

using PickedPaths = std::optional<std::vector<std::string>>;

// A window-modal file dialog, never a nested loop: `done` gets the chosen
// paths, or none when it was cancelled.
void pick_paths(QWidget* parent, const std::optional<std::string>& title, bool directory,
                bool multiple, std::function<void(PickedPaths)> done);

// What the clipboard holds as attachments: an image saved as "Pasted
// image.png" in a new folder under `paste_dir`, the local files of a
// "text/uri-list" (existing regular files, by canonical path), else none.
std::expected<std::vector<std::string>, std::string> paste_from_clipboard(
    const std::filesystem::path& paste_dir);

}  // namespace nolm::desktop
