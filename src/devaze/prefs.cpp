// The page's overlay settings and how they map onto devaze.json.
#include <charconv>
#include <cstdint>

#include "devaze/overlay.h"
#include "runtime/blocking.h"
#include "shared/devaze_prefs.h"

namespace nolm::devaze {

namespace {

// A decimal of at most 32 bits, with an optional leading "+".
bool u32_text(std::string_view text) {
  // from_chars takes no "+" itself, so one is removed here: "+5" passes, while "++5" and "-5" do
  // not.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: "4294967296" sets an out-of-range error, while "12x" parses as 12
  // without error and is caught only because `end` stops at the "x".
  return ec == std::errc() && end == text.data() + text.size();
}

// Accepts "none" or two numbers split at the first space. "65 3" passes; "65  3" fails as its
// second part starts with a space, and "65 3 1" fails at the second space.
bool capture_key(std::string_view value) {
  if (value == "none") return true;
  const size_t space = value.find(' ');
  if (space == std::string_view::npos) return false;
  return u32_text(value.substr(0, space)) && u32_text(value.substr(space + 1));
}

// Points into `object`, so the result must not outlive it; null when the key is absent, the first
// match when it is repeated.
const json::Value* member(const json::Value& object, std::string_view key) {
  for (const auto& [k, v] : object.members())
    if (k == key) return &v;
  return nullptr;
}

}  // namespace

Result<> save_devaze_pref(std::string_view key, std::string_view value) {
  return shared::write_devaze_value(key, json::Value::string(std::string(value)));
}

// A missing path gives an empty map, and a key that is absent or not a string is left out.
// Placement is normalized, so a stored "top" reads as "notch"; the mode text is passed on as
// stored.
std::map<std::string, std::string> devaze_prefs() {
  std::map<std::string, std::string> out;
  auto path = shared::devaze_prefs_path();
  if (!path) return out;
  const json::Value object = shared::read_devaze_json(*path);
  if (const auto* placement = member(object, "placement");
      placement && placement->kind() == json::Value::Kind::String)
    out["devaze.placement"] = placement->as_string() == "bottom" ? "bottom" : "notch";
  if (const auto* mode = member(object, "mode"); mode && mode->kind() == json::Value::Kind::String)
    out["devaze.mode"] = mode->as_string();
  return out;
}

// Accepts more than set_devaze_pref stores: the tap, transcript and capture key pass here and are
// refused there.
bool is_devaze_setting(std::string_view name, std::string_view value) {
  if (name == "devaze.tap") return value == "single" || value == "double";
  if (name == "devaze.mode") return value == "compact" || value == "expanded";
  if (name == "devaze.placement") return value == "notch" || value == "bottom";
  if (name == "devaze.transcript") return value == "shown" || value == "hidden";
  if (name == "devaze.captureKey") return capture_key(value);
  return false;
}

asio::awaitable<Result<>> set_devaze_pref(std::string name, std::string value) {
  const std::string pair = name + " = " + value;
  if (!is_devaze_setting(name, value)) co_return std::unexpected("not an devaze setting: " + pair);
  std::string key;
  std::string stored = value;
  if (name == "devaze.mode") {
    key = "mode";
  } else if (name == "devaze.placement") {
    key = "placement";
    // The file says "top" where the page says "notch"; devaze_prefs turns it back.
    stored = value == "notch" ? "top" : "bottom";
  } else {
    // The tap, transcript and capture key have no counterpart here.
    co_return std::unexpected("not an devaze setting here: " + pair);
  }
  auto write = [key, stored] { return save_devaze_pref(key, stored); };
  // The result has two layers: the outer one fails when the blocking call does, the inner one when
  // the save does. The outer must be checked before it is dereferenced.
  auto written = co_await runtime::spawn_blocking(std::move(write));
  if (!written) co_return std::unexpected("could not save the devaze setting: " + written.error());
  if (!*written)
    co_return std::unexpected("could not save the devaze setting: " + written->error());
  // An overlay that is not running reads the file when it starts.
  (void)co_await send_to_devaze("prefs");
  co_return Result<>{};
}

}  // namespace nolm::devaze
