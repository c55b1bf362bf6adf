/*
 * Starts child programs on Linux, ties their standard streams to pipes used from coroutines, and
 * gathers their exit status. ChildProcess::spawn prepares pipes, file actions and signal settings,
 * then starts the child by posix_spawn, by a fork that arms a parent-death signal, or through a
 * keeper program that reports the real program's pid. The resulting Impl owns the pid, a pidfd
 * that turns readable at the end, and the parent's pipe ends, which the take methods hand out
 * once. reap() caches the status under a lock that kill() shares, so no signal from kill() goes to
 * a reaped pid. capture_output and run_capture put these steps together.
 */
#include "runtime/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
// glibc 2.36's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <ostream>

#include "runtime/on_strand.h"
#include "runtime/os_error.h"
#include "runtime/own_children.h"

extern char** environ;

namespace nolm::runtime {

namespace {

RunFailure not_started(std::string_view program, std::string cause) {
  // Members are initialised in order, so `text` is built from `cause` before `cause` is moved into
  // the last member.
  return {.kind = RunFailure::Kind::not_started,
          .text = with_cause("could not start " + std::string(program), cause),
          .cause = std::move(cause)};
}

using Descriptor = asio::posix::stream_descriptor;
// Serves both as the default size of one read and as the least consumed length before read_line()
// trims its buffer.
constexpr std::size_t kReadChunk = 64 * 1024;

// Owns one descriptor, with -1 for none. A move leaves -1 behind, so the number is closed by one
// owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // Holds for self-assignment too: release() empties this object first, so reset() finds nothing
    // to close and puts the same number back.
    reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes what is held before taking the new number, so `fd` must not be the one already held.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Pairs init with destroy, so that the many early returns in spawn() release the list.
struct FileActions {
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
  posix_spawn_file_actions_t value;
};

struct SpawnAttributes {
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
  posix_spawnattr_t value;
};

// System errors go through os_error_text() so that they read the same as failures reported from a
// plain errno; other categories, such as asio's own, bring their own message.
std::string error_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category()) return os_error_text(error.value());
  return error.message();
}

// A write to a pipe whose reader has gone must fail with EPIPE rather than
// end the whole process. Children get the default action back at spawn.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // Changes the disposition only from the default: a handler installed elsewhere in the process
    // stays in place.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

// Looks a bare program name up like execvp, but in the given PATH and
// without the implicit current folder for empty entries.
std::expected<std::string, int> find_program(const std::string& name, std::string_view search) {
  // Reported when nothing runs. It turns to EACCES once a regular file of that name lacks execute
  // permission, but the search goes on, as a later folder may still hold a usable one.
  int error = ENOENT;
  std::size_t start = 0;
  // `<=` lets an empty piece at the end be seen as well; after the last piece `start` is size + 1
  // and the loop ends. "/a::/b" tries /a, skips the empty piece and tries /b; an empty search
  // gives ENOENT.
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string_view::npos) end = search.size();
    std::string_view folder = search.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;
    std::string candidate(folder);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat info {};
    // Folders must be ruled out here, because a searchable folder also passes the X_OK test below.
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    error = EACCES;
  }
  return std::unexpected(error);
}

// Sets either the code or the signal, not both: a child that calls exit(3) gives code 3, one ended
// by SIGKILL gives signal 9. Any other state leaves both empty.
ExitStatus decode_wait_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
    status.core_dumped = WCOREDUMP(raw);
  }
  return status;
}

// The pointers borrow from `texts`, which must stay alive and unchanged until the child has
// started. The closing null is the end mark that exec expects.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

// A start that posix_spawn cannot make: the child arms its parent-death
// signal before exec. Between fork and exec the child only makes system
// calls (the parent has threads that may hold any lock), and a step that
// fails sends its errno back through `report`.
struct ForkPlan {
  // The pointers here are borrowed from the caller and must hold until the child has called execve
  // or failed.
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // What goes to 0, 1 and 2: a descriptor, kKeep, or kNull for /dev/null.
  int stdio[3] = {-1, -1, -1};
  std::vector<std::pair<int, int>> extra;  // (lifted copy, number in the child)
  // Highest number the child keeps; everything above it, apart from the report, is closed before
  // exec.
  int highest = 2;
  const char* cwd = nullptr;
  ProcessGroup group = ProcessGroup::inherit;
  // Filled in just before the fork, for the child to compare with getppid().
  pid_t parent = -1;
  // Both marks are negative, so neither can be mistaken for a real descriptor.
  static constexpr int kKeep = -1;
  static constexpr int kNull = -2;
};

