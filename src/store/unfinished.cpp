/*
 * Keeps each note as a file whose name carries its kind, so listing needs no index beside the
 * folder. The path that note_unfinished returns, or that unfinished_notes puts in a note, is what
 * clear_unfinished takes. A failed write goes back to the caller, while failures in removing and
 * listing do not.
 */
#include "store/unfinished.h"

#include <algorithm>
#include <system_error>

#include "base/log.h"
#include "base/uuid.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::store {

namespace {

constexpr std::string_view kFolder = "unfinished";

// The hyphen keeps a kind from matching a longer word: "bot-" does not match "bots-…".
std::string note_prefix(const std::string& kind) { return kind + "-"; }

}  // namespace

asio::awaitable<FaultResult<fs::path>> note_unfinished(std::string kind, std::string text) {
  auto dir_or = co_await data_subdir(kFolder);
  auto dir = CO_TRY(std::move(dir_or));
  // A v7 UUID begins with its time, so name order within a kind roughly follows the order of
  // writing.
  const fs::path file = dir / (note_prefix(kind) + to_string(new_uuid_v7()) + ".json");
  CO_TRY_DISCARD(co_await write_atomic(file, std::move(text), Durability::Synced));
  co_return file;
}

asio::awaitable<void> clear_unfinished(fs::path note) {
  auto job = [&note] {
    std::error_code ec;
    // A note that is already gone sets no error, so clearing it twice logs nothing.
    fs::remove(note, ec);
    return ec;
  };
  auto removed = co_await runtime::spawn_blocking(job);
  if (!removed) {
    log_line("[unfinished err] " + log_safe(removed.error()));
  } else if (*removed) {
    log_line("[unfinished err] could not remove " + log_safe(note.string()) + ": " +
             removed->message());
  }
}

asio::awaitable<std::vector<UnfinishedNote>> unfinished_notes(std::string kind) {
  std::vector<UnfinishedNote> notes;
  auto dir = co_await resolve_data_dir();
  if (!dir) {
    log_line("[unfinished err] " + log_safe(dir.error()));
    co_return notes;
  }
  const fs::path folder = *dir / kFolder;
  const std::string prefix = note_prefix(kind);
  auto job = [&] {
    std::vector<UnfinishedNote> found;
    std::error_code ec;
    // A missing folder sets ec and gives an empty list. An error while advancing ends the loop
    // with the notes found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(prefix) || !name.ends_with(".json")) continue;
      auto text = read_text_blocking(it->path());
      // Only a failed read is logged; one that succeeds without a text is passed over silently.
      if (!text || !*text) {
        if (!text) log_line("[unfinished err] " + log_safe(text.error().message));
        continue;
      }
      found.push_back({it->path(), std::move(**text)});
    }
    // Directory iteration has no specified order.
    std::ranges::sort(found, {}, &UnfinishedNote::file);
    return found;
  };
  auto read = co_await runtime::spawn_blocking(job);
  if (!read) {
    log_line("[unfinished err] " + log_safe(read.error()));
    co_return notes;
  }
  co_return std::move(*read);
}

}  // namespace nolm::store
