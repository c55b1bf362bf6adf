/*
 * Reads and changes the credential files that pi and Codex keep in the user's home directory. Both
 * pi changes go through change_pi_credentials, which holds one lock over reading the file,
 * applying the change and replacing the file, and then drops the cached pi models. A file that
 * can't be parsed stops the change before anything is written. Codex's file is only read.
 */
#include "accounts/credentials.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/home.h"
#include "base/unicode.h"
#include "harness/agent_files.h"
#include "harness/pi_models.h"
#include "runtime/os_error.h"
#include "store/utilities.h"

namespace nolm::harness {

namespace fs = std::filesystem;

namespace {

// Orders this process's changes of pi's file: read, change, replace.
std::mutex& pi_credentials_lock() {
  // Allocated once and never destroyed, so the lock still works for code that runs while the
  // process is shutting down.
  static std::mutex* lock = new std::mutex();
  return *lock;
}

std::optional<fs::path> pi_auth_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".pi" / "agent" / "auth.json";
}

// Only a missing or blank file counts as empty. Text that parses but isn't an object, such as
// "[1]", is refused like broken JSON; taking it for empty would let the next change wipe the file.
Result<nlohmann::json> read_pi_credentials_at(const fs::path& path) {
  auto text = read_file_text(path);
  if (!text) return std::unexpected(with_cause("couldn't read pi's credentials", text.error()));
  if (!*text) return nlohmann::json::object();
  if (trim_white_space(**text).empty()) return nlohmann::json::object();
  std::string message;
  try {
    auto value = nlohmann::json::parse(**text);
    // Read as an object, so the reader itself says what else it is.
    (void)value.get<nlohmann::json::object_t>();
    return value;
  } catch (const nlohmann::json::exception& e) {
    message = e.what();
  }
  return std::unexpected("pi's credential file isn't readable JSON (" + message +
                         "), so Nolm won't overwrite it.");
}

// `change` edits the parsed object in place and may refuse by returning an error; the early return
// then leaves the file and its folder untouched. Reading happens under the lock, since two changes
// that both started from the old content would lose one of them.
template <class Change>
Result<> change_pi_credentials(Change change) {
  auto path = pi_auth_path();
  if (!path) return std::unexpected(std::string("no home directory"));
  if (!path->has_parent_path()) return std::unexpected(std::string("no pi directory"));
  fs::path folder = path->parent_path();
  std::lock_guard guard(pi_credentials_lock());
  nlohmann::json credentials = TRY(read_pi_credentials_at(*path));
  TRY(change(credentials));
  std::string text;
  try {
    // dump throws on a string that isn't valid UTF-8. Building the text before touching the disk
    // leaves the old file in place then.
    text = credentials.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  std::error_code ec;
  // Must be asked before the folder is created; afterwards a new folder can't be told from one
  // whose mode is the user's own choice.
  bool existed = fs::exists(folder, ec);
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(with_cause("couldn't reach pi's directory", ec.message()));
  // Folders made here hold a credential: private to the user.
  if (!existed) ::chmod(folder.c_str(), 0700);
  if (auto written = store::write_atomic_sync(*path, text); !written) {
    return std::unexpected(with_cause("couldn't write pi's credentials", written.error()));
  }
  // Reached only after a successful write, so a failed one keeps the cache.
  forget_pi_models();
  return {};
}

}  // namespace

Result<nlohmann::json> read_pi_credentials() {
  auto path = pi_auth_path();
  if (!path) return std::unexpected(std::string("no home directory"));
  return read_pi_credentials_at(*path);
}

Result<> write_pi_key(std::string_view provider, std::string_view key) {
  return change_pi_credentials([&](nlohmann::json& credentials) -> Result<> {
    // The nested braces make a JSON object because both inner lists are pairs that start with a
    // string. The entry is replaced whole, so nothing of an earlier sign-in for this provider
    // remains.
    credentials[std::string(provider)] = {{"key", std::string(key)}, {"type", "api_key"}};
    return {};
  });
}

Result<> remove_pi_key(std::string_view provider) {
  return change_pi_credentials([&](nlohmann::json& credentials) -> Result<> {
    // erase returns how many entries went, 0 or 1. The error ends the change, so the file isn't
    // rewritten for nothing.
    if (credentials.erase(std::string(provider)) == 0) {
      return std::unexpected("pi holds no credential for " + std::string(provider) + ".");
    }
    return {};
  });
}

// The empty list can mean "no credentials" or "unreadable file"; use read_pi_credentials where
// that matters.
std::vector<std::string> pi_credential_providers() {
  std::vector<std::string> providers;
  auto credentials = read_pi_credentials();
  if (!credentials) return providers;
  for (const auto& [name, entry] : credentials->items()) providers.push_back(name);
  return providers;
}

// A mode outside the known ones is returned as it stands in the file, so the result is text to
// show and not a value to compare.
std::optional<std::string> codex_auth_mode() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  auto text = read_file_text(*home / ".codex" / "auth.json");
  if (!text || !*text) return std::nullopt;
  auto found = json_string_field(**text, "auth_mode");
  if (!found) return std::nullopt;
  std::string mode = std::move(*found);
  if (mode == "apikey" || mode == "api_key") return "OpenAI API key";
  if (mode == "chatgpt") return "ChatGPT subscription";
  return mode;
}

}  // namespace nolm::harness