// Runs in the child and does not return. Either execve succeeds and closes the close-on-exec
// `report` without a word, or fail() writes the errno there and exits.
[[noreturn]] void start_forked_child(const ForkPlan& plan, int report) {
  auto fail = [report](int error) {
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  // The parent's handlers are not this program's: default actions, as
  // posix_spawn gives, before any signal is let through.
  for (int sig = 1; sig < NSIG; ++sig) {
    // Numbers that refuse the query, such as the ones glibc keeps for itself, are passed over.
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    // Ignored signals stay ignored across exec, as they would for any started program. SIGPIPE is
    // the exception, since ignore_sigpipe() may have set it for the parent's sake.
    if (current.sa_handler == SIG_DFL || (current.sa_handler == SIG_IGN && sig != SIGPIPE))
      continue;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &fallback, nullptr);
  }
  // Either choice makes the child's pid its group id as well, which the killpg(pid) calls in the
  // parent rely on.
  if (plan.group == ProcessGroup::new_session && ::setsid() < 0) fail(errno);
  if (plan.group == ProcessGroup::new_group && ::setpgid(0, 0) != 0) fail(errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(errno);
  // The parent may have ended before the signal was armed.
  if (::getppid() != plan.parent) ::_exit(127);
  // Puts the three streams in place, following the plan's number or mark for each.
  for (int i = 0; i < 3; ++i) {
    int from = plan.stdio[i];
    if (from == ForkPlan::kKeep) continue;
    if (from == ForkPlan::kNull) {
      from = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
      if (from < 0) fail(errno);
    }
    // dup2 of a number onto itself changes nothing and would leave close-on-exec set, so the
    // stream would vanish at exec; the flag is cleared instead.
    if (from == i) {
      if (::fcntl(i, F_SETFD, 0) != 0) fail(errno);
    } else if (::dup2(from, i) < 0) {
      fail(errno);
    }
    if (plan.stdio[i] == ForkPlan::kNull) ::close(from);
  }
  // The copies lie above every target number, so no dup2 here overwrites one still to be placed.
  // dup2 also leaves the new number without close-on-exec, so it survives exec.
  for (const auto& [copy, to] : plan.extra) {
    if (::dup2(copy, to) < 0) fail(errno);
  }
  // Everything above the handed-over numbers goes, but the report.
  if (report > plan.highest + 1) ::close_range(plan.highest + 1, report - 1, 0);
  ::close_range(report + 1, ~0U, 0);
  // Comes before execve, so a relative program path is resolved from the new folder.
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail(errno);
  // The mask inherited from the parent blocks everything, set so around the fork. Without this
  // reset the program would start with its signals blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  // Reached only when execve failed, as success does not return.
  fail(errno);
  ::_exit(127);
}

// 0 and the child's pid, or the errno of the failed start (the child reaped).
int fork_with_parent_death(ForkPlan plan, pid_t& pid) {
  // This pipe carries the child's errno. Its write end is close-on-exec, so a successful exec
  // shows up in the parent as the end of the stream.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  UniqueFd read_end(fds[0]);
  UniqueFd low_write_end(fds[1]);
  // Above every number the child keeps, so the closing pass spares it.
  UniqueFd write_end(::fcntl(low_write_end.get(), F_DUPFD_CLOEXEC, plan.highest + 1));
  if (write_end.get() < 0) return errno;
  low_write_end.reset();
  // Must be read before the fork: in the child, getppid() could already name another process if
  // this one had ended.
  plan.parent = ::getpid();
  // With every signal blocked across the fork, none of the parent's handlers can run in the child
  // before it has restored the default actions.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid = ::fork();
  if (pid == 0) start_forked_child(plan, write_end.get());
  // Saved at once, before the next call can change errno.
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return fork_error;
  // The parent's copy has to go first, or the read below would never see the end of the stream
  // after a successful exec.
  write_end.reset();
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(read_end.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  // A full int means the start failed, for example 2 for ENOENT. A child that found its parent
  // gone also exits without writing, but then nobody is here to read.
  if (got != static_cast<ssize_t>(sizeof error)) return 0;  // exec closed the report
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Zero is the sign of success, so a report holding 0 is turned into ECHILD. On any failure the
  // child is already reaped and `pid` must not be used.
  return error != 0 ? error : ECHILD;
}

// The keeper's report of the program's start: its pid, or the errno of the
// failed start, or none when the keeper ended before it told.
struct KeeperReport {
  int error = 0;
  pid_t pid = -1;
};
// Blocks until eight bytes have come: two 32-bit numbers, the errno and then the pid. {0, 4321} is
// a program running as 4321, {2, 0} a start that failed with ENOENT. An end or error before the
// eighth byte gives none.
std::optional<KeeperReport> read_keeper_report(int fd) {
  std::int32_t words[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof words) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(words) + got, sizeof words - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return KeeperReport{words[0], static_cast<pid_t>(words[1])};
}

}  // namespace

// ---- Environment

Environment::Environment(const std::map<std::string, std::string>& variables) {
  // Map keys are unique, so the entries can be added without the search that set() makes.
  for (const auto& [name, value] : variables) entries_.push_back(name + "=" + value);
}

Environment::Environment(std::initializer_list<std::pair<std::string, std::string>> variables) {
  // Through set(), so a name given twice keeps its first position and its last value: {"A","1"},
  // {"A","2"} leaves A=2.
  for (const auto& [name, value] : variables) set(name, value);
}

// Copies the entries exactly as they stand, including repeated names or an entry without "=".
// `environ` itself may be null, for instance after clearenv(), and that gives an empty
// environment.
Environment Environment::current() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return Environment(std::move(entries));
}

namespace {
// The size test comes first and keeps the index in range. The "=" test stops "PATH" from matching
// "PATHEXT=x", where the character at 4 is "E".
bool names_variable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}
}  // namespace

