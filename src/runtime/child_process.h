#pragma once
// Child processes without a shell: an exact environment, a working folder,
// each standard stream piped, inherited or /dev/null, optionally a process
// group or session of its own. Pipes are awaitable streams, the exit status
// comes through a pidfd, and a child still running when its ChildProcess is
// destroyed is killed (with its group, when it has one) and reaped.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace nolm::runtime {

namespace asio = boost::asio;

// The environment a child gets, exactly: NAME=VALUE entries in order.
class Environment {
 public:
  Environment() = default;
  Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  Environment(const std::map<std::string, std::string>& variables);
  Environment(std::initializer_list<std::pair<std::string, std::string>> variables);

  // A copy of this process's own environment.
  static Environment current();

  std::optional<std::string> get(std::string_view name) const;
  // Replaces the variable's entry, or appends one.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

struct Stdio {
  enum class Kind { inherit, null, pipe, fd };

  static Stdio inherit() { return {Kind::inherit, -1}; }
  static Stdio null() { return {Kind::null, -1}; }
  static Stdio piped() { return {Kind::pipe, -1}; }
  // A copy of `fd` (a log file, say); the caller keeps its own.
  static Stdio from_fd(int fd) { return {Kind::fd, fd}; }

  Kind kind = Kind::inherit;
  int fd = -1;
};

enum class ProcessGroup {
  inherit,      // the parent's group
  new_group,    // a group of its own, led by the child
  new_session,  // setsid: a session and group of its own, no terminal
};

struct Command {
  // argv[0] is a path (used as given, relative to `cwd` when relative) or a
  // bare name looked up in `search_path`, else in the PATH of `env`.
  std::vector<std::string> argv;
  Environment env;
  std::string cwd;  // empty: the parent's working folder
  std::optional<std::string> search_path;
  Stdio std_in = Stdio::inherit();
  Stdio std_out = Stdio::inherit();
  Stdio std_err = Stdio::inherit();
  ProcessGroup group = ProcessGroup::inherit;
  // Further descriptors handed to the child: (descriptor here, its number
  // in the child, above 2). Every other descriptor is closed in the child.
  std::vector<std::pair<int, int>> extra_fds;
  // When false, a destroyed ChildProcess leaves the child running and reaps
  // it in the background once it ends.
  bool kill_on_drop = true;
  // SIGKILL reaches the child when this process ends, even by SIGKILL
  // (PR_SET_PDEATHSIG). The kernel sends it when the starting thread ends,
  // so start such children from threads that last as long as the process
  // (the runtime's and its loops').
  bool die_with_parent = false;
  // A keeper to start the program through (nolm-helper --keep). It stays
  // the program's parent as a child subreaper, so what the program's
  // descendants detach stays below it, and when this process ends it ends
  // the program and all below it but what still carries the mark
  // (die_with_parent is implied). The streams and the exit status are the
  // program's; pid() is the program's too, while kill(), kill_group() and
  // the reaping reach the keeper, whose end takes the program with it.
  struct Keeper {
    std::string program;
    // The variable of a mark in the program's environment that lets this
    // process's next start find what holds it: that is left running. Empty:
    // nothing is.
    std::string mark_variable;
  };
  std::optional<Keeper> keeper;
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool core_dumped = false;

  bool success() const { return code == 0; }
};

// "exit status: 3", "signal: 9 (SIGKILL)".
std::string to_string(const ExitStatus& status);

// A program that could not be run to its end, by the kind callers tell
// apart: `text` is what is shown, the kind is what is compared.
struct RunFailure {
  enum class Kind { other, not_started, timed_out, output_cap };
  Kind kind = Kind::other;
  // "could not start {program}: {cause}", "{program} timed out after {N} ms",
  // "{program} wrote more than {N} bytes", or a pipe's own failure.
  std::string text;
  // not_started: why, in the system's words ("No such file or directory").
  std::string cause;

  // A start failure by its cause alone, any other by its whole text.
  const std::string& reason() const { return kind == Kind::not_started ? cause : text; }
  static RunFailure other(std::string text) { return {.text = std::move(text)}; }

