/*
 * Fetches a speech model from the hub into a part file, renames it into place once verified, and
 * makes it the chosen model if the settings name none. Progress and results go through one
 * reporting function that updates the progress and failure tables and then emits the event.
 * Cancelling is a flag in a shared set that the running fetch polls. A mutex per catalogue id
 * keeps two downloads of one model apart, so a request that waited finds the finished file and
 * stops early.
 */
#include "transcription/download.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "download/verified_download.h"
#include "events/event_sink.h"
#include "json/codec.h"
#include "settings/settings.h"

namespace nolm::transcription {

namespace {

// Locks, each held only for its table operation: progress before failures.
struct Tables {
  // Progress and failures change together: a model with a progress row has no listed failure, and
  // a failed one has no row. Code that takes both locks one by one takes this one first.
  std::mutex progress_lock;
  std::map<std::string, DownloadProgress> progress;
  std::mutex failure_lock;
  std::map<std::string, std::string> failures;
  std::mutex cancel_lock;
  std::set<std::string> cancelled;
  std::mutex locks_lock;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>> locks;
};

Tables& tables() {
  static auto* t = new Tables();
  return *t;
}

bool in_catalogue(std::string_view id) { return find_speech_model(id).has_value(); }

fs::path part_path(const fs::path& model_file) {
  fs::path part = model_file;
  // Swaps the last extension: "a.b.gguf" becomes "a.b.part" in the same folder, so the later
  // rename stays on one file system.
  part.replace_extension("part");
  return part;
}

// A refusing answer is named by its number alone.
std::string failure_text(const download::DownloadError& error) {
  if (error.status) return "download failed with status " + std::to_string(*error.status);
  return error.plain();
}

// A model in place, downloaded now or before, is the one used while none is.
asio::awaitable<Result<>> select_if_none_chosen(const SpeechModel& model) {
  settings::Change select_first = [id = model.id](settings::AppSettings& s) {
    // Tested inside the change, so a model the user picked while the download ran is kept.
    if (!s.transcription.model) s.transcription.model = id;
  };
  CO_TRY_DISCARD(co_await settings::update_settings(std::move(select_first)));
  co_return Result<>{};
}

}  // namespace

std::string hub_address(const SpeechModel& model) {
  return model_source().hub + model.repo + "/resolve/" + model.revision + "/" + model.filename;
}

void set_download_cancelled(std::string_view model_id, bool cancelled) {
  auto& t = tables();
  if (!cancelled) {
    std::lock_guard lock(t.cancel_lock);
    t.cancelled.erase(std::string(model_id));
    return;
  }
  // A client may send any id; keeping those would grow the set without end.
  if (!in_catalogue(model_id)) return;
  std::lock_guard lock(t.cancel_lock);
  t.cancelled.emplace(model_id);
}

bool is_download_cancelled(std::string_view model_id) {
  auto& t = tables();
  std::lock_guard lock(t.cancel_lock);
  return t.cancelled.contains(std::string(model_id));
}

// An id in the catalogue gets the same mutex at every call, which is what makes downloads take
// turns. An unknown id gets a fresh one that excludes nobody and leaves no entry behind.
std::shared_ptr<runtime::AsyncMutex> model_download_lock(std::string_view model_id) {
  if (!in_catalogue(model_id)) return std::make_shared<runtime::AsyncMutex>();
  auto& t = tables();
  std::lock_guard lock(t.locks_lock);
  auto& slot = t.locks[std::string(model_id)];
  if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
  return slot;
}

// Turns one report into table state. With a total of 1000, a report of 400 lists the model as
// downloading, one of 1000 or a cancel removes it, and an error moves it to the failures. The
// error is tested first because failure reports carry received 0 and would otherwise look like a
// fresh start.
void record_download_progress(const DownloadProgress& progress) {
  auto& t = tables();
  std::lock_guard progress_lock(t.progress_lock);
  std::lock_guard failure_lock(t.failure_lock);
  if (progress.error) {
    t.progress.erase(progress.model_id);
    t.failures[progress.model_id] = *progress.error;
  } else if (progress.cancelled || progress.received >= progress.total) {
    t.progress.erase(progress.model_id);
    t.failures.erase(progress.model_id);
  } else {
    t.progress[progress.model_id] = progress;
    t.failures.erase(progress.model_id);
  }
}

void report_download_progress(events::EventSink& sink, const std::string& model_id,
                              uint64_t received, uint64_t total, std::optional<std::string> error,
                              bool cancelled) {
  DownloadProgress progress{model_id, received, total, std::move(error), cancelled};
  // The tables change before the event goes out, so a listener that then reads the status finds
  // the new state.
  record_download_progress(progress);
  sink.emit("transcription_download_progress", json::to_json(progress));
}

void begin_download_progress(const SpeechModel& model) {
  record_download_progress(DownloadProgress{model.id, 0, model.size_bytes, std::nullopt, false});
}

void record_download_failure(const SpeechModel& model, std::string message) {
  auto& t = tables();
  {
    std::lock_guard lock(t.progress_lock);
    // Without a row the download has already reported its own end, and that message stands. A row
    // left by begin_download_progress, when the download stopped before its first report (say, for
    // a missing checksum), would otherwise stay listed as running.
    if (!t.progress.contains(model.id)) return;
  }
  record_download_progress(
      DownloadProgress{model.id, 0, model.size_bytes, std::move(message), false});
}

std::vector<DownloadProgress> download_progress_snapshot() {
  auto& t = tables();
  std::lock_guard lock(t.progress_lock);
  std::vector<DownloadProgress> out;
  for (const auto& [id, progress] : t.progress) out.push_back(progress);
  return out;
}

std::optional<std::string> last_download_failure(std::string_view model_id) {
  auto& t = tables();
  std::lock_guard lock(t.failure_lock);
  auto it = t.failures.find(std::string(model_id));
  if (it == t.failures.end()) return std::nullopt;
  return it->second;
}

void reset_downloads_for_tests() {
  auto& t = tables();
  std::scoped_lock lock(t.progress_lock, t.failure_lock, t.cancel_lock, t.locks_lock);
  t.progress.clear();
  t.failures.clear();
  t.cancelled.clear();
  t.locks.clear();
}

asio::awaitable<Result<>> download_speech_model(events::EventSink& sink, std::string model_id) {
  auto found = CO_TRY(speech_model_by_id(model_id));
  const SpeechModel model = std::move(found);
  if (is_system_model(model)) co_return std::unexpected(system_model_refusal(model));

  auto lock = model_download_lock(model.id);
  auto held = co_await lock->lock();
  // Checked with the lock held: a second request waits out the first and then finds its file here
  // instead of fetching it again.
  if (co_await is_model_installed(model)) {
    report_download_progress(sink, model.id, model.size_bytes, model.size_bytes, std::nullopt,
                             false);
    held.unlock();
    co_return co_await select_if_none_chosen(model);
  }
  // Never fetched unverified.
  if (model.sha256.empty()) co_return std::unexpected(std::string(kNoChecksum));
  auto path_or = co_await model_path(model);
  auto path = CO_TRY(std::move(path_or));
  const fs::path part = part_path(path);

  // A cancel left from an earlier attempt would stop this one when first polled, so it is dropped.
  // Doing so under the lock means a request still waiting its turn cannot wipe out a cancel meant
  // for the running download.
  set_download_cancelled(model.id, false);
  report_download_progress(sink, model.id, 0, model.size_bytes, std::nullopt, false);
  // The id is copied into the callbacks, but the sink is held by reference and must outlive the
  // download.
  download::DownloadProgress progress = [&sink, id = model.id](uint64_t received, uint64_t total) {
    report_download_progress(sink, id, received, total, std::nullopt, false);
  };
  download::DownloadCancel cancel = [id = model.id] { return is_download_cancelled(id); };
  auto fetched = co_await download::download_verified_file(hub_address(model), part, model.sha256,
                                                           model.size_bytes, std::move(progress),
                                                           std::move(cancel));
  if (!fetched) {
    std::error_code ec;
    fs::remove(part, ec);
    set_download_cancelled(model.id, false);
    // A cancel lists no failure and returns success, but skips select_if_none_chosen because no
    // model file was put in place.
    if (fetched.error().cancelled) {
      report_download_progress(sink, model.id, 0, model.size_bytes, std::nullopt, true);
      co_return Result<>{};
    }
    std::string message = failure_text(fetched.error());
    report_download_progress(sink, model.id, 0, model.size_bytes, message, false);
    co_return std::unexpected(std::move(message));
  }
  std::error_code ec;
  // Until this step the bytes sit under the part name, so a half-fetched file is not taken for an
  // installed model.
  fs::rename(part, path, ec);
  if (ec) {
    // Nothing of the download stays: not its bytes, nor a bar that never
    // ends, nor a cancel asked meanwhile.
    fs::remove(part, ec);
    set_download_cancelled(model.id, false);
    std::string message = "could not move the downloaded model into place";
    report_download_progress(sink, model.id, 0, model.size_bytes, message, false);
    co_return std::unexpected(std::move(message));
  }
  report_download_progress(sink, model.id, model.size_bytes, model.size_bytes, std::nullopt, false);
  held.unlock();
  co_return co_await select_if_none_chosen(model);
}

asio::awaitable<void> run_speech_model_download(events::EventSink& sink, SpeechModel model) {
  auto done = co_await download_speech_model(sink, model.id);
  if (!done) record_download_failure(model, done.error());
}

}  // namespace nolm::transcription
