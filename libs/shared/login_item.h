#pragma once
// The entry that starts a program when the user logs in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nolm::shared {

// The arguments quoted by the Windows command-line rules and joined with
// single spaces; the first is the program's path.
std::string command_line(const std::vector<std::string>& args);

// The arguments as an Exec line of a desktop entry: an argument that is
// empty or holds a reserved character (white space, quotes, backslash, "$",
// "`", shell operators, "~", "#", "*", "?") goes in double quotes; one that
// holds `"`, "`", "$" or a backslash is written unquoted instead, each
// reserved character after a backslash, since some launchers take no
// escapes inside quotes. Joined with single spaces. Launchers read it back
// to the same arguments (write_login_item adds the value escapes and "%%").
std::string join_command_line(const std::vector<std::string>& args);

// The command line of the login entry called name: an XDG autostart entry,
// "<name>.desktop" in the "autostart" folder of XDG_CONFIG_HOME (else
// ~/.config). None when it is missing, empty or unreadable.
std::optional<std::string> read_login_item(std::string_view name);

// Writes the entry (replacing it whole) so that read_login_item gives text back.
Result<void> write_login_item(std::string_view name, std::string_view text);

// Removes the entry; one that does not exist counts as removed.
Result<void> remove_login_item(std::string_view name);

}  // namespace nolm::shared
