/*
 * Reads and writes single preferences of the overlay in a JSON file that other programs also
 * touch. Nothing is cached: a reader loads the object from disk again, looks up one member and
 * decodes it, so it sees what was last saved. A missing member and one of the wrong shape look the
 * same to the caller, who gets nullopt or a default. The typed writers build a JSON value and pass
 * it through write_devaze_pref, which does the saving and logging.
 */
#include "prefs/prefs.h"

#include "base/log.h"
#include "shared/devaze_prefs.h"

namespace nolm::devaze {

namespace fs = std::filesystem;
using Kind = json::Value::Kind;

namespace {

// Turns the codec's error object into plain text, so the three enum readers share one error type.
template <class E>
std::expected<E, std::string> read_enum(const json::Value& value) {
  auto read = json::from_value<E>(value);
  if (!read) return std::unexpected(read.error().to_string());
  return *read;
}

// The pointer points into `map`, so callers keep the map in a named local while they use it. If a
// key occurs twice, the first member wins.
const json::Value* find(const json::Value& map, std::string_view key) {
  for (const auto& [k, v] : map.members())
    if (k == key) return &v;
  return nullptr;
}

}  // namespace

std::expected<Key, std::string> read_key(const json::Value& v) { return read_enum<Key>(v); }
std::expected<Placement, std::string> read_placement(const json::Value& v) {
  return read_enum<Placement>(v);
}
std::expected<Mode, std::string> read_mode(const json::Value& v) { return read_enum<Mode>(v); }

std::optional<fs::path> devaze_prefs_path() { return shared::devaze_prefs_path(); }

// With no preferences path the result is an empty object, so readers fall back just as they do for
// a missing file.
json::Value read_devaze_map() {
  auto path = shared::devaze_prefs_path();
  return path ? shared::read_devaze_json(*path) : json::Value::object();
}

// Each member is decoded on its own, so a bad one doesn't spoil the rest:
// {"key":"option","mode":"wide"} gives Option, Expanded and the untouched default Top.
DevazePrefs prefs_from_map(const json::Value& map) {
  DevazePrefs out;
  if (const auto* v = find(map, "key")) out.key = read_key(*v).value_or(Key::Control);
  if (const auto* v = find(map, "placement"))
    out.placement = read_placement(*v).value_or(Placement::Top);
  if (const auto* v = find(map, "mode")) out.mode = read_mode(*v).value_or(Mode::Expanded);
  return out;
}

DevazePrefs read_pref_word() { return prefs_from_map(read_devaze_map()); }

std::optional<std::string> read_pref_text(std::string_view key) {
  json::Value map = read_devaze_map();
  const auto* v = find(map, key);
  // The kind is checked before as_string, so a number or null under this key reads as not set.
  if (!v || v->kind() != Kind::String) return std::nullopt;
  return v->as_string();
}

std::optional<std::map<std::string, std::string>> read_pref_texts(std::string_view key) {
  json::Value map = read_devaze_map();
  const auto* v = find(map, key);
  if (!v) return std::nullopt;
  auto read = json::from_value<std::map<std::string, std::string>>(*v);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<std::map<std::string, bool>> read_pref_flags(std::string_view key) {
  json::Value map = read_devaze_map();
  const auto* v = find(map, key);
  if (!v) return std::nullopt;
  auto read = json::from_value<std::map<std::string, bool>>(*v);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<uint32_t> read_pref_count(std::string_view key) {
  json::Value map = read_devaze_map();
  const auto* v = find(map, key);
  if (!v) return std::nullopt;
  // A stored 0 comes back as 0, which differs from nullopt for a missing or undecodable member.
  auto read = json::from_value<uint32_t>(*v);
  if (!read) return std::nullopt;
  return *read;
}

std::string prefs_text(const json::Value& map) { return shared::devaze_json_text(map); }

std::expected<void, std::string> write_devaze_pref(std::string_view key, json::Value value) {
  auto written = shared::write_devaze_value(key, std::move(value), shared::DevazeWriter::overlay);
  // The value has been moved away by now, so the message names only the key and the cause.
  if (!written) log_line("devaze: could not save " + std::string(key) + ": " + written.error());
  return written;
}

std::expected<void, std::string> write_pref_text(std::string_view key, std::string value) {
  return write_devaze_pref(key, json::Value::string(std::move(value)));
}

// Members follow the map's sorted key order, and an empty map is stored as an empty object.
std::expected<void, std::string> write_pref_texts(std::string_view key,
                                                  const std::map<std::string, std::string>& v) {
  std::vector<json::Value::Member> members;
  for (const auto& [k, text] : v) members.emplace_back(k, json::Value::string(text));
  return write_devaze_pref(key, json::Value::object(std::move(members)));
}

std::expected<void, std::string> write_pref_flags(std::string_view key,
                                                  const std::map<std::string, bool>& v) {
  std::vector<json::Value::Member> members;
  for (const auto& [k, flag] : v) members.emplace_back(k, json::Value::boolean(flag));
  return write_devaze_pref(key, json::Value::object(std::move(members)));
}

std::expected<void, std::string> write_pref_count(std::string_view key, uint32_t v) {
  return write_devaze_pref(key, json::Value::unsigned_number(v));
}

std::expected<void, std::string> write_placement_pref(bool bottom) {
  // These words must match the names registered for Placement, or prefs_from_map would read the
  // setting back as Top.
  return write_devaze_pref("placement", json::Value::string(bottom ? "bottom" : "top"));
}

void count_draw_hint() {
  uint32_t count = read_pref_count("drawHints").value_or(0);
  // A missing count is stored as 1 and 4 becomes 5; from 5 on nothing is written. The result can
  // be dropped because write_devaze_pref has already logged a failure.
  if (count <= 4) (void)write_pref_count("drawHints", count + 1);
}

}  // namespace nolm::devaze
