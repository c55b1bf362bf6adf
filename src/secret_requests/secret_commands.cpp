/*
 * Checks and orders the steps behind the secret commands, on top of the calls that keep the saved
 * files, the always list and the aliases. A changing command validates first, stops at the first
 * step that fails and announces the change last. secret_path only reads, and hands out a path just
 * for a name that is both saved and on the always list. The other functions are lookups over saved
 * names, aliases and a session's chain of parents.
 */
#include "secret_requests/secret_commands.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "events/event_sink.h"
#include "remote/parent_reports.h"
#include "runtime/blocking.h"
#include "secrets/secret_store.h"
#include "store/secret_masking.h"
#include "store/session_queries.h"

namespace nolm::secrets {

namespace {

constexpr size_t kAncestorLimit = 16;

void secrets_changed(events::EventSink& sink) { sink.emit("secrets_changed", nullptr); }

}  // namespace

asio::awaitable<Result<>> save_secret(std::string name, std::string value,
                                      events::EventSink& sink) {
  const std::string trimmed_name(trim_white_space(name));
  if (auto ok = check_secret_name(trimmed_name); !ok) co_return ok;
  const std::string trimmed(trim_white_space(value));
  // The size limits apply to the trimmed value, counted in bytes, so blanks around a pasted secret
  // neither fail it nor help it pass.
  if (trimmed.empty()) co_return std::unexpected("paste the value first");
  if (trimmed.size() > kMaxSecretBytes)
    co_return std::unexpected("that is longer than a secret should be");
  if (trimmed.size() < kMinSecretBytes) co_return std::unexpected(std::string(kTooShortSecret));
  auto dir_or = co_await secrets_dir("saved");
  auto dir = CO_TRY(std::move(dir_or));
  if (auto written = co_await write_secret_file(dir / trimmed_name, trimmed); !written)
    co_return written;
  // Remembers the same trimmed text that went into the file, and only once the write succeeded.
  store::remember_secret_value(trimmed);
  secrets_changed(sink);
  co_return Result<>{};
}

asio::awaitable<Result<std::vector<protocol::SecretSummary>>> list_secrets() {
  co_return co_await list_saved_secrets();
}

asio::awaitable<Result<>> delete_secret(std::string name, events::EventSink& sink) {
  if (auto ok = check_secret_name(name); !ok) co_return ok;
  // The standing permission and the aliases go before the file. If a later step fails, the secret
  // is still there but has to be asked for; the other order could leave a permission behind for
  // the next secret saved under this name.
  if (auto off = co_await set_always(name, false); !off) co_return off;
  if (auto dropped = co_await drop_aliases_to(name); !dropped) co_return dropped;
  auto dir_or = co_await secrets_dir("saved");
  auto dir = CO_TRY(std::move(dir_or));
  // A file that is already gone counts as deleted, so repeating the command succeeds. The job owns
  // its path because it runs on the blocking pool.
  auto remove = [file = dir / name] -> Result<> {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected("could not delete " + file.string() + ": " + ec.message());
    return {};
  };
  auto removed_or = co_await runtime::spawn_blocking(std::move(remove));
  auto removed = CO_TRY(std::move(removed_or));
  if (!removed) co_return removed;
  secrets_changed(sink);
  co_return Result<>{};
}

asio::awaitable<Result<>> set_secret_always(std::string name, bool on, events::EventSink& sink) {
  if (auto ok = check_secret_name(name); !ok) co_return ok;
  // Only switching on needs a saved file; switching off also works for a name whose file has
  // vanished.
  if (on) {
    auto path_or = co_await saved_secret_path(name);
    auto path = CO_TRY(std::move(path_or));
    if (!path) co_return std::unexpected(name + " is not saved here");
  }
  if (auto set = co_await set_always(name, on); !set) co_return set;
  secrets_changed(sink);
  co_return Result<>{};
}

asio::awaitable<Result<std::string>> secret_path(std::string name) {
  CO_TRY_VOID(check_secret_name(name));
  auto path_or = co_await saved_secret_path(name);
  auto path = CO_TRY(std::move(path_or));
  if (!path)
    co_return std::unexpected("no secret saved here as " + name +
                              ". Ask the user for it with `nolm secret request " + name +
                              " --reason \"…\"`, never in chat.");
  auto always = co_await load_always();
  if (std::ranges::find(always, name) == always.end())
    co_return std::unexpected(name + " is saved here, but the user hands it over each time. " +
                              "Ask with `nolm secret request " + name +
                              " --reason \"…\"`: they give it in one click.");
  co_return path->string();
}

asio::awaitable<std::optional<std::string>> remote_task_root(records::SessionIndexItem entry) {
  // The file is read once: it cannot change meaning within one walk.
  const std::vector<std::string> owed = co_await remote::load_parent_reports();
  auto owes = [&](const std::string& id) { return std::ranges::find(owed, id) != owed.end(); };
  // The count includes the starting session. At 16 the session is still tested, but its parent is
  // not fetched, so a walk makes at most 15 lookups and ends even if the parent links form a
  // circle.
  for (size_t examined = 1;; ++examined) {
    if (owes(entry.session_id)) co_return entry.session_id;
    if (!entry.parent_session_id || examined >= kAncestorLimit) co_return std::nullopt;
    auto parent = co_await store::find_session(*entry.parent_session_id);
    if (!parent || !*parent) co_return std::nullopt;
    entry = std::move(**parent);
  }
}

asio::awaitable<std::vector<std::string>> saved_names() {
  std::vector<std::string> names;
  auto listed = co_await list_saved_secrets();
  if (!listed) co_return names;
  for (auto& summary : *listed) names.push_back(std::move(summary.name));
  co_return names;
}

asio::awaitable<std::optional<std::string>> resolve_saved_name(std::string name,
                                                               std::vector<std::string> saved) {
  auto is_saved = [&](const std::string& n) { return std::ranges::find(saved, n) != saved.end(); };
  if (is_saved(name)) co_return name;
  auto aliases = co_await load_aliases();
  // One alias step only: if a points to b and b to c, with just c saved, asking for a finds
  // nothing.
  if (auto it = aliases.find(name); it != aliases.end() && is_saved(it->second))
    co_return it->second;
  co_return std::nullopt;
}

}  // namespace nolm::secrets