// The first match wins. A variable set to nothing gives an empty string, which differs from none.
std::optional<std::string> Environment::get(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (names_variable(entry, name)) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

void Environment::set(std::string_view name, std::string_view value) {
  // Built before the search, so `value` may point into the very entry that is replaced below.
  std::string entry(name);
  entry += '=';
  entry += value;
  for (auto& existing : entries_) {
    if (names_variable(existing, name)) {
      // Replaces the first match in place, which keeps the order of the entries and is the one
      // get() finds.
      existing = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

void Environment::remove(std::string_view name) {
  // Takes out every entry of that name, so a repeated one does not come to light afterwards.
  std::erase_if(entries_, [&](const std::string& entry) { return names_variable(entry, name); });
}

// ---- ExitStatus

std::string to_string(const ExitStatus& status) {
  // Code 3 gives "exit status: 3"; signal 11 with a core file gives "signal: 11 (SIGSEGV) (core
  // dumped)".
  if (status.code) return "exit status: " + std::to_string(*status.code);
  if (!status.signal) return "unknown status";
  std::string out = "signal: " + std::to_string(*status.signal);
  // Null for a number without a short name, such as a real-time signal; the number then stands
  // alone.
  if (const char* name = sigabbrev_np(*status.signal)) {
    out += " (SIG";
    out += name;
    out += ")";
  }
  if (status.core_dumped) out += " (core dumped)";
  return out;
}

// ---- PipeReader

struct PipeReader::Impl {
  // Holds the stream and what was read ahead of the caller. The unread bytes run from `head` to
  // the end of `buffer`, and head + scanned never passes that end. Callers consume by moving
  // `head` on, and fill() adds at the back.
  Impl(Descriptor descriptor, std::string program)
      : descriptor(std::move(descriptor)), program(std::move(program)) {}

  // Reads one chunk onto the buffer; sets `eof` at the end of the stream.
  // The chunk is read aside and only what came is copied on: growing the
  // buffer by a whole chunk would clear it first, on every read.
  asio::awaitable<Result<void>> fill(std::size_t most = kReadChunk) {
    // Everything read so far has been consumed, so the space can be used again instead of growing.
    if (head == buffer.size()) {
      buffer.clear();
      head = 0;
    }
    // Allocated on the first read, which is why set_read_size() has no effect after it.
    if (!chunk) chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
    auto [error, count] = co_await descriptor.async_read_some(
        asio::buffer(chunk.get(), std::min(most, chunk_size)), asio::as_tuple(asio::use_awaitable));
    // Appended before the error is looked at, so bytes that arrived are kept in either case.
    buffer.append(chunk.get(), count);
    // The end of the stream is an ordinary outcome, told through `eof` rather than as a failure.
    if (error == asio::error::eof) {
      eof = true;
      co_return Result<void>{};
    }
    if (error)
      co_return std::unexpected(with_cause("could not read from " + program, error_text(error)));
    co_return Result<void>{};
  }

  // Hands over the unread bytes and leaves the buffer empty, with `scanned` back at 0 because it
  // counted bytes that are gone.
  std::string take_rest() {
    std::string rest = buffer.substr(head);
    buffer.clear();
    head = 0;
    scanned = 0;
    return rest;
  }

  Descriptor descriptor;
  std::string program;
  std::string buffer;
  std::unique_ptr<char[]> chunk;
  std::size_t chunk_size = kReadChunk;  // the most one read takes
  std::size_t head = 0;                 // start of the unread part of buffer
  std::size_t scanned = 0;              // bytes after head known to hold no "\n"
  // Once set it stays set. Unread bytes may still be in the buffer at that point.
  bool eof = false;
};

PipeReader::PipeReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

void PipeReader::set_read_size(std::size_t bytes) {
  if (impl_->chunk) return;
  // At least 1: a read of zero bytes would complete with nothing, and loops that wait for the end
  // would never reach it.
  impl_->chunk_size = std::max<std::size_t>(bytes, 1);
}

// Gives one line without its "\n", and none at the end. "a\nb" yields "a", then "b", then none: a
// last line without "\n" still counts. A "\r" before the "\n" is kept.
asio::awaitable<Result<std::optional<std::string>>> PipeReader::read_line() {
  // The Impl keeps its address when the reader object is moved. A moved-from reader has none and
  // acts like a stream that has ended.
  Impl* impl = impl_.get();
  if (!impl) co_return std::optional<std::string>();
  for (;;) {
    // Starts past the bytes already searched, so a long line that arrives in many pieces is looked
    // through once rather than again after each read.
    std::size_t newline = impl->buffer.find('\n', impl->head + impl->scanned);
    if (newline != std::string::npos) {
      std::string line = impl->buffer.substr(impl->head, newline - impl->head);
      impl->head = newline + 1;
      impl->scanned = 0;
      // Drop consumed lines now and then rather than on every line.
      if (impl->head >= kReadChunk && impl->head * 2 >= impl->buffer.size()) {
        // The test asks for at least 64 KiB consumed and at least half the buffer, so the bytes
        // moved down never outnumber those dropped. With 70,000 consumed of 100,000 it trims; with
        // 70,000 of 200,000 it waits.
        impl->buffer.erase(0, impl->head);
        impl->head = 0;
      }
      co_return std::optional<std::string>(std::move(line));
    }
    impl->scanned = impl->buffer.size() - impl->head;
    if (impl->eof) {
      // Nothing left after the last "\n", so no empty extra line is reported.
      if (impl->head == impl->buffer.size()) co_return std::optional<std::string>();
      co_return std::optional<std::string>(impl->take_rest());
    }
    CO_TRY_VOID(co_await impl->fill());
  }
}

// True means read_line() can answer without waiting: a whole line is buffered, the stream has
// ended, or there is no stream. It looks only at the buffer and does not read from the pipe.
bool PipeReader::line_ready() const {
  Impl* impl = impl_.get();
  if (!impl || impl->eof) return true;
  // What holds no "\n" is not searched again by the next read.
  if (impl->buffer.find('\n', impl->head + impl->scanned) != std::string::npos) return true;
  impl->scanned = impl->buffer.size() - impl->head;
  return false;
}

// Starts with whatever earlier calls left unread, so it can follow read_line() to fetch the
// remainder.
asio::awaitable<Result<std::string>> PipeReader::read_to_end() {
  Impl* impl = impl_.get();
  if (!impl) co_return std::string();
  while (!impl->eof) {
    CO_TRY_VOID(co_await impl->fill());
  }
  co_return impl->take_rest();
}

// Exactly `limit` bytes are accepted: with a limit of 10, ten bytes and then the end succeed,
// eleven fail. Reading stops soon after the limit is passed, so the buffer exceeds it by no more
// than one chunk read here.
asio::awaitable<RunResult<std::string>> PipeReader::read_to_end(std::size_t limit) {
  Impl* impl = impl_.get();
  if (!impl) co_return std::string();
  while (!impl->eof) {
    if (impl->buffer.size() - impl->head > limit) break;
    auto filled = co_await impl->fill();
    if (!filled) co_return std::unexpected(RunFailure::other(std::move(filled).error()));
  }
  // Tested again outside the loop, because the stream may have ended in an earlier call with more
  // than `limit` bytes still buffered.
  if (impl->buffer.size() - impl->head > limit) {
    co_return std::unexpected(
        RunFailure{.kind = RunFailure::Kind::output_cap,
                   .text = impl->program + " wrote more than " + std::to_string(limit) + " bytes"});
  }
  co_return impl->take_rest();
}

// Gives buffered bytes at once and otherwise waits for a single read. An empty string means the
// end.
asio::awaitable<Result<std::string>> PipeReader::read_some() {
  Impl* impl = impl_.get();
  if (!impl) co_return std::string();
  if (impl->head == impl->buffer.size() && !impl->eof) {
    CO_TRY_VOID(co_await impl->fill());
  }
  co_return impl->take_rest();
}

asio::awaitable<Result<std::string>> PipeReader::read_some(std::size_t most) {
  Impl* impl = impl_.get();
  // Asking for zero bytes also gives an empty string, so it cannot be told from the end of the
  // stream.
  if (!impl || most == 0) co_return std::string();
  if (impl->head == impl->buffer.size() && !impl->eof) {
    // Passing `most` on keeps this call from pulling more out of the pipe than was asked for.
    CO_TRY_VOID(co_await impl->fill(most));
  }
  const std::size_t n = std::min(most, impl->buffer.size() - impl->head);
  std::string piece = impl->buffer.substr(impl->head, n);
  impl->head += n;
  // `scanned` was counted from the old head, so it no longer holds once the head has moved.
  impl->scanned = 0;
  co_return piece;
}

// ---- PipeWriter

struct PipeWriter::Impl {
  Impl(Descriptor descriptor, std::string program)
      : descriptor(std::move(descriptor)), program(std::move(program)) {}
  Descriptor descriptor;
  std::string program;
};

PipeWriter::PipeWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

// Adds the program's name to the cause that write_all_bare() gives. `data` is only a view, and its
// bytes must stay valid until the write has finished.
asio::awaitable<Result<void>> PipeWriter::write_all(std::string_view data) {
  Impl* impl = impl_.get();
  if (!impl)
    co_return std::unexpected(std::string("could not write to the child: the pipe is closed"));
  if (!impl->descriptor.is_open()) {
    co_return std::unexpected(
        with_cause("could not write to " + impl->program, "the pipe is closed"));
  }
  auto written = co_await write_all_bare(data);
  if (!written)
    co_return std::unexpected(with_cause("could not write to " + impl->program, written.error()));
  co_return Result<void>{};
}

// Gives the bare cause, for a caller that words the failure itself; a closed or moved-away pipe
// reads as EBADF. A reader that has gone comes back as an error too, since spawn() turned SIGPIPE
// off if it had the default action.
asio::awaitable<Result<void>> PipeWriter::write_all_bare(std::string_view data) {
  Impl* impl = impl_.get();
  if (!impl || !impl->descriptor.is_open()) co_return std::unexpected(os_error_text(EBADF));
  auto [error, written] =
      co_await asio::async_write(impl->descriptor, asio::buffer(data.data(), data.size()),
                                 asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (error) co_return std::unexpected(error_text(error));
  co_return Result<void>{};
}

// Writes what fits without waiting and returns how much that was. The count may be less than the
// data, and 0 may mean a full pipe, so the caller keeps the rest.
Result<size_t> PipeWriter::write_now(std::string_view data) {
  Impl* impl = impl_.get();
  if (!impl)
    return std::unexpected(std::string("could not write to the child: the pipe is closed"));
  if (!impl->descriptor.is_open())
    return std::unexpected(with_cause("could not write to " + impl->program, "the pipe is closed"));
  boost::system::error_code error;
  // Only the calls made here see this; asynchronous writes are unaffected.
  if (!impl->descriptor.non_blocking()) impl->descriptor.non_blocking(true, error);
  size_t written = 0;
  if (!error) written = impl->descriptor.write_some(asio::buffer(data.data(), data.size()), error);
  // A full pipe is not a failure: nothing was taken and the caller may try again later.
  if (error == asio::error::would_block || error == asio::error::try_again) return size_t{0};
  if (error)
    return std::unexpected(with_cause("could not write to " + impl->program, error_text(error)));
  return written;
}

// Closing lets the child see the end of its input, provided no other copy of the write end is
// open. The Impl remains, so later writes can still name the program in their failure.
void PipeWriter::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->descriptor.close(ignored);
}

// ---- ChildProcess

struct ChildProcess::Impl {
  explicit Impl(const asio::any_io_executor& executor) : pidfd(executor) {}

  // Has three outcomes: nothing to do once the status is known or if no child was set, kill and
  // reap, or leave the child running with a watcher that reaps it.
  ~Impl() {
    if (status || pid <= 0) return;
    if (kill_on_drop) {
      // The group goes first, while the unreaped child still holds the pid that is also the group
      // id.
      if (own_group) ::killpg(pid, SIGKILL);
      send_kill();
      // Under a keeper, send_kill() may have reached only the program. The child itself must end
      // as well, or the blocking reap below could wait on it.
      send_kill_to_child();
      (void)reap(/*block=*/true);
      return;
    }
    if (!pidfd.is_open()) return;
    // Left running: reap it once it ends so it does not stay a zombie.
    auto watcher = std::make_shared<Descriptor>(std::move(pidfd));
    // The handler owns both objects, so they outlive this Impl: the pidfd must stay open for the
    // wait, and the lifeline must not close while the keeper runs.
    auto lifeline = std::make_shared<UniqueFd>(std::move(keeper_lifeline));
    watcher->async_wait(Descriptor::wait_read,
                        [watcher, lifeline, pid = pid](boost::system::error_code) {
                          int raw = 0;
                          // The pid is struck off only when this call did reap the child.
                          if (::waitpid(pid, &raw, WNOHANG) == pid) forget_own_child(pid);
                        });
  }

  // Returns 0 or an errno and takes no lock itself; kill() holds `lock` around it so that reap()
  // cannot free the pid meanwhile.
  int send_kill() {
    // Under a keeper the program goes first, so that the keeper's end, and
    // with it the status, comes after the program's as it would without
    // one; a program that has ended already leaves its status to come.
    if (program_pidfd.get() >= 0) {
      // ESRCH counts as done, as the program has already ended. Other errors fall through to the
      // keeper.
      if (::pidfd_send_signal(program_pidfd.get(), SIGKILL, nullptr, 0) == 0 || errno == ESRCH)
        return 0;
    }
    return send_kill_to_child();
  }

  // Prefers the pidfd. The plain pid covers a child whose pidfd was not adopted, when setup in
  // spawn() failed halfway.
  int send_kill_to_child() {
    if (pidfd.is_open()) {
      if (::pidfd_send_signal(pidfd.native_handle(), SIGKILL, nullptr, 0) == 0) return 0;
      return errno;
    }
    return ::kill(pid, SIGKILL) == 0 ? 0 : errno;
  }

  // Reaps the child when it has ended (or, blocking, once it ends). The pid
  // cannot be reused before this, which makes signals by pid safe until then.
  Result<std::optional<ExitStatus>> reap(bool block) {
    // A blocking call holds the lock until the child ends; only the destructor asks for that.
    std::lock_guard guard(lock);
    // The status can be collected from the kernel once, so later calls are answered from this
    // copy.
    if (status) return status;
    int raw = 0;
    for (;;) {
      pid_t got = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
      if (got == pid) {
        forget_own_child(pid);
        break;
      }
      // Only with WNOHANG: the child is still running.
      if (got == 0) return std::nullopt;
      if (errno == EINTR) continue;
      return std::unexpected(with_cause("could not wait for " + program, os_error_text(errno)));
    }
    status = decode_wait_status(raw);
    return status;
  }

  Descriptor pidfd;
  // The child started here, and the program's own pid: they differ under a
  // keeper, where signals and the reaping reach the keeper.
  pid_t pid = -1;
  // What pid() reports. Equal to `pid` when there is no keeper.
  pid_t program_pid = -1;
  // A keeper takes its end closing for this process's end: held as long as
  // the child may run.
  UniqueFd keeper_lifeline;
  // The program under a keeper, which kill() reaches first.
  UniqueFd program_pidfd;
  std::string program;
  // True when `pid` is also the id of a group made for the child, which makes killpg(pid)
  // meaningful.
  bool own_group = false;
  bool kill_on_drop = true;
  std::mutex lock;  // guards status; wait(), kill() and try_wait() may run on different threads
  std::optional<ExitStatus> status;
  // The parent's pipe ends, present for piped streams until taken. Ends nobody takes close with
  // this object.
  std::optional<PipeWriter> std_in;
  std::optional<PipeReader> std_out;
  std::optional<PipeReader> std_err;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

// Everything acquired before the start sits in an owning object, so an early return releases it.
// With a keeper or die_with_parent the call blocks until it is known how the start went.
RunResult<ChildProcess> ChildProcess::spawn(const asio::any_io_executor& executor,
                                            const Command& command) {
  if (command.argv.empty())
    return std::unexpected(not_started("a program", "no program was given"));
  const std::string& program = command.argv[0];
  auto fail = [&](int error) -> RunResult<ChildProcess> {
    return std::unexpected(not_started(program, os_error_text(error)));
  };

  std::string path = program;
  // A name with a slash is used as given. A bare one is looked up in `search_path` or else in the
  // child's PATH, not this process's; with neither, the lookup fails with ENOENT. argv[0] keeps
  // the caller's spelling.
  if (program.find('/') == std::string::npos) {
    std::optional<std::string> search = command.search_path;
    if (!search) search = command.env.get("PATH");
    auto found = find_program(program, search.value_or(""));
    if (!found) return fail(found.error());
    path = std::move(*found);
  }

  const Stdio* streams[3] = {&command.std_in, &command.std_out, &command.std_err};
  bool any_pipe = false;
  UniqueFd parent_end[3];
  UniqueFd child_end[3];
  for (int i = 0; i < 3; ++i) {
    if (streams[i]->kind != Stdio::Kind::pipe) continue;
    any_pipe = true;
    int fds[2];
    // Close-on-exec keeps both ends out of other children started meanwhile, which could otherwise
    // hold a stream open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno);
    bool child_reads = i == 0;
    // fds[0] is the read end. The child gets it for stdin and the parent keeps fds[1]; for stdout
    // and stderr it is the other way round.
    child_end[i].reset(fds[child_reads ? 0 : 1]);
    parent_end[i].reset(fds[child_reads ? 1 : 0]);
  }
  if (any_pipe || !command.extra_fds.empty()) ignore_sigpipe();

  // The child carries these out in the order they are added: streams, extra descriptors, keeper
  // report, closing the rest, change of folder. The closing has to follow every dup2, because it
  // also removes their sources.
  FileActions actions;
  for (int i = 0; i < 3; ++i) {
    int rc = 0;
    switch (streams[i]->kind) {
      case Stdio::Kind::inherit:
        break;
      case Stdio::Kind::null:
        rc = posix_spawn_file_actions_addopen(&actions.value, i, "/dev/null",
                                              i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Kind::pipe:
        rc = posix_spawn_file_actions_adddup2(&actions.value, child_end[i].get(), i);
        break;
      case Stdio::Kind::fd:
        rc = posix_spawn_file_actions_adddup2(&actions.value, streams[i]->fd, i);
        break;
    }
    if (rc != 0) return fail(rc);
  }
  // A descriptor handed over is first copied above every target number, so
  // placing one cannot overwrite another that is still to be placed.
  int highest = 2;
  for (const auto& [from, to] : command.extra_fds) highest = std::max(highest, to);
  std::vector<UniqueFd> lifted;
  // For the pairs 5 to 3 and 3 to 5, `highest` is 5 and the copies land at 6 or above. Placing 3
  // and then 5 from those copies swaps them, where direct dup2 calls would lose one.
  for (const auto& [from, to] : command.extra_fds) {
    int copy = ::fcntl(from, F_DUPFD_CLOEXEC, highest + 1);
    if (copy < 0) return fail(errno);
    lifted.emplace_back(copy);
    if (int rc = posix_spawn_file_actions_adddup2(&actions.value, copy, to); rc != 0)
      return fail(rc);
  }
  // A keeper tells on the number after those how the program's start went.
  const int report_number = highest + 1;
  UniqueFd report_read;
  UniqueFd report_write;
  if (command.keeper) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno);
    report_read.reset(fds[0]);
    UniqueFd low_write(fds[1]);
    // Lifted above `report_number` so that no earlier placement in the child overwrites it. With
    // `highest` 2 the report goes to 3 and this copy sits at 4 or above.
    report_write.reset(::fcntl(low_write.get(), F_DUPFD_CLOEXEC, report_number + 1));
    if (report_write.get() < 0) return fail(errno);
    if (int rc =
            posix_spawn_file_actions_adddup2(&actions.value, report_write.get(), report_number);
        rc != 0)
      return fail(rc);
  }
  // Whatever descriptor some other part of the program left inheritable,
  // the child gets only its streams and the descriptors handed to it.
  const int first_closed = command.keeper ? report_number + 1 : highest + 1;
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions.value, first_closed); rc != 0)
    return fail(rc);
  if (!command.cwd.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&actions.value, command.cwd.c_str());
        rc != 0) {
      return fail(rc);
    }
  }

  SpawnAttributes attributes;
  // The child starts with no signal blocked, whatever mask the calling thread has.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes.value, &no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so without this the program would inherit the
  // parent's ignored SIGPIPE.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes.value, &defaults);
  if (command.group == ProcessGroup::new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Zero stands for the child's own pid as the group id.
    posix_spawnattr_setpgroup(&attributes.value, 0);
  } else if (command.group == ProcessGroup::new_session) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attributes.value, flags);

  std::vector<std::string> kept_argv;
  if (command.keeper) {
    // The resolved path precedes the full original argv. For {"ls", "-l"} found in /usr/bin, the
    // part after "--" is: /usr/bin/ls ls -l.
    kept_argv = {command.keeper->program,
                 "--keep",
                 std::to_string(::getpid()),
                 std::to_string(report_number),
                 command.keeper->mark_variable,
                 "--",
                 path};
    kept_argv.insert(kept_argv.end(), command.argv.begin(), command.argv.end());
  }
  // Points into `kept_argv` or `command.argv`, which both last until this function returns.
  std::vector<char*> argv = c_strings(command.keeper ? kept_argv : command.argv);
  std::vector<char*> envp = c_strings(command.env.entries());
  pid_t pid = -1;
  {
    // Held over the start and note_own_child() together, so the pid is noted before the hold ends.
    auto hold = hold_spawns();
    // Tested first, so a keeper takes the place of the fork path even when die_with_parent is set.
    if (command.keeper) {
      if (int rc = ::posix_spawn(&pid, command.keeper->program.c_str(), &actions.value,
                                 &attributes.value, argv.data(), envp.data());
          rc != 0) {
        return fail(rc);
      }
    } else if (command.die_with_parent) {
      // Restates the file actions and attributes for the fork path, where posix_spawn is not there
      // to apply them.
      ForkPlan plan{.path = path.c_str(),
                    .argv = argv.data(),
                    .envp = envp.data(),
                    .highest = highest,
                    .cwd = command.cwd.empty() ? nullptr : command.cwd.c_str(),
                    .group = command.group};
      for (int i = 0; i < 3; ++i) {
        switch (streams[i]->kind) {
          case Stdio::Kind::inherit:
            plan.stdio[i] = ForkPlan::kKeep;
            break;
          case Stdio::Kind::null:
            plan.stdio[i] = ForkPlan::kNull;
            break;
          case Stdio::Kind::pipe:
            plan.stdio[i] = child_end[i].get();
            break;
          case Stdio::Kind::fd:
            plan.stdio[i] = streams[i]->fd;
            break;
        }
      }
      for (std::size_t n = 0; n < lifted.size(); ++n)
        plan.extra.emplace_back(lifted[n].get(), command.extra_fds[n].second);
      // A failed start here is already reaped, so no pid is noted for it.
      if (int rc = fork_with_parent_death(std::move(plan), pid); rc != 0) return fail(rc);
    } else if (int rc = ::posix_spawn(&pid, path.c_str(), &actions.value, &attributes.value,
                                      argv.data(), envp.data());
               rc != 0) {
      return fail(rc);
    }
    note_own_child(pid);
  }
  // The parent must drop its copies: while it held a write end, reading the child's output would
  // never reach the end.
  for (auto& end : child_end) end.reset();
  pid_t program_pid = pid;
  if (command.keeper) {
    // Closed before the read for the same reason, or a keeper that died without a report would
    // leave this thread waiting for good.
    report_write.reset();
    auto reported = read_keeper_report(report_read.get());
    if (!reported || reported->error != 0 || reported->pid <= 0) {
      // The program did not start, so the keeper is waited for here and its pid struck off before
      // the failure is returned.
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      forget_own_child(pid);
      // An errno from the keeper is told as the program's own failure to start, just as without a
      // keeper.
      if (reported && reported->error != 0) return fail(reported->error);
      return std::unexpected(not_started(program, "its keeper ended before it started"));
    }
    program_pid = reported->pid;
  }

  // From here the Impl owns the child: any failure below kills and reaps it.
  auto impl = std::make_unique<Impl>(executor);
  impl->pid = pid;
  impl->program_pid = program_pid;
  // The read end of the report pipe lives on as the lifeline; without a keeper it is empty.
  impl->keeper_lifeline = std::move(report_read);
  // The keeper reaps the program only once it has ended, so the number
  // still names it here.
  if (program_pid != pid) impl->program_pidfd.reset(::pidfd_open(program_pid, 0));
  impl->program = program;
  impl->own_group = command.group != ProcessGroup::inherit;
  // Holds during setup whatever the caller asked for, so a failure below does not leave a child
  // running that nobody knows of.
  impl->kill_on_drop = true;

  // Hands a descriptor to asio. Ownership passes only once assign() has succeeded: released
  // earlier it would leak on failure, not released at all it would be closed twice.
  auto adopt = [&](UniqueFd& fd, Descriptor& descriptor) -> RunResult<void> {
    boost::system::error_code error;
    descriptor.assign(fd.get(), error);
    if (error) {
      return std::unexpected(
          RunFailure::other(with_cause("could not watch " + program, error_text(error))));
    }
    fd.release();
    return {};
  };

  // The child is not reaped yet, so its pid still names it even if it has already ended.
  UniqueFd pidfd(::pidfd_open(pid, 0));
  if (pidfd.get() < 0) {
    return std::unexpected(
        RunFailure::other(with_cause("could not watch " + program, os_error_text(errno))));
  }
  TRY(adopt(pidfd, impl->pidfd));

  for (int i = 0; i < 3; ++i) {
    // Only piped streams have a parent end.
    if (parent_end[i].get() < 0) continue;
    Descriptor descriptor(executor);
    TRY(adopt(parent_end[i], descriptor));
    if (i == 0) {
      impl->std_in.emplace(
          PipeWriter(std::make_unique<PipeWriter::Impl>(std::move(descriptor), program)));
    } else {
      auto reader = PipeReader(std::make_unique<PipeReader::Impl>(std::move(descriptor), program));
      (i == 1 ? impl->std_out : impl->std_err).emplace(std::move(reader));
    }
  }
  // Setup is complete, so the caller's own choice takes effect from here.
  impl->kill_on_drop = command.kill_on_drop;
  return ChildProcess(std::move(impl));
}

