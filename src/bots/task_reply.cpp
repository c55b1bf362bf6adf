/*
 * Finds in a session's log the text that answered a task's message, and renders previews of
 * sessions. bot_task_reply resolves the path and moves the file work to a blocking thread. There
 * search_log scans backwards in blocks for the task id, checks the line around each hit, and has
 * reply_after read forward from a matching message; if no text follows, it goes on to older ones.
 * bot_previews does not use that search but reads recent turns from the store.
 */
#include "bots/task_reply.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bots/reply_lines.h"
#include "runtime/blocking.h"
#include "store/session_index.h"
#include "store/session_log_reader.h"
#include "store/transcript_text.h"

namespace nolm::bots {

namespace {

constexpr uint32_t kPreviewTurns = 20;

// A log file read by offset; closed with the reader.
class LogFile {
 public:
  // Takes ownership of an open descriptor; copying is deleted so that it is closed once.
  explicit LogFile(int fd) : fd_(fd) {}
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() { ::close(fd_); }

  uint64_t size() const {
    // This moves the descriptor's offset, which does no harm because reads use pread with explicit
    // positions. A failed seek makes the file look empty.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    return end < 0 ? 0 : static_cast<uint64_t>(end);
  }
  // May return fewer bytes than asked: an interrupted call is repeated, but end of file or an
  // error ends the read with what has arrived.
  std::string read(uint64_t at, uint64_t length) const {
    std::string out(length, '\0');
    size_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(fd_, out.data() + got, length - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }
  // The start of the line holding byte `at`.
  uint64_t line_start(uint64_t at, uint64_t block) const {
    while (at > 0) {
      // Steps back block by block: from 100 with a block of 64 it reads 36 to 100, then 0 to 36.
      const uint64_t from = at > block ? at - block : 0;
      const std::string chunk = read(from, at - from);
      const size_t nl = chunk.rfind('\n');
      if (nl != std::string::npos) return from + nl + 1;
      at = from;
    }
    return 0;
  }
  // One past the end of the line holding byte `at` (its "\n" excluded).
  uint64_t line_end(uint64_t at, uint64_t size, uint64_t block) const {
    while (at < size) {
      const std::string chunk = read(at, std::min(block, size - at));
      const size_t nl = chunk.find('\n');
      if (nl != std::string::npos) return at + nl;
      // If the file has shrunk since its size was taken, reads come back empty and the loop would
      // not end without this.
      if (chunk.empty()) break;
      at += chunk.size();
    }
    return size;
  }

 private:
  int fd_;
};

// The id can turn up anywhere in a line, such as in quoted text, so a hit counts only when the
// decoded message names the task as its sender.
bool is_task_message(std::string_view line, std::string_view task_id) {
  auto payload = parse_chat_line(line);
  if (!payload) return false;
  const auto* message = std::get_if<ReplyUserMessage>(&*payload);
  return message && message->from && message->from->session_id == task_id &&
         !message->from->bot_id && !is_stall_nudge(message->text);
}

// The reply that follows the line ending at `from`, read forward.
std::vector<std::string> reply_after(const LogFile& file, uint64_t from, uint64_t size,
                                     uint64_t block) {
  std::vector<std::string> texts;
  std::string pending;
  for (uint64_t at = from; at < size;) {
    std::string chunk = file.read(at, std::min(block, size - at));
    if (chunk.empty()) break;
    at += chunk.size();
    // Carries an unfinished line over to the next block.
    pending += chunk;
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line(pending.data() + start, nl - start);
      if (!collect_turn_text(parse_chat_line(line), texts)) return texts;
    }
    // Done after the inner loop, since `line` points into `pending`.
    pending.erase(0, start);
  }
  // A last line without its line break is read as it stands.
  if (!pending.empty()) collect_turn_text(parse_chat_line(pending), texts);
  return texts;
}

std::optional<std::string> search_log(const LogFile& file, std::string_view task_id,
                                      const ReplySearch& search) {
  if (task_id.empty()) return std::nullopt;
  const uint64_t size = file.size();
  // Bounds where ids are looked for; completing a line may still read from before it.
  const uint64_t floor = size > search.window ? size - search.window : 0;
  int tried = 0;
  // Hits that reach `limit` lie in lines already checked.
  uint64_t limit = size;
  for (uint64_t end = size; end > floor;) {
    const uint64_t from = end - std::min(search.block, end - floor);
    // Overlapping the next block by the id's length finds an id across two.
    const uint64_t upto = std::min(limit, end + task_id.size() - 1);
    // With an id of 8 bytes and `end` at 1000 the read goes up to 1007, so an id starting at 999
    // is seen whole. `limit` may already lie before `from`, hence the guard against wrapping.
    const std::string chunk = file.read(from, upto > from ? upto - from : 0);
    for (size_t hit = chunk.rfind(task_id); hit != std::string::npos;
         hit = hit == 0 ? std::string::npos : chunk.rfind(task_id, hit - 1)) {
      // Skips further hits in a line that was already checked, so each line is parsed once.
      if (from + hit + task_id.size() > limit) continue;
      const size_t before = hit == 0 ? std::string::npos : chunk.rfind('\n', hit - 1);
      // When the chunk holds no line break before the hit, the line began in an earlier block.
      const uint64_t start =
          before != std::string::npos ? from + before + 1 : file.line_start(from, search.block);
      const size_t after = chunk.find('\n', hit);
      const uint64_t stop =
          after != std::string::npos ? from + after : file.line_end(from + hit, size, search.block);
      limit = start;
      if (!is_task_message(file.read(start, stop - start), task_id)) continue;
      // The 1 skips the line break; after an unterminated last line the position is past `size`
      // and nothing is read.
      auto texts = reply_after(file, stop + 1, size, search.block);
      if (!texts.empty()) {
        std::string joined;
        for (const auto& text : texts) joined += (joined.empty() ? "" : "\n\n") + text;
        return joined;
      }
      // Counts only genuine task messages that had no reply text, not every hit of the id.
      if (++tried >= search.tries) return std::nullopt;
    }
    end = from;
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<std::string>> task_reply_in_log(const std::string& log,
                                                     std::string_view task_id,
                                                     const ReplySearch& search) {
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected("could not open session file: " + std::string(std::strerror(errno)));
  // From here on the descriptor is closed on every way out.
  LogFile file(fd);
  return search_log(file, task_id, search);
}

asio::awaitable<Result<std::optional<std::string>>> bot_task_reply(std::string session_id,
                                                                   std::string task_id) {
  // An empty id would be found at every byte of the window.
  if (task_id.empty()) co_return std::optional<std::string>();
  auto path = co_await store::session_log_path(session_id);
  if (!path) co_return std::unexpected("could not open session file: " + path.error());
  std::string log = path->string();
  // Captures by reference, so this coroutine's frame must outlive the job.
  auto job = [&] { return task_reply_in_log(log, task_id); };
  auto found_or = co_await runtime::spawn_blocking(job);
  auto found = CO_TRY(std::move(found_or));
  co_return std::move(found);
}

asio::awaitable<Result<std::map<std::string, BotPreview>>> bot_previews(
    std::vector<std::string> session_ids) {
  std::map<std::string, BotPreview> out;
  for (auto& id : session_ids) {
    auto page_or = co_await store::read_recent_turns(id, std::nullopt, kPreviewTurns);
    // One session that cannot be read fails the whole call, and previews already rendered are
    // dropped.
    auto page = CO_TRY(std::move(page_or));
    store::TranscriptPreview preview = store::render_transcript_text(page.events);
    // `id` is moved from here, so it must not be used afterwards in this round.
    out.insert_or_assign(
        std::move(id),
        BotPreview{.text = std::move(preview.text), .replies = preview.replies, .plain = true});
  }
  co_return out;
}

}  // namespace nolm::bots
