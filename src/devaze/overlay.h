#pragma once
// The overlay program ("nolm-devaze", beside this program) as a child of
// the desktop app: started with "--child", fed lines on its standard input,
// and ended on request. One process-wide slot holds it; its lock is held
// across a whole start or stop and across each line written, so two calls
// never start two overlays and lines never interleave.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace nolm::devaze {

namespace asio = boost::asio;

// "off" ends the overlay; "control", "option" or "command" is stored as the
// summon key and starts it unless it runs. A missing program starts nothing.
asio::awaitable<Result<>> configure_devaze(std::string key);

// Whether the overlay runs; one that ended is let go.
asio::awaitable<bool> devaze_running();

// Writes `line` and "\n" to the overlay; false when none runs or the write
// fails.
asio::awaitable<bool> send_to_devaze(std::string line);

// "done {id}" without a note, else "waiting " and {"id","note","rows"};
// "not a session id", "Nolm Devaze isn't running".
asio::awaitable<Result<>> devaze_done(std::string session_id, std::optional<std::string> note,
                                      const nlohmann::json* rows);

// Sets one key of devaze.json to a text, under its lock; nothing is written
// when the key already holds it.
Result<> save_devaze_pref(std::string_view key, std::string_view value);

// The page's view of devaze.json: "devaze.placement" and "devaze.mode".
std::map<std::string, std::string> devaze_prefs();
// Whether (name, value) is an overlay setting the page may send.
bool is_devaze_setting(std::string_view name, std::string_view value);
// Stores a setting this platform applies and tells the overlay.
asio::awaitable<Result<>> set_devaze_pref(std::string name, std::string value);

// What tests change: the program started, and how long an overlay asked to
// end gets before it is killed.
struct OverlaySettings {
  std::optional<std::filesystem::path> program;  // none: beside /proc/self/exe
  std::chrono::milliseconds stop_grace{2000};
};
void set_overlay_settings(OverlaySettings settings);

}  // namespace nolm::devaze
