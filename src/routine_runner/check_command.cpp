// A routine's check command: its output is hashed while it is read and only
// its tail is kept, so a check that prints without end runs in bounded
// memory; at the limit its group and the tree below the shell are killed
// while the shell is still unreaped, so no reused id is hit.

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <mutex>

#include "base/unicode.h"
#include "harness/tool_command.h"
#include "platform/child_path.h"
#include "routine_runner/routine_runner.h"
#include "routines/ascii_text.h"
#include "runtime/blocking.h"
#include "runtime/child_process.h"
#include "runtime/runtime.h"
#include "shared/processes.h"

namespace nolm::routine_runner {

namespace {

constexpr size_t kTailChars = 4000;
constexpr size_t kErrorChars = 200;
constexpr size_t kLineBytes = 16 * 1024;

// The end of a chunk that may hold the start of a character whose other
// bytes come with the next chunk.
size_t complete_prefix(std::string_view bytes) {
  const size_t n = bytes.size();
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    const unsigned char c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    const size_t need = c < 0x80             ? 1
                        : (c & 0xE0) == 0xC0 ? 2
                        : (c & 0xF0) == 0xE0 ? 3
                        : (c & 0xF8) == 0xF0 ? 4
                                             : 1;
    return need > back ? n - back : n;
  }
  return n;
}

std::string_view trim_end(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return text.substr(0, 0);
  return text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// Standard output decoded as UTF-8 chunk by chunk: hashed whole, its last
// characters before trailing white space kept, and that white space kept
// up to the same count.
class OutputTail {
 public:
  OutputTail() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~OutputTail() { EVP_MD_CTX_free(ctx_); }
  OutputTail(const OutputTail&) = delete;
  OutputTail& operator=(const OutputTail&) = delete;

  void add(std::string_view bytes) {
    pending_.append(bytes);
    const size_t keep = complete_prefix(pending_);
    take(std::string_view(pending_).substr(0, keep));
    pending_.erase(0, keep);
  }
  void finish() {
    take(pending_);
    pending_.clear();
  }
  std::string hash() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    return routines::lower_hex(digest, length);
  }
  // The last 4000 characters of the trimmed output.
  std::string body() const {
    if (cut_) return core_;
    return std::string(trim_white_space(core_));
  }

 private:
  void take(std::string_view bytes) {
    if (bytes.empty()) return;
    std::string text = utf8_lossy(bytes);
    EVP_DigestUpdate(ctx_, text.data(), text.size());
    std::string joined = core_ + white_ + text;
    std::string_view core = trim_end(joined);
    std::string kept = routines::last_chars(core, kTailChars);
    // White space before the kept tail stays only when text was cut off
    // before it; a cut of nothing but leading white space is the trim's.
    const std::string_view dropped = core.substr(0, core.size() - kept.size());
    if (!trim_white_space(dropped).empty()) cut_ = true;
    white_ = routines::last_chars(std::string_view(joined).substr(core.size()), kTailChars);
    core_ = std::move(kept);
  }

  EVP_MD_CTX* ctx_;
  std::string pending_;
  std::string core_;
  std::string white_;
  bool cut_ = false;
};

// The last line of the trimmed standard error, kept as it comes.
class LastLine {
 public:
  void add(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        if (!trim_white_space(current_).empty()) {
          line_ = current_;
          line_is_first_ = !seen_newline_;
        }
        current_.clear();
        seen_newline_ = true;
        continue;
      }
      current_ += c;
      if (current_.size() > 2 * kLineBytes) current_.erase(0, current_.size() - kLineBytes);
    }
  }
  std::optional<std::string> line() const {
    std::string_view pick = current_;
    bool first = !seen_newline_;
    if (trim_white_space(current_).empty()) {
      if (line_.empty()) return std::nullopt;
      pick = line_;
      first = line_is_first_;
    }
    std::string text = utf8_lossy(pick);
    std::string_view view = first ? trim_white_space(text) : trim_end(text);
    return routines::last_chars(view, kErrorChars);
  }

 private:
  std::string current_;
  std::string line_;
  bool line_is_first_ = false;
  bool seen_newline_ = false;
};