  // Handed on as a plain error where the kind no longer matters.
  operator std::string() const& { return text; }
  operator std::string() && { return std::move(text); }
  operator std::string_view() const& { return text; }
};
// Its text, as a plain error prints.
std::ostream& operator<<(std::ostream& out, const RunFailure& failure);

template <typename T>
using RunResult = std::expected<T, RunFailure>;

// The read end of a child's stdout or stderr. One read at a time.
class PipeReader {
 public:
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();

  // The most one read from the pipe takes (64 KiB unless set); only before
  // the first read, after which it stays.
  void set_read_size(std::size_t bytes);
  // The next line without its "\n"; a last line without one is returned as
  // it is; none at the end of the stream.
  asio::awaitable<Result<std::optional<std::string>>> read_line();
  // True when read_line would return without waiting: a whole line, or the
  // end of the stream, is already here.
  bool line_ready() const;
  // Everything up to the end of the stream (after what read_line kept).
  asio::awaitable<Result<std::string>> read_to_end();
  // The same, failing as output_cap ("{program} wrote more than {limit}
  // bytes") once more than `limit` bytes have come.
  asio::awaitable<RunResult<std::string>> read_to_end(std::size_t limit);
  // What is there now (what read_line kept first), waiting for one chunk
  // when nothing is; empty at the end of the stream. For output that is not
  // made of lines, such as progress counters ended by carriage returns.
  asio::awaitable<Result<std::string>> read_some();
  // The same, taking at most `most` bytes from the pipe, so that a reader
  // that must leave what follows a line in the pipe can read one byte at a
  // time.
  asio::awaitable<Result<std::string>> read_some(std::size_t most);

  struct Impl;

 private:
  friend class ChildProcess;
  explicit PipeReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The write end of a child's stdin. One write at a time; `data` must stay
// alive until the write returns.
class PipeWriter {
 public:
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();

  asio::awaitable<Result<void>> write_all(std::string_view data);
  // The same write, failing with the system's error text alone, for callers
  // whose own callers are given that error as it is.
  asio::awaitable<Result<void>> write_all_bare(std::string_view data);
  // Writes what the pipe takes now, without waiting: the count of bytes
  // written, 0 when the pipe is full. Never while a write_all runs.
  Result<size_t> write_now(std::string_view data);
  // The child sees the end of its input.
  void close();

  struct Impl;

 private:
  friend class ChildProcess;
  explicit PipeWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class ChildProcess {
 public:
  // Starts the program; pipes and the pidfd live on `executor`, whose
  // io_context must outlive the ChildProcess and its pipes.
  // Fails as not_started: "could not start {program}: {os error}".
  static RunResult<ChildProcess> spawn(const asio::any_io_executor& executor,
                                       const Command& command);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  // The program's pid (under a keeper too).
  int pid() const;

  // The pipes asked for with Stdio::piped(), each handed out once.
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  // Waits for the child to end and reaps it; later calls give the same status.
  asio::awaitable<Result<ExitStatus>> wait();
  // The status when the child has ended (reaping it), else none.
  Result<std::optional<ExitStatus>> try_wait();

  // SIGKILL to the child; success when it has already ended.
  Result<void> kill();
  // SIGKILL to the child's whole process group (a child started with
  // new_group or new_session), reaching its descendants too.
  Result<void> kill_group();

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct CapturedOutput {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs the command to its end on the calling coroutine's executor, capturing
// stdout and stderr (stdin is /dev/null when it was asked to be a pipe).
// When `timeout` passes first the child (and its group, when it has one) is
// killed and the result is timed_out. With `max_output`, a stream that
// passes that many bytes kills the child the same way and fails as
// output_cap.
asio::awaitable<RunResult<CapturedOutput>> capture_output(
    Command command, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
    std::optional<std::size_t> max_output = std::nullopt);

// The timed_out failure of a program given `limit`, for runners of their own.
RunFailure timed_out(std::string_view program, std::chrono::milliseconds limit);

// Synchronous capture_output on a private event loop, for callers outside
// the runtime: stdin /dev/null, the child in a process group of its own so a
// timeout ends its descendants too.
RunResult<CapturedOutput> run_capture(
    std::vector<std::string> argv, Environment env, std::string cwd = {},
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace nolm::runtime
