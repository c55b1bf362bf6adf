/*
 * Turns the installed program's initialize answer into the model list the rest of the program
 * picks from. A listing starts one detached fetch, which reads the answer row by row, ranks the
 * rows against the presets and stores the result in a shared cell. Listings wait on that cell,
 * while the plain lookups read it without waiting, so before a fetch succeeds they see presets
 * alone. A failed fetch never replaces a list already stored.
 */
#include "harness/claude_code/models.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/home.h"
#include "base/log.h"
#include "base/unicode.h"
#include "events/event_sink.h"
#include "harness/claude_code/commands.h"
#include "runtime/watch.h"

namespace nolm::claude_code {

namespace {

struct Fetched {
  ModelsState state = ModelsState::Pending;
  std::vector<ModelOption> list;
};

// The flag is kept apart from the cell so that a new fetch can be allowed without discarding the
// list already held.
struct FetchedModels {
  // One value for the fetch and every listing; a change wakes every waiter.
  runtime::Watch<Fetched> cell;
  std::atomic<bool> started{false};
};

FetchedModels& fetched() {
  // Never destroyed: a background fetch may still fill it while the program exits.
  static auto* instance = new FetchedModels();
  return *instance;
}

std::string trim(std::string_view s) { return std::string(trim_white_space(s)); }

bool has_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// A level not named here gives nothing, and the row reader drops it while keeping the row's other
// levels.
std::optional<Effort> effort_named(std::string_view s) {
  if (s == "low") return Effort::Low;
  if (s == "medium") return Effort::Medium;
  if (s == "high") return Effort::High;
  if (s == "xhigh") return Effort::Xhigh;
  if (s == "max") return Effort::Max;
  if (s == "ultra") return Effort::Ultra;
  return std::nullopt;
}

}  // namespace

// A date suffix ends the run because it has eight digits: "4-8-20250101" split at '-' gives "4"
// and "8". An empty piece ends it too, so "4--8" gives only "4". The pieces are views into `text`,
// which must outlive them.
std::vector<std::string_view> leading_number_pieces(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    size_t cut = text.find(separator);
    std::string_view piece = text.substr(0, cut);
    const bool digits =
        !piece.empty() && piece.size() <= 7 &&
        std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) break;
    pieces.push_back(piece);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return pieces;
}

// Tries the display name, then the description, then the resolved model, and falls back to the
// bare name. With the name "Opus", a description "Opus 4.8 · ..." gives "Opus 4.8"; without one,
// "claude-opus-4-8-20250101" gives the same label.
std::string claude_model_label(const Row& row) {
  const std::string name = trim(row.display_name);
  if (has_digit(name)) return name;
  if (row.description) {
    std::string_view d = *row.description;
    if (auto dot = d.find(" \u00b7 "); dot != std::string_view::npos) d = d.substr(0, dot);
    std::string head = trim(d);
    // The head must begin with the name, so a number in an unrelated sentence is not taken for a
    // version.
    if (head.starts_with(name) && has_digit(head)) return head;
  }
  if (row.resolved_model && row.resolved_model->starts_with("claude-")) {
    // The name may hold dashes of its own ("Sonnet-Lite"): it is matched
    // whole, then the dash that starts the version.
    std::string_view rest = std::string_view(*row.resolved_model).substr(7);
    // The length test comes first because it keeps the index at name.size() inside `rest`. Case is
    // ignored since the display name may be capitalised where the resolved name is not.
    if (rest.size() > name.size() && starts_with_nocase(rest, name) && rest[name.size()] == '-') {
      auto pieces = leading_number_pieces(rest.substr(name.size() + 1), '-');
      if (!pieces.empty()) {
        std::string label = name + " ";
        for (size_t i = 0; i < pieces.size(); ++i) {
          if (i) label += '.';
          label += pieces[i];
        }
        return label;
      }
    }
  }
  return name;
}

// An answer of the wrong shape gives an empty list, which the fetch treats as a failure.
std::vector<ModelOption> claude_models_from_answer(const nlohmann::json& answer) {
  std::vector<ModelOption> out;
  if (!answer.is_object()) return out;
  auto models = answer.find("models");
  if (models == answer.end() || !models->is_array()) return out;
  const auto presets = harness::claude_default_models();
  std::vector<std::pair<int, ModelOption>> ranked;
  for (const auto& entry : *models) {
    if (!entry.is_object()) continue;
    auto row = json::from_json<Row>(entry);
    if (!row) continue;
    if (row->value == "default") continue;
    // Absent, null and false all mean usable; any other value, such as a string, drops the row.
    if (!row->disabled.is_null() && row->disabled != false) continue;
    ModelOption m;
    m.id = harness::model_row_id(row->value);
    m.label = claude_model_label(*row);
    if (row->supports_effort)
      for (const auto& level : row->supported_effort_levels)
        if (auto e = effort_named(level)) m.efforts.push_back(*e);
    // High wins wherever it stands in the list; otherwise the last level read is the default, so
    // "low", "medium" gives Medium.
    if (std::find(m.efforts.begin(), m.efforts.end(), Effort::High) != m.efforts.end()) {
      m.default_effort = Effort::High;
    } else if (!m.efforts.empty()) {
      m.default_effort = m.efforts.back();
    }
    m.arg = row->value;
    m.accepts_images = true;
    int rank = -1;
    for (size_t i = 0; i < presets.size(); ++i)
      if (presets[i].id == m.id) rank = static_cast<int>(i);
    // A preset's own flag wins; for a row no preset knows, a dash in the value makes it secondary.
    m.secondary = rank >= 0 ? presets[static_cast<size_t>(rank)].secondary
                            : row->value.find('-') != std::string::npos;
    // The resolved name is searched because a short value need not carry the version.
    const std::string resolved = row->resolved_model.value_or(row->value);
    m.supports_fast = row->supports_fast_mode && resolved.find("opus-4-8") == std::string::npos;
    // Unknown primary rows keep -1 and come before the presets, and unknown secondary rows come
    // after them. With three presets the ranks run from -1 to 3, and the stable sort keeps the
    // answer's order among equals.
    if (rank < 0) rank = m.secondary ? static_cast<int>(presets.size()) : -1;
    ranked.emplace_back(rank, std::move(m));
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [rank, m] : ranked) out.push_back(std::move(m));
  return out;
}

