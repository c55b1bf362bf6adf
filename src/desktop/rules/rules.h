#pragma once
// What the desktop window decides, kept apart from Qt so tables can test it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolm::desktop {

inline constexpr std::string_view kAppOrigin = "nolm-app://app";

// Where a navigation goes: the app's own page stays in the view, a web,
// mail or phone link opens in the user's program, all else is refused.
enum class LinkGo { Stay, Outside, Refuse };
LinkGo link_rule(std::string_view url, bool main_frame);

// The file path of a "nolm-asset://localhost/{percent-encoded path}" address;
// none for any other address or a path that is not absolute.
std::optional<std::string> asset_url_path(std::string_view url);
std::string asset_url(std::string_view path);

// The folders the asset scheme reads below: the data directories' attachment
// and browser-recording folders under `home`, every worktree's, and the
// data directory's own two.
struct AssetScope {
  std::filesystem::path home;
  std::optional<std::filesystem::path> data_dir;
  std::vector<std::filesystem::path> files;  // allowed one by one (videos shown this run)
};
// `canonical` is the requested file after every link was followed.
bool in_asset_scope(const AssetScope& scope, const std::filesystem::path& canonical);

// The window's saved place and size ("window-state.json").
struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 1200;
  int height = 800;
  bool maximized = false;
};
std::optional<WindowGeometry> read_window_geometry(std::string_view text);
std::string write_window_geometry(const WindowGeometry& geometry);

// The page with its policy as a <meta> element before its first script.
std::string with_policy(std::string_view html, std::string_view policy);

// The port of a remote-debugging setting ("127.0.0.1:9222" or "9222").
std::optional<std::string> debugging_port(std::string_view setting);

// Agents' text as a notification's summary or body: "&", "<" and ">" as
// entities, since servers that offer body markup would render them.
std::string notification_text(std::string_view text);

// A pasted image is held whole in memory: one above 64 megapixels is refused.
inline constexpr long long kMaxPastedPixels = 64LL * 1000 * 1000;
bool pasted_image_fits(long long width, long long height);

}  // namespace nolm::desktop
