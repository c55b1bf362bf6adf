#pragma once
// Desktop entries (the XDG ".desktop" files) as the catalogue of other apps
// reads them: the keys of the [Desktop Entry] group it needs, the Exec line
// split by the entry format's quoting, and its field codes filled in. An
// Exec line is never handed to a shell.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolm::apps {

struct DesktopEntry {
  std::string type;
  std::string name;
  bool hidden = false;
  std::string try_exec;
  std::string exec;
  std::string icon;
};

// The [Desktop Entry] group's keys, their escapes (\s \n \t \r \\) undone;
// localised keys ("Name[fr]") and other groups are passed over. None when
// the text has no such group.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view text);

// The Exec line's words: blanks separate them, a double-quoted part keeps
// them together, and inside quotes a backslash keeps the next character
// ("\"", "`", "$", "\\"). None for unbalanced quotes or a line that ends in
// a backslash.
std::optional<std::vector<std::string>> split_exec(std::string_view exec);

// What the field codes of one Exec run stand for.
struct ExecFields {
  // The file or folder to open; none leaves %f %F %u %U out.
  std::optional<std::vector<std::string>> files;
  std::string icon;                  // %i: "--icon" and this, when not empty
  std::string name;                  // %c
  std::filesystem::path entry_file;  // %k
};

// The words with their codes filled: %f and %u one file (also inside a
// word), %F and %U every file as words of their own, %i %c %k as the
// format says, "%%" a "%", every other code dropped (with its word when the
// word was the code alone). `used_files` says whether a file code was met.
std::vector<std::string> expand_exec(const std::vector<std::string>& words,
                                     const ExecFields& fields, bool* used_files = nullptr);

// The folders desktop entries are looked up in, in order: $XDG_DATA_HOME
// (else ~/.local/share), then each of $XDG_DATA_DIRS (else /usr/local/share
// and /usr/share), each with "applications" appended.
std::vector<std::filesystem::path> application_dirs();

// The first file of that id in those folders, whether or not it counts.
std::optional<std::filesystem::path> find_desktop_file(std::string_view id);

}  // namespace nolm::apps