// Where a fetched model and a preset share an id, the fetched one is kept.
std::vector<ModelOption> claude_models() {
  std::vector<ModelOption> out;
  if (auto [now, version] = fetched().cell.get(); now.state == ModelsState::Ready)
    out = std::move(now.list);
  for (auto& preset : harness::claude_default_models()) {
    const bool listed = std::any_of(out.begin(), out.end(),
                                    [&](const ModelOption& m) { return m.id == preset.id; });
    if (!listed) out.push_back(std::move(preset));
  }
  return out;
}

bool is_claude_model_id(std::string_view id) {
  for (const auto& m : claude_models())
    if (m.id == id) return true;
  return false;
}

// Unlike is_claude_model_id, this also accepts an unlisted name that starts with "claude-" and
// holds no slash, passing it on unchanged as the argument. Such an entry has no efforts, so
// effective_effort gives nothing for it.
std::optional<ModelOption> claude_model(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (auto& m : claude_models())
    if (m.id == name) return std::move(m);
  if (name.starts_with("claude-") && name.find('/') == std::string_view::npos) {
    ModelOption m;
    m.id = std::string(name);
    m.label = m.id;
    m.arg = m.id;
    m.accepts_images = true;
    m.secondary = true;
    return m;
  }
  return std::nullopt;
}

// An unsupported request falls back to the model's default instead of failing.
std::optional<Effort> effective_effort(const ModelOption& model, std::optional<Effort> requested) {
  if (model.efforts.empty()) return std::nullopt;
  if (!requested ||
      std::find(model.efforts.begin(), model.efforts.end(), *requested) == model.efforts.end())
    return model.default_effort;
  return requested;
}

ModelsState claude_models_state() { return fetched().cell.get().first.state; }

void set_claude_models_ready(std::vector<ModelOption> models) {
  fetched().cell.set(Fetched{.state = ModelsState::Ready, .list = std::move(models)});
}

void set_claude_models_failed() {
  fetched().cell.modify([](Fetched& now) {
    if (now.state == ModelsState::Pending) now.state = ModelsState::Failed;
  });
}

asio::awaitable<void> refresh_claude_models(events::EventSink& sink,
                                            std::chrono::milliseconds limit) {
  // The folder's bytes as they are: it is only where the program starts.
  auto home = home_dir();
  std::string folder = home ? home->native() : std::string("/");
  auto answer = co_await claude_initialize(std::move(folder), limit);
  // Only a placeholder; each branch below overwrites it.
  Result<std::vector<ModelOption>> listed = std::unexpected(std::string());
  if (!answer) {
    listed = std::unexpected(answer.error());
  } else if (auto models = claude_models_from_answer(*answer); models.empty()) {
    listed = std::unexpected(std::string("the CLI listed no models this build could read"));
  } else {
    listed = std::move(models);
  }
  if (!listed) {
    log_line("[claude models] " + log_safe(listed.error()));
    set_claude_models_failed();
    co_return;
  }
  // Stored before the event goes out, so a listener that reads the list on hearing it finds the
  // new one.
  set_claude_models_ready(std::move(*listed));
  sink.emit("models_changed", nullptr);
}

asio::awaitable<std::vector<ModelOption>> list_claude_models(events::EventSink& sink,
                                                             std::chrono::milliseconds wait,
                                                             std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  // The exchange lets just one of several simultaneous listings start the fetch. The fetch is
  // detached and holds `sink` by reference, so the sink must outlive it, not merely this call.
  if (!fetched().started.exchange(true))
    asio::co_spawn(executor, refresh_claude_models(sink, limit), asio::detached);
  using namespace asio::experimental::awaitable_operators;
  auto& cell = fetched().cell;
  // Created once outside the loop, so a wake-up that leaves the state pending does not extend the
  // deadline.
  asio::steady_timer timer(executor, wait);
  bool timed_out = false;
  while (!timed_out) {
    auto [now, version] = cell.get();
    if (now.state == ModelsState::Ready) co_return std::move(now.list);
    if (now.state == ModelsState::Failed) break;
    // Woken by the fetch's end; the timer bounds the wait, not its steps.
    auto woke = co_await (cell.changed(version) || timer.async_wait(asio::use_awaitable));
    // Index 1 means the timer finished first; the cell is still read once more below, in case the
    // list arrived at that moment.
    timed_out = woke.index() == 1;
  }
  if (auto [now, version] = cell.get(); now.state == ModelsState::Ready)
    co_return std::move(now.list);
  co_return harness::claude_default_models();
}

// The cell is untouched, so a listing made while a ready list is held returns it at once as the
// new fetch runs.
void restart_claude_models_fetch() { fetched().started = false; }

void reset_claude_models_for_tests() {
  fetched().cell.set(Fetched{});
  fetched().started = false;
}

}  // namespace nolm::claude_code
