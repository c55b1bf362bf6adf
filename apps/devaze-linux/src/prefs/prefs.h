#pragma once
// "nolm/devaze.json" under the user's configuration folder, shared with the
// main program: an exclusive lock on "devaze.json.lock", a read-modify-write
// of the whole object, and a replacement through a temporary file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.h"

namespace nolm::devaze {

enum class Key : uint8_t { Control, Option, Command };
NOLM_JSON_ENUM(Key, "Key", {"control", Key::Control}, {"option", Key::Option},
               {"command", Key::Command})
enum class Placement : uint8_t { Top, Bottom };
NOLM_JSON_ENUM(Placement, "Placement", {"top", Placement::Top}, {"bottom", Placement::Bottom})
enum class Mode : uint8_t { Expanded, Compact };
NOLM_JSON_ENUM(Mode, "Mode", {"expanded", Mode::Expanded}, {"compact", Mode::Compact})

struct DevazePrefs {
  Placement placement = Placement::Top;
  Mode mode = Mode::Expanded;
  Key key = Key::Control;
  friend bool operator==(const DevazePrefs&, const DevazePrefs&) = default;
};

// One member's value as each record; an error for anything but one of the
// record's names (or an object holding only that name with null).
std::expected<Key, std::string> read_key(const json::Value& value);
std::expected<Placement, std::string> read_placement(const json::Value& value);
std::expected<Mode, std::string> read_mode(const json::Value& value);

// XDG_CONFIG_HOME when absolute, else ~/.config; then "nolm/devaze.json".
std::optional<std::filesystem::path> devaze_prefs_path();

// The file's object (members in file order); empty for a missing file or
// one that is not one JSON object.
json::Value read_devaze_map();
DevazePrefs read_pref_word();
DevazePrefs prefs_from_map(const json::Value& map);

std::optional<std::string> read_pref_text(std::string_view key);
std::optional<std::map<std::string, std::string>> read_pref_texts(std::string_view key);
std::optional<std::map<std::string, bool>> read_pref_flags(std::string_view key);
std::optional<uint32_t> read_pref_count(std::string_view key);

// Stores one member; a failure is logged as "devaze: could not save {key}:
// {cause}" and also returned.
std::expected<void, std::string> write_devaze_pref(std::string_view key, json::Value value);
std::expected<void, std::string> write_pref_text(std::string_view key, std::string value);
std::expected<void, std::string> write_pref_texts(std::string_view key,
                                                  const std::map<std::string, std::string>& v);
std::expected<void, std::string> write_pref_flags(std::string_view key,
                                                  const std::map<std::string, bool>& v);
std::expected<void, std::string> write_pref_count(std::string_view key, uint32_t v);
std::expected<void, std::string> write_placement_pref(bool bottom);
// "drawHints" counted up, stopping at 5.
void count_draw_hint();

// The overlay's layout: two-space indent, ": ", no trailing newline.
std::string prefs_text(const json::Value& map);

}  // namespace nolm::devaze
