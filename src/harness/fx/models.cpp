/*
 * Answers which models fx offers for the selected provider, and edits the settings file that holds
 * that selection. Lookups go through fx_models_for_provider, which tries the cache, then the
 * built-in table, then a run of fx; list_fx_models_now also caches the built-in rows and starts a
 * background refresh that replaces them. The cache is keyed by the provider name in the settings,
 * empty when none is set. Effort ladders learned elsewhere live in a table of their own and are
 * laid over the rows on the way out, so cached rows stay without them. Settings edits take turns
 * under one lock and replace the file by rename.
 */
#include "harness/fx/models.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/home.h"
#include "base/log.h"
#include "base/unicode.h"
#include "events/event_sink.h"
#include "harness/binpath.h"
#include "harness/fx/session.h"
#include "harness/program_run.h"
#include "harness/tool_command.h"
#include "runtime/async_mutex.h"
#include "runtime/blocking.h"

namespace nolm::fx {

namespace {

namespace fs = std::filesystem;

// The key is the model as fx names it, the arg of a ModelOption and not its id.
struct Ladders {
  std::mutex lock;
  std::map<std::string, std::vector<records::Effort>> by_model;  // guarded by lock
};
// Allocated once and not freed, so no destructor runs at exit while a detached coroutine may still
// use the table.
Ladders& ladders() {
  static auto* table = new Ladders;
  return *table;
}

// An asynchronous lock, because set_fx_setting holds it across a wait and may resume on another
// thread, where a std::mutex could not be unlocked.
runtime::AsyncMutex& settings_lock() {
  static auto* lock = new runtime::AsyncMutex;
  return *lock;
}

bool holds(const std::vector<records::Effort>& list, records::Effort effort) {
  return std::ranges::find(list, effort) != list.end();
}

// cause is written just on failure. A missing file is a failure too, while an empty one gives an
// empty string.
std::optional<std::string> read_text(const fs::path& path, std::string& cause) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    cause = std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    cause = "read failed";
    return std::nullopt;
  }
  return text.str();
}

Result<> write_settings(const fs::path& path, const std::string& text) {
  // In the same folder as the target, since rename replaces a file in one step only within a
  // filesystem. The process id keeps two processes off each other's temporary file; within one
  // process settings_lock does that.
  fs::path temporary = path.parent_path() / (".settings.json.nolm." + std::to_string(::getpid()));
  // The error number comes in as an argument, because the unlink may overwrite errno before the
  // message is made.
  auto fail = [&](std::string what, int error) -> Result<> {
    ::unlink(temporary.c_str());
    return std::unexpected(what + ": " + std::error_code(error, std::generic_category()).message());
  };
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("writing fx settings", errno);
  size_t written = 0;
  // write may take less than it was given: if 60 of 100 bytes go out, the next round sends the 40
  // from offset 60. An interrupted call is simply repeated.
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may set errno itself.
      int error = errno;
      ::close(fd);
      return fail("writing fx settings", error);
    }
    written += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the real name on an
  // empty or partial file.
  if (::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    return fail("writing fx settings", error);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("replacing fx settings", errno);
  return {};
}

