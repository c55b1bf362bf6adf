#pragma once
// ssh runs that reach another machine: the probe with its port forward to
// the machine's server (the port its serve-port names, on its loopback), and
// remote scripts that answer in "NOLM-SSH " marker lines. Every run carries
// batch mode, a connect time-out and keep-alives, and the destination after
// "--".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/child_process.h"
#include "ssh/failure.h"
#include "ssh/target.h"
#include "ssh/tools.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::ssh {

namespace asio = boost::asio;

// The far server's port when the probe names none.
inline constexpr uint16_t kRemoteServerPort = 7317;
inline constexpr size_t kLongestLine = 4096;

// "-o BatchMode=yes -o ConnectTimeout=10 -o ServerAliveInterval=15 -o
// ServerAliveCountMax=3".
std::vector<std::string> ssh_base_options();

// What ssh wrote to its standard error lately: kept to 4096 bytes once it
// passes 8192. Shared by the collector and the owner of the process.
struct StderrLog {
  std::mutex mutex;
  std::string text;    // guarded by mutex
  bool ended = false;  // the collector has read to the end; guarded by mutex
};
// One piece appended (lossy UTF-8), the front cut at a character boundary
// when the text grew past 8192 bytes.
void append_stderr(StderrLog& log, std::string_view piece);
std::string stderr_text(StderrLog& log);
// The last line that is not blank, trimmed.
std::optional<std::string> last_stderr_line(StderrLog& log);
// Whether the collector has taken everything the stream gave.
bool stderr_ended(StderrLog& log);

// Reads the pipe into `log` until the stream ends or a read fails, then
// marks the log ended. For an owner that runs the collector as a task it
// holds, waits for and stops.
asio::awaitable<void> collect_ssh_stderr(runtime::PipeReader pipe, std::shared_ptr<StderrLog> log);

// Takes the child's standard error and collects it in a detached task of
// its own on `executor` (the one the child was started on) until the
// stream ends.
std::shared_ptr<StderrLog> watch_ssh_stderr(runtime::ChildProcess& child,
                                            const asio::any_io_executor& executor);

// A line as a terminal would show it: lossy UTF-8, trailing white space
// removed, only what follows the last "\r", escape sequences removed.
std::string clean_terminal_line(std::string_view bytes);

// Lines of at most 4096 bytes from a pipe, each with its "\n" when it had
// one; an empty line is the end of the stream or a read error (the part of
// a line that a read error cut off is dropped). An `exact` reader takes one
// byte at a time, so what follows the lines it gave stays in the pipe.
class LineReader {
 public:
  explicit LineReader(runtime::PipeReader pipe, bool exact = false)
      : pipe_(std::move(pipe)), exact_(exact) {}
  asio::awaitable<std::string> next();

 private:
  runtime::PipeReader pipe_;
  std::string buffer_;
  bool exact_ = false;
  bool ended_ = false;
  bool failed_ = false;
};

using StageReporter = std::function<void(ConnectStage)>;
// Emits "server_adding" with each stage on the sink.
StageReporter server_adding_reporter(events::EventSink& sink);

// What the probe's marker lines said.
namespace probe {
struct Token {
  std::string token;  // trimmed; may be empty
};
struct Problem {
  std::string word;  // "missing", "notoken", "stopped" or "oversize"
};
struct Ended {
  std::optional<std::string> failure;  // the lines after "NOLM-SSH failed"
};
}  // namespace probe
using ProbeAnswer = std::variant<probe::Token, probe::Problem, probe::Ended>;

// The reader of the probe's output: one call a read line (with its "\n"
// when it had one); an outcome ends the reading.
struct ProbeReading {
  std::optional<std::string> failure;  // collecting after "NOLM-SSH failed"
  bool tunnel_coming = false;
  std::optional<std::string> boat;
  std::optional<std::string> tunnel;  // https:// addresses only
  std::optional<uint16_t> port;       // where the far server listens
  std::optional<ProbeAnswer> take(std::string_view line, const StageReporter& report);
};

// The probe script: finds nolm (after ~/.local/bin), starts its server
// through the user's service manager when needed, prints the markers, the
// server's port and the token, then keeps the session (and the forward)
// open with "exec cat".
extern const std::string_view kProbeScript;

// A running forward to the machine's server. Dropping it kills ssh, which
// ends the forward and the remote script.
struct SshTunnel {
  runtime::ChildProcess process;
  runtime::PipeWriter stdin_pipe;  // held open: the remote "cat" lives while it does
  std::unique_ptr<LineReader> stdout_reader;
  std::shared_ptr<StderrLog> stderr_log;
  uint16_t local_port = 0;
  std::string token;                      // never logged, never in an event or an error text
  std::optional<std::string> tunnel_url;  // the public tunnel address the probe reported
  bool tunnel_coming = false;
  std::optional<std::string> boat;
};

// Runs the probe in an ssh that is its connection's master and reads its
// answer within the tools' probe limit; then asks that master ("-O forward")
// for "127.0.0.1:{local}:127.0.0.1:{port}" to the port the far side named.
// A local port taken between the pick and ssh's bind is tried once more on
// a fresh port. The master's control socket is gone once the forward is set.
asio::awaitable<std::expected<SshTunnel, SshFailure>> open_ssh_tunnel(
    Target target, StageReporter report, const SshTools& tools = default_ssh_tools());

struct RemoteRun {
  bool hello = false;    // the remote printed "NOLM-SSH hello"
  bool exit_ok = false;  // ssh exited with status 0
};

// Runs `script` (no single quote in it) as "sh -c '{}'" on the machine;
// every cleaned output line after "NOLM-SSH hello" goes to `line`. Past the
// deadline: "{} did not finish in time". Standard input is `input` and then
// its end, or empty.
asio::awaitable<std::expected<RemoteRun, SshFailure>> run_remote_script(
    Target target, std::string script, std::chrono::milliseconds deadline,
    std::function<void(const std::string&)> line, const SshTools& tools = default_ssh_tools(),
    std::optional<std::string> input = std::nullopt);

}  // namespace nolm::ssh
