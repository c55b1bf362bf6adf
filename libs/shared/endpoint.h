#pragma once
// Where the app's local endpoint is and how this machine describes itself,
// computed the same way by the main program and the command-line client.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nolm::shared {

// NOLM_HOME when set and not empty (taken as it stands), else ".nolm" in the
// home folder. Caches nothing, creates nothing and leaves a legacy folder
// alone: the store's own resolution does those.
std::optional<std::filesystem::path> data_dir();

// "nolm.sock" in data_dir(). Nothing is created there.
std::optional<std::filesystem::path> endpoint_path();

// For the client: NOLM_ENDPOINT when it is valid UTF-8 and not empty, returned
// untouched; else the text of endpoint_path() with ill-formed bytes as U+FFFD.
std::optional<std::string> endpoint();

// "\\.\pipe\nolm-" and the FNV-1a hash of the endpoint text, lower-cased with
// "/" as "\", so spellings differing in case or slashes meet at one pipe. A
// text that already names a pipe is returned unchanged.
std::string pipe_name(std::string_view endpoint);

// The output of "hostname" without surrounding white space, or "Nolm server"
// when it cannot be run or prints nothing usable. Blocks while it runs.
std::string machine_display_name();

// "nolm://connect?url=…&token=…&name=…", the address's "https://" as "wss://".
std::string connect_link(std::string_view address, std::string_view token, std::string_view name);

// Every byte other than A-Z, a-z, 0-9 and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace nolm::shared
