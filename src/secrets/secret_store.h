#pragma once
// The secrets folder of the data directory: saved values ("saved/NAME", the
// bytes alone), one-time hand-over files ("once/NAME-ID"), the names agents
// may use without asking ("always.json") and the requested names that stand
// for saved ones ("aliases.json"). Every file is written whole through a
// private synced temporary, so a reader sees the old file or the new one.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "protocol/summaries.h"

namespace nolm::secrets {

namespace fs = std::filesystem;
namespace asio = boost::asio;

inline constexpr size_t kMaxSecretBytes = 65536;
// Agents' output is masked only for values this long or longer (shorter ones
// would hide every such word): a shorter secret is refused, not shown.
inline constexpr size_t kMinSecretBytes = 6;
inline constexpr std::string_view kTooShortSecret =
    "that is too short to hide in agents' output: 6 characters at least";

// 1 to 64 ASCII letters, digits and "_", not starting with a digit.
bool is_secret_name(std::string_view name);
// "name the secret like an environment variable, …" quoting the name.
Result<> check_secret_name(std::string_view name);

// "secrets" of the data directory (0700), or its sub-folder `sub` (0700),
// created when missing.
asio::awaitable<Result<fs::path>> secrets_dir(std::optional<std::string> sub = std::nullopt);

// "saved/NAME" when that file exists; none when it does not or its
// existence cannot be told.
asio::awaitable<Result<std::optional<fs::path>>> saved_secret_path(std::string name);

// The whole file as a private temporary renamed over `path` (0600).
// Failures: "could not create {temporary}: …", "could not write {path}: …".
asio::awaitable<Result<>> write_secret_file(fs::path path, std::string bytes);

// Blocking form of write_secret_file, for jobs already on the pool.
Result<> write_secret_file_blocking(const fs::path& path, std::string_view bytes);

// Always-list and alias map. A file that does not read counts as empty; it
// is logged once and kept beside itself as "….damaged" before any write
// replaces it.
asio::awaitable<std::vector<std::string>> load_always();
asio::awaitable<std::map<std::string, std::string>> load_aliases();

// Each a whole read-modify-write under the store's own lock, so two changes
// never lose each other; both write their file even when nothing changed.
asio::awaitable<Result<>> set_always(std::string name, bool on);
asio::awaitable<Result<>> set_alias(std::string alias, std::optional<std::string> target);
// Drops every alias whose target is `name`; writes only when one went.
asio::awaitable<Result<>> drop_aliases_to(std::string name);

// The saved secrets by name (byte order), each with its modification time
// ("+00:00", the fewest fraction digits; empty when unreadable) and its
// always flag. Fails when the folder cannot be listed.
asio::awaitable<Result<std::vector<protocol::SecretSummary>>> list_saved_secrets();

// The text of a file, read whole; fails when it cannot be read or is not
// UTF-8.
asio::awaitable<Result<std::string>> read_secret_file(fs::path path);

// A file of the folder that did not parse: logged and copied (0600) to
// "<file>.damaged", once for the same bytes. Blocking.
void keep_damaged_file(const fs::path& path, std::string_view bytes);

}  // namespace nolm::secrets