// The program's own pid. Under a keeper this is not the process that wait() reaps.
int ChildProcess::pid() const { return impl_ ? impl_->program_pid : -1; }

std::optional<PipeWriter> ChildProcess::take_stdin() {
  if (!impl_) return std::nullopt;
  // Leaves none behind, so the pipe is handed out once and a second call gets none.
  return std::exchange(impl_->std_in, std::nullopt);
}

std::optional<PipeReader> ChildProcess::take_stdout() {
  if (!impl_) return std::nullopt;
  return std::exchange(impl_->std_out, std::nullopt);
}

std::optional<PipeReader> ChildProcess::take_stderr() {
  if (!impl_) return std::nullopt;
  return std::exchange(impl_->std_err, std::nullopt);
}

asio::awaitable<Result<ExitStatus>> ChildProcess::wait() {
  Impl* impl = impl_.get();
  if (!impl)
    co_return std::unexpected(std::string("could not wait for the child: it was moved away"));
  for (;;) {
    // Tried before waiting, since the child may have ended already or been reaped through
    // try_wait(). After the pidfd wakes the loop, the same call collects the status.
    auto reaped = CO_TRY(impl->reap(/*block=*/false));
    if (reaped) co_return *reaped;
    // The pidfd turns readable when the child ends.
    auto [error] =
        co_await impl->pidfd.async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (error)
      co_return std::unexpected(
          with_cause("could not wait for " + impl->program, error_text(error)));
  }
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (!impl_)
    return std::unexpected(std::string("could not wait for the child: it was moved away"));
  // None means the child is still running; a known status is given again on later calls.
  return impl_->reap(/*block=*/false);
}