struct Watch {
  std::mutex lock;
  runtime::ChildProcess child;
  bool reading = true;     // guarded by lock: the shell is not reaped yet
  bool timed_out = false;  // guarded by lock
  explicit Watch(runtime::ChildProcess c) : child(std::move(c)) {}
};

asio::awaitable<void> kill_at_limit(std::shared_ptr<Watch> watch, std::chrono::milliseconds limit) {
  co_await runtime::sleep_for(limit);
  {
    std::lock_guard guard(watch->lock);
    if (!watch->reading && watch->child.try_wait().value_or(std::nullopt)) co_return;
    watch->timed_out = true;
  }
  // The tree first, while the shell still holds its children: the walk
  // signals an id only while it names the process it found.
  const auto pid = static_cast<uint32_t>(watch->child.pid());
  auto kill_tree = [pid] { shared::kill_process_tree(pid); };
  (void)co_await runtime::spawn_blocking(std::move(kill_tree));
  std::lock_guard guard(watch->lock);
  // The group's id is the shell's, safe only until the shell is reaped.
  if (watch->reading) (void)watch->child.kill_group();
  (void)watch->child.kill();
}

asio::awaitable<Result<>> drain(runtime::PipeReader& pipe,
                                std::function<void(std::string_view)> f) {
  while (true) {
    auto chunk_or = co_await pipe.read_some();
    auto chunk = CO_TRY(std::move(chunk_or));
    if (chunk.empty()) co_return Result<>{};
    f(chunk);
  }
}

CheckOutcome failed(std::string message) {
  return CheckOutcome{.ok = false, .hash = {}, .tail = {}, .message = std::move(message)};
}

}  // namespace

asio::awaitable<CheckOutcome> run_check(std::string command, std::string folder,
                                        std::chrono::milliseconds limit) {
  runtime::Command cmd;
  cmd.argv = {"sh", "-c", command};
  cmd.env = runtime::Environment::current();
  const std::string path = platform::augmented_path(harness::resolved_tool_dirs());
  cmd.env.set("PATH", path);
  cmd.search_path = path;
  cmd.cwd = std::move(folder);
  cmd.std_in = runtime::Stdio::null();
  cmd.std_out = runtime::Stdio::piped();
  cmd.std_err = runtime::Stdio::piped();
  cmd.group = runtime::ProcessGroup::new_group;
  auto executor = co_await asio::this_coro::executor;
  auto spawned = runtime::ChildProcess::spawn(executor, cmd);
  if (!spawned) {
    co_return failed("could not run: " + spawned.error().reason());
  }
  auto watch = std::make_shared<Watch>(std::move(*spawned));
  auto out = watch->child.take_stdout();
  auto err = watch->child.take_stderr();
  asio::co_spawn(executor, kill_at_limit(watch, limit), asio::detached);

  OutputTail tail;
  LastLine last_line;
  using namespace asio::experimental::awaitable_operators;
  auto read_out = drain(*out, [&](std::string_view b) { tail.add(b); });
  auto read_err = drain(*err, [&](std::string_view b) { last_line.add(b); });
  auto [out_read, err_read] = co_await (std::move(read_out) && std::move(read_err));
  {
    std::lock_guard guard(watch->lock);
    watch->reading = false;
  }
  auto status = co_await watch->child.wait();
  bool timed_out = false;
  {
    std::lock_guard guard(watch->lock);
    timed_out = watch->timed_out;
  }
  if (timed_out) {
    co_return failed(
        "timed out after " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s");
  }
  if (!out_read) co_return failed("could not run: " + out_read.error());
  if (!err_read) co_return failed("could not run: " + err_read.error());
  if (!status) co_return failed("could not run: " + status.error());
  if (status->success()) {
    tail.finish();
    std::string hash = tail.hash();
    co_return CheckOutcome{.ok = true, .hash = std::move(hash), .tail = tail.body(), .message = {}};
  }
  const int code = status->code ? *status->code : 128 + status->signal.value_or(0);
  std::string message = "exit " + std::to_string(code);
  if (auto line = last_line.line()) message += ": " + *line;
  co_return failed(std::move(message));
}

}  // namespace nolm::routine_runner
