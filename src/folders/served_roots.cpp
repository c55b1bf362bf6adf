#include "folders/served_roots.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "bots/bot_list.h"
#include "platform/canonical_path.h"
#include "projects/projects.h"
#include "runtime/async_mutex.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/json_file.h"
#include "store/session_index.h"

namespace nolm::folders {

namespace {

using Texts = std::vector<std::string>;

std::optional<std::string> canonical_text(const std::string& text) {
  auto canonical = platform::canonical_path(text);
  if (!canonical) return std::nullopt;
  return canonical->native();
}

// Each wanted folder as given, with how many entries want it and its
// canonical form (none while it does not exist), and each canonical root
// with how many wanted folders resolve to it. A change makes canonical only
// the folders it brings; the rest keep the form they were first seen with.
// Blocking.
class RootCounts {
 public:
  // `now` takes the place of `was` as one source's folders.
  void replace(const Texts& was, const Texts& now) {
    for (const std::string& text : now) add(text);
    for (const std::string& text : was) remove(text);
  }
  // Whether the set of roots changed since the last snapshot.
  bool changed() const { return changed_; }
  // Looks up again the folders that did not exist; true when one does now.
  bool resolve_missing() {
    bool found = false;
    for (auto& [text, wanted] : wanted_) {
      if (wanted.root) continue;
      wanted.root = canonical_text(text);
      if (!wanted.root) continue;
      count_root(*wanted.root);
      found = true;
    }
    return found;
  }
  std::shared_ptr<const ServedRoots> snapshot() {
    changed_ = false;
    std::unordered_set<std::string> roots;
    roots.reserve(roots_.size());
    for (const auto& entry : roots_) roots.insert(entry.first);
    return std::make_shared<const ServedRoots>(std::move(roots));
  }

 private:
  struct Wanted {
    size_t count = 0;
    std::optional<std::string> root;
  };
  void add(const std::string& text) {
    auto [it, fresh] = wanted_.try_emplace(text);
    ++it->second.count;
    if (!fresh) return;
    it->second.root = canonical_text(text);
    if (it->second.root) count_root(*it->second.root);
  }
  void count_root(const std::string& root) {
    if (++roots_[root] == 1) changed_ = true;
  }
  void remove(const std::string& text) {
    auto it = wanted_.find(text);
    if (it == wanted_.end() || --it->second.count > 0) return;
    if (it->second.root) {
      auto root = roots_.find(*it->second.root);
      if (--root->second == 0) {
        roots_.erase(root);
        changed_ = true;
      }
    }
    wanted_.erase(it);
  }