Result<void> ChildProcess::kill() {
  if (!impl_) return {};
  // Keeps reap() out between the status test and the signal, so the pid cannot be freed in
  // between.
  std::lock_guard guard(impl_->lock);
  if (impl_->status) return {};
  int error = impl_->send_kill();
  // The child ending by itself first counts as success. The status is not collected here; that is
  // left to wait(), try_wait() or the destructor.
  if (error == 0 || error == ESRCH) return {};
  return std::unexpected(with_cause("could not kill " + impl_->program, os_error_text(error)));
}

Result<void> ChildProcess::kill_group() {
  if (!impl_) return {};
  // Without a group of its own, the child's pid is not the id of the group it runs in, so killpg
  // would miss it.
  if (!impl_->own_group) {
    return std::unexpected(
        with_cause("could not kill the group of " + impl_->program, "it has no group of its own"));
  }
  // ESRCH means no such group is left, which is the result wanted.
  if (::killpg(impl_->pid, SIGKILL) == 0 || errno == ESRCH) return {};
  return std::unexpected(
      with_cause("could not kill the group of " + impl_->program, os_error_text(errno)));
}

// ---- capturing

namespace {

// One stream to its end; past `limit` the child and its group are killed,
// so that the other stream ends too.
asio::awaitable<RunResult<std::string>> read_capped(PipeReader& pipe, ChildProcess& child,
                                                    bool own_group, std::optional<size_t> limit) {
  if (!limit) {
    auto text = co_await pipe.read_to_end();
    if (!text) co_return std::unexpected(RunFailure::other(std::move(text).error()));
    co_return std::move(*text);
  }
  auto text = co_await pipe.read_to_end(*limit);
  // Covers a failed read as well as passing the limit. The pipe is no longer being emptied, so the
  // child might otherwise block on it and never end.
  if (!text) {
    if (own_group) (void)child.kill_group();
    (void)child.kill();
  }
  co_return text;
}

asio::awaitable<RunResult<CapturedOutput>> collect(PipeReader& out, PipeReader& err,
                                                   ChildProcess& child, bool own_group,
                                                   std::optional<size_t> limit) {
  using namespace asio::experimental::awaitable_operators;
  // Both streams are read at once, as a child that fills one pipe would stall while only the other
  // was read. A failure is a returned value, not an exception, so it does not cancel the other
  // read; the kill in read_capped() is what brings that one to its end.
  auto [out_text, err_text] = co_await (read_capped(out, child, own_group, limit) &&
                                        read_capped(err, child, own_group, limit));
  if (!out_text || !err_text) {
    // Reaped before the failure is told, so nothing of the run outlives it.
    (void)co_await child.wait();
    // When both streams failed, the one from stdout is reported.
    co_return std::unexpected(!out_text ? out_text.error() : err_text.error());
  }
  auto status = co_await child.wait();
  if (!status) co_return std::unexpected(RunFailure::other(std::move(status).error()));
  co_return CapturedOutput{*status, std::move(*out_text), std::move(*err_text)};
}

}  // namespace

