#pragma once
// "nolm/devaze.json" under the user's configuration folder, which the main
// program and the overlay both write: one member at a time, under an
// exclusive lock on "devaze.json.lock" beside it, the whole object replaced
// through "devaze.json.{pid}.tmp" and a rename.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace nolm::shared {

// XDG_CONFIG_HOME when it is absolute, else ~/.config; none without a home.
std::optional<std::filesystem::path> devaze_prefs_path();

// The file's object, members in file order; empty when the file is missing,
// unreadable or not one JSON object.
json::Value read_devaze_json(const std::filesystem::path& path);

// Who writes: the overlay keeps the members in file order and rewrites the
// file even when nothing changed; the main program writes them sorted by
// name and leaves the file alone when the member already holds the value.
enum class DevazeWriter { overlay, main_program };

// Sets `key` to `value` and writes the file as `writer` does. A file that
// is there but cannot be read is first kept as
// "devaze.json.unreadable-{ms}" where it can be (and logged either way),
// then replaced.
// Waits while another writer holds the lock. Errors: "no home directory" or
// the system's text.
Result<> write_devaze_value(std::string_view key, json::Value value,
                            DevazeWriter writer = DevazeWriter::main_program);

// The milliseconds that name a kept copy: the wall clock, unless a test
// gives its own (nullptr gives the wall clock back).
void set_devaze_keep_clock_for_tests(std::int64_t (*clock)());

// Two-space indent, ": ", no line end after the last brace.
std::string devaze_json_text(const json::Value& object);

}  // namespace nolm::shared