  std::unordered_map<std::string, Wanted> wanted_;
  std::unordered_map<std::string, size_t> roots_;
  bool changed_ = false;
};

// An empty or relative entry would stand for the server's own folder.
bool wanted(const std::string& text) { return text.starts_with('/'); }
void want(Texts& texts, const std::string& text) {
  if (wanted(text)) texts.push_back(text);
}

// The sessions' folders, two slots an entry in the index's order (empty
// where one is not wanted), brought to `index`: only the slots that differ
// change, their old texts going to `removed` and new ones to `added`. A
// change of one entry among thousands so costs comparisons, not copies.
void update_session_slots(Texts& slots, const store::SessionList* index, Texts& added,
                          Texts& removed) {
  static const std::string kNone;
  const size_t count = index ? index->size() * 2 : 0;
  const size_t old_count = slots.size();
  slots.resize(std::max(count, old_count));
  for (size_t i = 0; i < slots.size(); ++i) {
    const std::string* now = &kNone;
    if (i < count) {
      const auto& item = (*index)[i / 2];
      const std::string& text = i % 2 == 0 ? item.cwd : item.project_path;
      if (wanted(text)) now = &text;
    }
    if (slots[i] == *now) continue;
    if (!slots[i].empty()) removed.push_back(std::move(slots[i]));
    if (!now->empty()) added.push_back(*now);
    slots[i] = *now;
  }
  slots.resize(count);
}

// What the roots were made from and the roots made. The index's list is kept
// so that its address tells it from any later one; the two files are known
// by their stamps. Everything is guarded by `refresh`.
struct RootState {
  runtime::AsyncMutex refresh;
  bool made = false;
  fs::path data_dir;
  store::SharedSessions index;
  std::optional<store::FileStamp> projects;
  std::optional<store::FileStamp> bots;
  Texts data_texts, session_texts, project_texts, bot_texts;
  RootCounts counts;
  std::shared_ptr<const ServedRoots> current =
      std::make_shared<const ServedRoots>(std::unordered_set<std::string>{});
};

RootState& root_state() {
  static auto* state = new RootState();
  return *state;
}

std::optional<store::FileStamp> stamp_of(const Result<fs::path>& file) {
  return file ? store::file_stamp_blocking(*file) : std::nullopt;
}

// Takes again each source that changed since the roots were made. Called
// with the state's lock held.
asio::awaitable<void> bring_up_to_date(RootState& state) {
  auto dir = co_await store::resolve_data_dir();
  fs::path data_dir = dir ? *dir : fs::path();
  auto loaded = co_await store::load_index();
  store::SharedSessions index = loaded ? *loaded : nullptr;
  auto projects_file = co_await projects::projects_path();
  auto bots_file = co_await bots::bots_json_path();
  // Taken before the lists are read: a change in between is seen next time.
  auto stamps = co_await runtime::spawn_blocking([&] {
    return std::pair{stamp_of(projects_file), stamp_of(bots_file)};
  });
  if (!stamps) co_return;
  const bool fresh = !state.made || data_dir != state.data_dir;

  std::vector<std::pair<Texts*, Texts>> changes;
  if (fresh) {
    Texts texts;
    if (dir) {
      for (const char* sub : {"attachments", "browser/recordings", "browser/shots"}) {
        want(texts, (data_dir / sub).string());
      }
    }
    changes.emplace_back(&state.data_texts, std::move(texts));
  }
  Texts added, removed;
  if (fresh || index != state.index)
    update_session_slots(state.session_texts, index.get(), added, removed);
  if (fresh || stamps->first != state.projects) {
    Texts texts;
    if (auto list = co_await projects::load_projects()) {
      for (const auto& p : *list) want(texts, p.path);
    }
    changes.emplace_back(&state.project_texts, std::move(texts));
  }
  if (fresh || stamps->second != state.bots) {
    Texts texts;
    if (auto bots = co_await bots::read_bots_file()) {
      for (const auto& bot : *bots) want(texts, bot.path);
    }
    changes.emplace_back(&state.bot_texts, std::move(texts));
  }
  auto record = [&] {
    state.made = true;
    state.data_dir = std::move(data_dir);
    state.index = std::move(index);
    state.projects = stamps->first;
    state.bots = stamps->second;
  };
  if (changes.empty() && added.empty() && removed.empty()) {
    record();
    co_return;
  }

  // The roots are handed out anew only when they changed: a retitled
  // session leaves the set that callers share as it is.
  auto apply = [&state, &changes, &added, &removed] {
    for (auto& [source, now] : changes) {
      state.counts.replace(*source, now);
      *source = std::move(now);
    }
    state.counts.replace(removed, added);
    return state.counts.changed() ? state.counts.snapshot() : nullptr;
  };
  auto made = co_await runtime::spawn_blocking(std::move(apply));
  if (!made) {
    // Part of the change may have been counted: start again next time.
    state.counts = RootCounts();
    state.data_texts = state.session_texts = state.project_texts = state.bot_texts = {};
    state.made = false;
    co_return;
  }
  if (*made) state.current = std::move(*made);
  record();
}

}  // namespace

bool ServedRoots::contains(const fs::path& canonical) const {
  std::string text = canonical.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  for (;;) {
    if (roots_.contains(text)) return true;
    size_t slash = text.rfind('/');
    if (slash == std::string::npos || text == "/") return false;
    text.resize(slash == 0 ? 1 : slash);
  }
}

bool lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator of the root is an empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

Result<fs::path> resolve_blocking(const fs::path& path) {
  // Every client path passes here. The system would stop at a NUL and
  // resolve the text before it: "a.txt\0/../../x" would name a.txt.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(kNulInPath);
  if (!path.is_absolute()) return std::unexpected(kOutsideServed);
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return std::unexpected(ec.message());
  return resolved;
}

namespace {

// Why a path is refused; only a path outside is looked up again.
enum class Refusal { outside, nul };

std::expected<fs::path, Refusal> confined_path(const fs::path& path, const ServedRoots& roots) {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(Refusal::nul);
  auto resolved = resolve_blocking(path);
  if (!resolved || !roots.contains(*resolved)) return std::unexpected(Refusal::outside);
  return *resolved;
}

Result<fs::path> with_text(std::expected<fs::path, Refusal> confined) {
  if (confined) return std::move(*confined);
  return std::unexpected(confined.error() == Refusal::nul ? kNulInPath : kOutsideServed);
}

}  // namespace

Result<fs::path> confine_blocking(const fs::path& path, const ServedRoots& roots) {
  return with_text(confined_path(path, roots));
}

asio::awaitable<std::shared_ptr<const ServedRoots>> served_roots() {
  RootState& state = root_state();
  auto guard = co_await state.refresh.lock();
  co_await bring_up_to_date(state);
  co_return state.current;
}

asio::awaitable<Result<fs::path>> confine(std::string path) {
  auto roots = co_await served_roots();
  auto check = [&path, &roots] { return confined_path(path, *roots); };
  auto confined_or = co_await runtime::spawn_blocking(check);
  auto confined = CO_TRY(std::move(confined_or));
  if (confined || confined.error() != Refusal::outside) co_return with_text(std::move(confined));

  RootState& state = root_state();
  auto guard = co_await state.refresh.lock();
  auto found = co_await runtime::spawn_blocking(
      [&state] { return state.counts.resolve_missing() ? state.counts.snapshot() : nullptr; });
  if (!found || !*found) co_return with_text(std::move(confined));
  state.current = roots = std::move(*found);
  guard.unlock();
  auto again_or = co_await runtime::spawn_blocking(check);
  auto again = CO_TRY(std::move(again_or));
  co_return with_text(std::move(again));
}

}  // namespace nolm::folders