asio::awaitable<RunResult<CapturedOutput>> capture_output(
    Command command, std::optional<std::chrono::milliseconds> timeout,
    std::optional<std::size_t> max_output) {
  using namespace asio::experimental::awaitable_operators;
  command.std_out = Stdio::piped();
  command.std_err = Stdio::piped();
  // Nobody here would write to a piped stdin, so the child gets /dev/null instead of a pipe no one
  // feeds.
  if (command.std_in.kind == Stdio::Kind::pipe) command.std_in = Stdio::null();
  auto executor = co_await asio::this_coro::executor;
  auto spawned = CO_TRY(ChildProcess::spawn(executor, command));
  ChildProcess child = std::move(spawned);
  // Both streams were set to piped above, so after a successful spawn both readers are present.
  PipeReader out = std::move(*child.take_stdout());
  PipeReader err = std::move(*child.take_stderr());
  const bool own_group = command.group != ProcessGroup::inherit;
  if (!timeout) co_return co_await on_strand(collect(out, err, child, own_group, max_output));

  asio::steady_timer timer(executor, *timeout);
  // The first side to finish cancels the other. Index 0 is the collected output or its failure,
  // index 1 the timer.
  auto first = co_await on_strand(collect(out, err, child, own_group, max_output) ||
                                  timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  // The group is killed as well, so that helpers the program started in it end too, and the child
  // is reaped before the timeout is reported. Output read so far is dropped.
  if (command.group != ProcessGroup::inherit) (void)child.kill_group();
  (void)child.kill();
  (void)co_await child.wait();
  // argv[0] exists here, because spawn() refuses an empty argv.
  co_return std::unexpected(timed_out(command.argv[0], *timeout));
}

std::ostream& operator<<(std::ostream& out, const RunFailure& failure) {
  return out << failure.text;
}

RunFailure timed_out(std::string_view program, std::chrono::milliseconds limit) {
  return {
      .kind = RunFailure::Kind::timed_out,
      .text = std::string(program) + " timed out after " + std::to_string(limit.count()) + " ms"};
}

// Blocks the calling thread until the run is over, driving capture_output() on an io_context of
// its own.
RunResult<CapturedOutput> run_capture(std::vector<std::string> argv, Environment env,
                                      std::string cwd,
                                      std::optional<std::chrono::milliseconds> timeout) {
  // Copied for the messages before `argv` is moved into the command below.
  std::string program = argv.empty() ? std::string("a program") : argv[0];
  Command command{.argv = std::move(argv),
                  .env = std::move(env),
                  .cwd = std::move(cwd),
                  .std_in = Stdio::null(),
                  .group = ProcessGroup::new_group};
  asio::io_context io(1);
  std::optional<RunResult<CapturedOutput>> result;
  // The handler refers to locals of this function, which holds because io.run() below finishes its
  // work before they go.
  asio::co_spawn(
      io, capture_output(std::move(command), timeout),
      [&](std::exception_ptr error, RunResult<CapturedOutput> outcome) {
        if (!error) {
          result = std::move(outcome);
          return;
        }
        // Stays as it is when the exception is not a std::exception and so has no text to offer.
        std::string cause = "unexpected failure";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          cause = e.what();
        } catch (...) {
        }
        result = std::unexpected(RunFailure::other(with_cause("could not run " + program, cause)));
      });
  io.run();
  // Still empty only if the handler never ran; the caller gets a failure then, not an empty
  // optional taken for a result.
  if (!result) {
    return std::unexpected(
        RunFailure::other(with_cause("could not run " + program, "unexpected failure")));
  }
  return std::move(*result);
}

}  // namespace nolm::runtime
