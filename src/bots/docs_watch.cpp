/*
 * Tells the interface when documents it shows change on disk. Each key owns one FileWatcher, and a
 * new watch_docs call for that key replaces it, while an empty path list ends it. Watching is done
 * on folders, and the watcher's callback maps a changed path back to the spelling the interface
 * gave before emitting "doc_changed".
 */
#include "bots/docs_watch.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/log.h"
#include "events/event_sink.h"
#include "platform/file_watch.h"
#include "runtime/blocking.h"

namespace nolm::bots {

namespace {

namespace fs = std::filesystem;

struct Watches {
  std::mutex lock;  // held for a whole watch_docs
  std::map<std::string, std::unique_ptr<platform::FileWatcher>> by_key;  // guarded by lock
};

Watches& watches() {
  static auto* w = new Watches;
  return *w;
}

// canonical needs the path to exist, so a missing file gives none and is left out of the watch.
std::optional<std::string> canonical_text(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out.string();
}

Result<> watch_blocking(const std::shared_ptr<events::EventSink>& sink, const std::string& key,
                        const std::vector<std::string>& paths) {
  std::lock_guard guard(watches().lock);
  if (paths.empty()) {
    watches().by_key.erase(key);
    return Result<>{};
  }
  std::set<std::string> folders;
  // Canonical path -> the path as the interface gave it; of two spellings of
  // one file, the later one given.
  auto files = std::make_shared<std::map<std::string, std::string>>();
  auto given_folders = std::make_shared<std::map<std::string, std::string>>();
  for (const auto& given : paths) {
    auto real = canonical_text(given);
    if (!real) continue;
    folders.insert(fs::path(*real).parent_path().string());
    const fs::path as_given(given);
    if (as_given.has_parent_path() && as_given.has_filename()) {
      // A path that is itself a link gets a second key, the link's own name in its real folder, so
      // a change reported under either name maps to the given path.
      if (auto parent = canonical_text(as_given.parent_path()))
        (*files)[(fs::path(*parent) / as_given.filename()).string()] = given;
    }
    std::error_code ec;
    // A given folder is watched itself as well as its parent, so changes to its entries are
    // reported too.
    if (fs::is_directory(*real, ec)) {
      folders.insert(*real);
      (*given_folders)[*real] = given;
    }
    (*files)[*real] = given;
  }
  auto watcher =
      platform::FileWatcher::create([sink, files, given_folders](const std::string& changed) {
        // A listed file wins over its folder, giving one event per change. Otherwise only direct
        // children count: with "/r/docs" given, "/r/docs/a.md" emits "/r/docs", but
        // "/r/docs/sub/b.md" emits nothing.
        auto file = files->find(changed);
        if (file != files->end()) {
          sink->emit("doc_changed", file->second);
          return;
        }
        auto folder = given_folders->find(fs::path(changed).parent_path().string());
        if (folder != given_folders->end()) sink->emit("doc_changed", folder->second);
      });
  // Returns before by_key is touched, so the key's earlier watcher stays in place.
  if (!watcher) return std::unexpected(watcher.error());
  // A folder that cannot be watched is logged and the rest go on; the call still succeeds.
  for (const auto& folder : folders) {
    if (auto watched = (*watcher)->watch_folder(folder); !watched)
      log_line("[watch_docs] " + folder + ": " + watched.error());
  }
  // The old watcher is dropped only now, when the new one is already watching.
  watches().by_key[key] = std::move(*watcher);
  return Result<>{};
}

}  // namespace

boost::asio::awaitable<Result<>> watch_docs(events::EventSink sink, std::string key,
                                            std::vector<std::string> paths) {
  auto held = std::make_shared<events::EventSink>(std::move(sink));
  // Captures by reference: key and paths live in the coroutine frame, which waits for the job. The
  // sink is shared instead because the watcher's callback outlives this call.
  auto job = [&] { return watch_blocking(held, key, paths); };
  auto done_or = co_await runtime::spawn_blocking(job);
  // Unwraps a failure to run the job; the job's own result is returned below.
  auto done = CO_TRY(std::move(done_or));
  co_return std::move(done);
}

void stop_doc_watches_for_tests() {
  std::lock_guard guard(watches().lock);
  watches().by_key.clear();
}

}  // namespace nolm::bots