// Reads, changes one key and writes back the rest of the object. A file that is missing,
// unparsable or not an object is an error and is left untouched, so this does not create settings.
// Callers hold settings_lock, without which two edits could start from the same text and one would
// be lost.
Result<> edit_settings(const std::string& key, const nlohmann::json& value) {
  auto home = home_dir();
  if (!home) return std::unexpected(std::string("no home dir"));
  fs::path path = *home / ".fx" / "settings.json";
  std::string cause;
  auto text = read_text(path, cause);
  if (!text) return std::unexpected("reading fx settings: " + cause);
  nlohmann::json settings;
  try {
    settings = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("parsing fx settings: ") + e.what());
  }
  // Has to come before the lookup by key, as indexing an array with a string throws.
  if (!settings.is_object()) return std::unexpected(std::string("fx settings is not an object"));
  // An unchanged value ends here with success, and the file is not rewritten.
  if (auto it = settings.find(key); it != settings.end() && *it == value) return {};
  settings[key] = value;
  if (!path.has_parent_path()) return std::unexpected(std::string("fx settings has no parent dir"));
  // Written compact, so the user's own spacing and key order are not kept. The replace handler
  // puts a substitute character for invalid UTF-8 in the new value instead of throwing.
  return write_settings(path,
                        settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

using harness::ModelOption;
using namespace std::chrono_literals;

constexpr auto kListingLimit = 15s;

// name is the word used in fx's settings, account the text fx gives as a model's source. An empty
// builtin list means the models have to be asked for, and cheap is the id cheap_fx_model returns.
struct Provider {
  std::string_view name;
  std::vector<std::string_view> builtin;
  std::string_view cheap;
  std::string_view account;
};

const std::vector<Provider>& providers() {
  static const auto* table = new std::vector<Provider>{
      {"grok", {"grok-4.7", "grok-4.6", "grok-4.5"}, "grok-4.6", "Grok subscription"},
      {"codex",
       {"gpt-6-astra", "gpt-6-sol", "gpt-6-luna", "gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna",
        "gpt-5.5"},
       "gpt-5.6-luna",
       "Codex subscription"},
      {"gateway", {}, "openai/gpt-5.4-nano", "Vercel AI Gateway"},
  };
  return *table;
}

// The pointer stays good for the life of the process, since the table is neither changed nor
// freed.
const Provider* provider_named(std::string_view name) {
  for (const auto& p : providers()) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Settings reads go to the blocking pool so a slow home folder holds no
// runtime thread.
asio::awaitable<std::optional<std::string>> selected_provider() {
  auto read = co_await runtime::spawn_blocking([] { return fx_settings_provider(); });
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

std::string trimmed_stderr(const std::string& text) {
  return std::string(trim_white_space(utf8_lossy(text)));
}

// refresh_builtin compares these, order included, to tell whether the cache still holds its own
// provisional list.
std::vector<std::string> arg_list(const std::vector<ModelOption>& models) {
  std::vector<std::string> args;
  for (const auto& m : models) args.push_back(m.arg);
  return args;
}

// The refresh behind a provisional built-in list: fx's own list when it
// answers for that provider, else the built-in list is taken back unless
// something replaced it meanwhile.
asio::awaitable<void> refresh_builtin(std::string key, std::vector<std::string> builtin,
                                      events::EventSink& sink) {
  auto fetched = co_await fetch_fx_models();
  // A failed run leaves the provisional list in the cache. It is taken back below when fx does
  // answer, but with no models or for another provider.
  if (!fetched) {
    log_line("[fx models] " + log_safe(fetched.error()));
    co_return;
  }
  auto& cache = harness::fx_models_cache();
  // provider here is what the listing itself points to, not the setting, so an answer from another
  // account does not land under this key.
  if (fetched->provider == key && !fetched->models.empty()) {
    cache.cache_models(key, std::move(fetched->models));
    sink.emit("models_changed", nullptr);
    co_return;
  }
  cache.forget_models_if(
      key, [&builtin](const std::vector<ModelOption>& rows) { return arg_list(rows) == builtin; });
}

}  // namespace

// Works in two passes: defaults derived from the id and provider, then whatever fx's own rows
// state about a model. Called without rows, as for the built-in lists, it returns the defaults.
// The result keeps the order of ids.
std::vector<ModelOption> build_fx_models(const std::vector<std::string>& ids,
                                         const std::string& provider,
                                         const std::vector<FxModelRow>& rows) {
  std::set<std::string_view> listed(ids.begin(), ids.end());
  bool gateway = provider == "gateway";
  std::vector<ModelOption> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    ModelOption m;
    m.id = harness::model_row_id(id);
    m.label = id;
    m.arg = id;
    if (provider == "codex") {
      m.efforts.assign(kAllEfforts.begin(), kAllEfforts.end());
    } else {
      // Providers other than codex start with just the first four of kAllEfforts, until a row or a
      // learned ladder says otherwise.
      m.efforts.assign(kAllEfforts.begin(), kAllEfforts.begin() + 4);
    }
    m.provider = provider;
    if (!gateway) {
      m.supports_fast = true;
    } else {
      // On the gateway, fast mode is a second id: if "x" and "x-fast" are both listed, "x"
      // supports it and "x-fast" does not.
      m.supports_fast = !id.ends_with("-fast") && listed.contains(id + "-fast");
    }
    out.push_back(std::move(m));
  }
  std::map<std::string_view, const FxModelRow*> by_id;
  for (const auto& row : rows) by_id[row.id] = &row;  // a later row of an id counts
  if (by_id.empty()) return out;
  for (auto& m : out) {
    // Matched by arg, the id as fx wrote it; m.id has been through model_row_id.
    auto it = by_id.find(m.arg);
    if (it == by_id.end()) continue;
    const FxModelRow& row = *it->second;
    if (row.name) m.label = *row.name;
    // A row that gives efforts replaces the defaults completely. Unknown words are skipped, so an
    // empty or wholly unknown list leaves the model with none, while a row without the field keeps
    // the defaults.
    if (row.efforts) {
      m.efforts.clear();
      for (const auto& word : *row.efforts) {
        if (auto effort = effort_named(word)) m.efforts.push_back(*effort);
      }
    }
    if (row.fast) m.supports_fast = *row.fast;
  }
  return out;
}

// Gives nullopt for an unknown provider and for one with no built-in ids, such as "gateway";
// callers then turn to fx.
std::optional<std::vector<std::string>> builtin_fx_ids(std::string_view provider) {
  const Provider* p = provider_named(provider);
  if (!p || p->builtin.empty()) return std::nullopt;
  return std::vector<std::string>(p->builtin.begin(), p->builtin.end());
}

// The first model's source speaks for the whole listing. "Codex subscription" gives "codex", and a
// source that matches no account is returned as it stands.
std::optional<std::string> listing_provider(const FxListing& listing) {
  if (listing.models.empty()) return std::nullopt;
  const std::string& source = listing.models.front().source;
  for (const auto& p : providers()) {
    if (p.account == source) return std::string(p.name);
  }
  return source;
}

asio::awaitable<Result<FetchedFxModels>> fetch_fx_models() {
  auto program = co_await harness::find_fx();
  runtime::Command command = harness::agent_command(program);
  command.argv.push_back("models");
  command.argv.push_back("--json");
  auto run = co_await harness::run_program(std::move(command), kListingLimit);
  switch (run.end) {
    case harness::ProgramRun::End::failed:
      co_return std::unexpected(with_cause("couldn't run fx to ask for its models", run.error));
    case harness::ProgramRun::End::timed_out:
      co_return std::unexpected(
          std::string("fx models timed out — a provider may be selected but not signed in"));
    case harness::ProgramRun::End::finished:
      break;
  }
  if (!run.output.status.success()) {
    co_return std::unexpected("fx models failed: " + trimmed_stderr(run.output.stderr_text));
  }
  auto listing = json::from_str<FxListing>(run.output.stdout_text);
  if (!listing) {
    co_return std::unexpected(
        with_cause("fx models answered something else", listing.error().to_string()));
  }
  auto named = listing_provider(*listing);
  auto selected = co_await selected_provider();
  // The setting decides how the rows are built, and the listing's provider is the fallback. The
  // result still carries the listing's own name, which refresh_builtin checks against its key.
  std::string provider = selected ? *selected : named.value_or(std::string());
  co_return FetchedFxModels{std::move(named),
                            build_fx_models(listing->ids, provider, listing->models)};
}

// The provider is read before and after the run, and the rows are returned under the first
// reading. If it was "codex" before and is "grok" after, the result is nullopt, so nothing gets
// cached under the wrong key.
asio::awaitable<std::optional<std::pair<std::string, std::vector<ModelOption>>>> list_fx_models() {
  auto before = co_await selected_provider();
  auto fetched = co_await fetch_fx_models();
  if (!fetched) {
    log_line("[fx models] " + log_safe(fetched.error()));
    co_return std::nullopt;
  }
  // A switch while fx listed: the list may be the other provider's.
  if (co_await selected_provider() != before) co_return std::nullopt;
  co_return std::pair{before.value_or(std::string()), std::move(fetched->models)};
}

asio::awaitable<std::vector<ModelOption>> fx_models_for_provider() {
  std::string key = (co_await selected_provider()).value_or(std::string());
  auto& cache = harness::fx_models_cache();
  if (auto cached = cache.cached_models(key)) co_return apply_effort_ladders(std::move(*cached));
  // These rows are not cached here, so list_fx_models_now still finds the key empty and starts its
  // refresh.
  if (auto builtin = builtin_fx_ids(key))
    co_return apply_effort_ladders(build_fx_models(*builtin, key));
  auto listed = co_await list_fx_models();
  if (!listed) co_return std::vector<ModelOption>{};
  // Cached under the provider the listing was made for, which may no longer be key if the setting
  // changed in between. The ladders go on after the copy is stored, so one learned later still
  // shows on cached rows.
  cache.cache_models(listed->first, listed->second);
  co_return apply_effort_ladders(std::move(listed->second));
}

void drop_fast_gateway_models(std::vector<ModelOption>& models) {
  // A gateway "-fast" id is the fast mode of another, shown by supportsFast.
  std::erase_if(models, [](const ModelOption& m) {
    return m.provider == "gateway" && m.arg.ends_with("-fast");
  });
}

asio::awaitable<std::vector<ModelOption>> fx_models() {
  auto models = co_await fx_models_for_provider();
  drop_fast_gateway_models(models);
  co_return models;
}

// Searches the full list rather than fx_models, so a gateway "-fast" id that is hidden from the
// picker is still found.
asio::awaitable<std::optional<ModelOption>> find_fx_model(std::string id) {
  if (id.empty()) co_return std::nullopt;
  auto models = co_await fx_models_for_provider();
  auto it = std::ranges::find(models, id, &ModelOption::id);
  if (it == models.end()) co_return std::nullopt;
  co_return std::move(*it);
}

asio::awaitable<std::vector<ModelOption>> list_fx_models_now(events::EventSink& sink) {
  std::string key = (co_await selected_provider()).value_or(std::string());
  auto& cache = harness::fx_models_cache();
  if (!cache.cached_models(key)) {
    if (auto builtin = builtin_fx_ids(key)) {
      // Stored before the refresh starts, so that a later call finds the key filled and does not
      // start another, and so that the refresh has something to replace. sink goes on by reference
      // to a detached coroutine and must outlive it.
      cache.cache_models(key, build_fx_models(*builtin, key));
      asio::co_spawn(co_await asio::this_coro::executor,
                     refresh_builtin(key, std::move(*builtin), sink), asio::detached);
    }
  }
  co_return co_await fx_models();
}

asio::awaitable<void> refresh_fx_models() {
  auto& cache = harness::fx_models_cache();
  // Cleared before asking, so if the listing fails the old rows do not linger and the next lookup
  // starts from the built-in table or from fx.
  cache.clear_models_cache();
  if (auto listed = co_await list_fx_models()) {
    cache.cache_models(listed->first, std::move(listed->second));
  }
}

asio::awaitable<Result<>> set_fx_provider(std::string name) {
  // An unknown name is turned away before either the file or fx is touched.
  if (!provider_named(name)) co_return std::unexpected("fx has no provider named " + name);
  if (co_await set_fx_setting("provider", name)) co_return Result<>{};
  // fx's own command switches it when the file cannot be edited.
  auto program = co_await harness::find_fx();
  runtime::Command command = harness::tool_command(program);
  command.env.set("PATH", harness::set_child_path(program));
  command.std_in = runtime::Stdio::null();
  command.argv.push_back("provider");
  command.argv.push_back(name);
  auto run = co_await harness::run_program(std::move(command), std::nullopt);
  if (!run.finished()) {
    co_return std::unexpected(with_cause("couldn't run fx to switch its provider", run.error));
  }
  if (!run.output.status.success()) {
    co_return std::unexpected(trimmed_stderr(run.output.stderr_text));
  }
  co_return Result<>{};
}

asio::awaitable<std::optional<std::string>> cheap_fx_model() {
  auto selected = co_await selected_provider();
  if (!selected) co_return std::nullopt;
  const Provider* p = provider_named(*selected);
  if (!p) co_return std::nullopt;
  co_return std::string(p->cheap);
}

// Stores the efforts a model was seen to take and returns whether that changed anything. An effort
// is in if it is offered now, or if it was stored before and is still listed. With A and B stored
// and A offered, B stays while listed holds it and goes once it does not. Without lists the ladder
// becomes empty, and apply_effort_ladders then shows the model with no efforts.
bool remember_effort_ladder(const std::string& model_id, const std::optional<EffortLists>& lists) {
  auto& table = ladders();
  std::lock_guard guard(table.lock);
  std::vector<records::Effort> ladder;
  if (lists) {
    auto stored = table.by_model.find(model_id);
    // Walking kAllEfforts fixes the order, so two ladders with the same efforts compare equal
    // below however the lists were arranged.
    for (auto effort : kAllEfforts) {
      bool kept = stored != table.by_model.end() && holds(stored->second, effort) &&
                  holds(lists->listed, effort);
      if (holds(lists->offered, effort) || kept) ladder.push_back(effort);
    }
  }
  // A first entry counts as a change even when the ladder is empty. ladder is passed as a copy, so
  // it is intact for the comparison when the key already exists.
  auto [it, inserted] = table.by_model.try_emplace(model_id, ladder);
  if (!inserted) {
    if (it->second == ladder) return false;
    it->second = std::move(ladder);
  }
  return true;
}

std::vector<harness::ModelOption> apply_effort_ladders(std::vector<harness::ModelOption> models) {
  auto& table = ladders();
  std::lock_guard guard(table.lock);
  if (table.by_model.empty()) return models;
  for (auto& model : models) {
    // A model with no stored ladder keeps the efforts it came with; a stored one replaces them,
    // even when empty.
    if (auto it = table.by_model.find(model.arg); it != table.by_model.end()) {
      model.efforts = it->second;
    }
  }
  return models;
}

asio::awaitable<Result<>> set_fx_setting(std::string key, nlohmann::json value) {
  // Held until the coroutine ends, so reading, changing and renaming the file form one turn.
  auto guard = co_await settings_lock().lock();
  // The lambda borrows key and value from this coroutine's frame, which stays alive while it waits
  // for the result.
  auto edited_or =
      co_await runtime::spawn_blocking([&key, &value] { return edit_settings(key, value); });
  auto edited = CO_TRY(std::move(edited_or));
  co_return edited;
}

// Blocks on file access, so coroutines here reach it through selected_provider. A missing file,
// bad JSON and a provider that is not a string all read as none selected.
std::optional<std::string> fx_settings_provider() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  std::string cause;
  auto text = read_text(*home / ".fx" / "settings.json", cause);
  if (!text) return std::nullopt;
  auto settings = nlohmann::json::parse(*text, nullptr, false);
  // Also catches text that did not parse, as a discarded value is not an object.
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find("provider");
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace nolm::fx
