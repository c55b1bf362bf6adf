#pragma once
// The catalogue of editors, terminals and file managers the user can open a
// session's files and folders in: a fixed table of known apps, each found
// through its desktop entries, with its icon; and opening a path in one of
// those found by the latest listing.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "json/codec.h"

namespace nolm::apps {

enum class AppKind { editor, terminal, files };
NOLM_JSON_ENUM(AppKind, "AppKind", {"editor", AppKind::editor}, {"terminal", AppKind::terminal},
               {"files", AppKind::files})

struct OpenApp {
  std::string path;
  std::string name;
  AppKind kind = AppKind::editor;
  std::optional<std::string> icon;  // "data:image/png;base64,…" of 64×64
  bool folders = true;
  friend bool operator==(const OpenApp&, const OpenApp&) = default;
};
NOLM_JSON_RECORD(OpenApp, "OpenApp", field("path", &OpenApp::path), field("name", &OpenApp::name),
                 field("kind", &OpenApp::kind), field("icon", &OpenApp::icon),
                 field("folders", &OpenApp::folders))

// Draws an entry's Icon (a theme name or an absolute file) as a 64×64 PNG;
// none when there is no such icon. The desktop app installs the Qt one;
// without one every icon is none.
using IconRenderer = std::function<std::optional<std::string>(const std::string& icon)>;
void set_icon_renderer(IconRenderer renderer);

// The found apps in catalogue order. An entry counts when it is
// Type=Application, not Hidden, its Exec splits, and its TryExec (else
// Exec's program) is an executable file; that file is the app's path. The
// first desktop file of an id decides for that id. Icons are drawn once
// per path. Replaces the last catalogue, which open_in_app trusts. Blocking.
std::vector<OpenApp> scan_installed_apps();

// A terminal's words for opening in `folder`, by its program's lower-cased file name
// ("--working-directory=" for gnome-terminal and its kin, "--workdir" for
// konsole, …); none for xterm and the unknown ones.
std::vector<std::string> terminal_launch_args(std::string_view program, const std::string& folder);

// What open_in_app would run: the argv and its working folder.
struct AppLaunch {
  std::string label;
  std::vector<std::string> argv;
  std::string folder;
};
// "{app_path} is no longer installed" (not in the last catalogue, nor in a
// new listing), "{path} does not exist" (nor is its parent a folder).
// Blocking: it may list again.
Result<AppLaunch> plan_open_in_app(const std::string& app_path, const std::string& path);

// Opens `path` in the app through the launcher.
boost::asio::awaitable<Result<>> open_in_app(std::string app_path, std::string path);

// Tests: forget the icons and the last catalogue.
void reset_catalogue_for_tests();

}  // namespace nolm::apps
