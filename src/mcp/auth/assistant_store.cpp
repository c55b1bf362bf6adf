/*
 * Keeps the book of clients and grants on disk and answers questions about its grants. A change
 * loads the whole book, edits it in memory and saves it whole, with the file work handed to
 * runtime::spawn_blocking so that the coroutine's thread does not wait on the disk. Revoking does
 * this under the store lock and then drops the matching access tokens from the in-memory tables;
 * listing reads the file without the lock.
 */
#include "mcp/auth/assistant_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/os_error.h"
#include "base/time.h"
#include "events/event_sink.h"
#include "runtime/blocking.h"
#include "store/json_file.h"

namespace nolm::mcp::auth {
namespace {

// The file's bytes; none when it does not exist.
Result<std::optional<std::string>> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a normal state, not a failure: it is what a first use finds, and the
    // loader turns it into an empty book.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected("could not read " + path.string() + ": " + os_error_text(errno));
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any byte arrived; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may set errno itself and so hide the real cause.
      int error = errno;
      ::close(fd);
      return std::unexpected("could not read " + path.string() + ": " + os_error_text(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// The same parse as in load_assistant_store, so that what the loader passes over as unparsable is
// what keep_unreadable recognises.
bool parses_as_book(std::string_view bytes) { return json::from_str<Book>(bytes).has_value(); }

// A file that does not parse still holds the user's assistants: it is kept
// beside the store, under a name not taken yet, before the store replaces it.
Result<> keep_unreadable(const fs::path& path) {
  auto held = read_whole(path);
  // Nothing is worth a copy when the file is missing, blank or a valid book.
  if (!held || !*held || store::is_blank(**held) || parses_as_book(**held)) return {};
  fs::path copy = path;
  copy += ".unreadable";
  // Earlier copies are not overwritten: "mcp.json.unreadable" comes first, then
  // "mcp.json.unreadable.1", "mcp.json.unreadable.2" and so on until a name is free.
  for (int n = 1; fs::exists(copy); ++n) {
    copy = path;
    copy += ".unreadable." + std::to_string(n);
  }
  auto written = store::write_atomic_blocking(copy, **held, store::Durability::Synced);
  if (!written) return std::unexpected(written.error());
  log_line("[mcp] " + log_safe(path.string()) + " did not parse; kept it as " +
           log_safe(copy.string()) + " before replacing it");
  return {};
}

std::vector<protocol::AssistantSummary> summaries_of(const Book& book, Utc now) {
  std::vector<protocol::AssistantSummary> out;
  for (const Grant& grant : book.grants) {
    // Expired grants are left out of the answer but stay in the book. The caller passes one `now`,
    // so the whole list is judged at the same instant.
    if (!grant_is_live(grant.expires, now)) continue;
    out.push_back(protocol::AssistantSummary{grant.id, grant.name,
                                             grant.access == Access::Read ? "read" : "full",
                                             grant.created, grant.last_used});
  }
  return out;
}

}  // namespace

std::string store_time(Utc time) {
  return format_rfc3339_offset(std::chrono::time_point_cast<std::chrono::nanoseconds>(time));
}

// Text that does not parse counts as expired, and so does a time equal to `now`.
bool grant_is_live(std::string_view expires, Utc now) {
  auto at = parse_rfc3339(expires);
  return at && *at > now;
}

asio::awaitable<Result<Book>> load_assistant_store(Auth& auth) {
  auto path_or = co_await auth.store_path();
  auto path = CO_TRY(std::move(path_or));
  auto job = [p = path] { return read_whole(p); };
  auto read = co_await runtime::spawn_blocking(std::move(job));
  // Two results are nested here: the outer one tells whether the job ran, the inner one whether
  // the file could be read. The inner error already names the path, so it is passed on as it is.
  // Inside both sits the optional that is empty for a missing file.
  if (!read) co_return std::unexpected("could not read " + path.string() + ": " + read.error());
  if (!*read) co_return std::unexpected(read->error());
  if (!**read) co_return Book{};
  auto book = json::from_str<Book>(***read);
  if (!book) co_return Book{};
  co_return std::move(*book);
}

asio::awaitable<Result<>> save_assistant_store(Auth& auth, const Book& book) {
  auto path_or = co_await auth.store_path();
  auto path = CO_TRY(std::move(path_or));
  // The text is made before the job starts, so the worker never touches `book`. The path is
  // copied, not moved, because the error message below still needs it.
  auto job = [p = path, text = json::to_pretty_string(book)]() -> Result<> {
    // Must come before the write: if the copy cannot be made, the save stops here and the
    // unparsable file stays in place.
    if (auto kept = keep_unreadable(p); !kept) return kept;
    auto written = store::write_atomic_blocking(p, text, store::Durability::Synced);
    if (!written) return std::unexpected(written.error());
    return {};
  };
  auto saved = co_await runtime::spawn_blocking(std::move(job));
  if (!saved) co_return std::unexpected("could not write " + path.string() + ": " + saved.error());
  co_return std::move(*saved);
}

asio::awaitable<Result<std::vector<protocol::AssistantSummary>>> list_assistants(Auth& auth) {
  auto book_or = co_await load_assistant_store(auth);
  auto book = CO_TRY(std::move(book_or));
  co_return summaries_of(book, auth.utc_now());
}

asio::awaitable<Result<std::vector<protocol::AssistantSummary>>> revoke_assistant(
    Auth& auth, std::string id, events::EventSink& sink) {
  {
    // Held from load to save, so that no other holder's change falls between them and is lost. The
    // block ends before the event and the list, which run without the lock.
    auto guard = co_await auth.store_lock().lock();
    auto book_or = co_await load_assistant_store(auth);
    auto book = CO_TRY(std::move(book_or));
    auto before = book.grants.size();
    std::erase_if(book.grants, [&id](const Grant& grant) { return grant.id == id; });
    if (book.grants.size() == before) co_return std::unexpected("no assistant " + id);
    CO_TRY_VOID(co_await save_assistant_store(auth, book));
    // Comes after the save: if that fails, the grant and its tokens both stay in force. Taking the
    // tables' lock inside the store lock follows the order set in auth.h.
    auth.with_tables([&id](AuthTables& tables) {
      std::erase_if(tables.access,
                    [&id](const auto& entry) { return entry.second.grant_id == id; });
    });
  }
  sink.emit("mcp_assistants_changed", nullptr);
  co_return co_await list_assistants(auth);
}

}  // namespace nolm::mcp::auth
