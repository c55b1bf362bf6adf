#include "machines/tailscale.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "platform/child_path.h"
#include "runtime/async_mutex.h"
#include "runtime/background.h"
#include "runtime/blocking.h"
#include "runtime/on_strand.h"
#include "runtime/queue.h"
#include "ssh/run.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::machines {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Reads the stream to its end (or a read error) into `into`.
asio::awaitable<void> capture_stream(runtime::PipeReader& pipe, std::string& into) {
  for (;;) {
    auto piece = co_await pipe.read_some();
    if (!piece || piece->empty()) co_return;
    into.append(*piece);
  }
}

// The process of the last "tailscale up", kept for its sign-in.
struct PendingSignIn {
  std::mutex mutex;
  std::optional<runtime::ChildProcess> process;
};
PendingSignIn& pending_sign_in() {
  static auto* slot = new PendingSignIn();
  return *slot;
}

void keep_for_sign_in(runtime::ChildProcess process) {
  std::optional<runtime::ChildProcess> dropped;
  std::lock_guard lock(pending_sign_in().mutex);
  dropped = std::move(pending_sign_in().process);
  pending_sign_in().process = std::move(process);
  dropped.reset();  // ends the earlier one now
}

// A stream's pieces into the channel, as text; none at its end. Reading goes
// on once nobody listens, so the tool never blocks on a full pipe.
asio::awaitable<void> forward_pieces(
    runtime::PipeReader pipe, std::shared_ptr<runtime::Queue<std::optional<std::string>>> to) {
  for (;;) {
    auto piece = co_await pipe.read_some();
    if (!piece || piece->empty()) break;
    for (size_t at = 0; at < piece->size(); at += 4096)
      to->try_push(utf8_lossy(std::string_view(*piece).substr(at, 4096)));
  }
  to->try_push(std::nullopt);
}

}  // namespace

std::optional<fs::path> find_tailscale() {
  const char* path = std::getenv("PATH");
  return platform::find_on_path("tailscale", path ? path : "");
}

runtime::Command tailscale_command(const fs::path& tool, bool elevate,
                                   const std::vector<std::string>& args) {
  runtime::Command command;
  if (elevate) command.argv = {"sudo", "-n"};
  command.argv.push_back(tool.string());
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = runtime::Environment::current();
  command.env.set("TAILSCALE_BE_CLI", "1");
  command.std_in = runtime::Stdio::null();
  command.std_out = runtime::Stdio::piped();
  command.std_err = runtime::Stdio::piped();
  command.group = runtime::ProcessGroup::new_group;
  command.die_with_parent = true;
  return command;
}

asio::awaitable<Result<RunOutput>> run_tailscale(runtime::Command command,
                                                 std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto spawned = runtime::ChildProcess::spawn(executor, command);
  if (!spawned)
    co_return std::unexpected("could not run tailscale: " +
                              ssh::start_error_cause(spawned.error()));
  runtime::ChildProcess child = std::move(*spawned);
  runtime::PipeReader out = std::move(*child.take_stdout());
  runtime::PipeReader err = std::move(*child.take_stderr());
  std::string out_bytes, err_bytes;
  bool success = false;
  auto to_end = [&]() -> asio::awaitable<void> {
    co_await (capture_stream(out, out_bytes) && capture_stream(err, err_bytes));
    auto status = co_await child.wait();
    success = status && status->success();
  };
  asio::steady_timer timer(executor, limit);
  // Past the limit what came so far is kept; the child is ended when dropped.
  co_await runtime::on_strand(to_end() || timer.async_wait(asio::use_awaitable));
  RunOutput run;
  run.success = success;
  // One text, as the tool's words may run on from one stream into the other.
  run.text = utf8_lossy(out_bytes + err_bytes);
  co_return run;
}

std::optional<tailscale::Status> parse_tailscale_json(std::string_view output) {
  auto brace = output.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  auto status = json::from_str<tailscale::Status>(output.substr(brace));
  if (!status) return std::nullopt;
  return std::move(*status);
}

TailscaleDiagnosis tailscale_backend_state(const tailscale::Status& status, bool fix) {
  const std::string& state = status.backend_state;
  if (state == "Running") {
    std::string name = status.self ? status.self->dns_name : std::string();
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || !status.cert_domains || status.cert_domains->empty())
      return relay_bridge::need::Https{};
    return TailscaleReady{std::move(name)};
  }
  if (state == "NeedsLogin" || state == "NeedsMachineAuth" || state == "NoState") {
    const std::string& url = status.auth_url;
    return relay_bridge::need::SignIn{fix, url.empty() ? std::nullopt : std::optional(url)};
  }
  if (state == "Stopped") return relay_bridge::need::Start{fix};
  return relay_bridge::need::Start{false};
}

std::optional<std::string> serve_proxy_target(const nlohmann::json& serve_status,
                                              std::string_view host) {
  const nlohmann::json* at = &serve_status;
  for (const std::string& key : {std::string("Web"), std::string(host) + ":443",
                                 std::string("Handlers"), std::string("/")}) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_object()) return std::nullopt;
  auto proxy = at->find("Proxy");
  if (proxy != at->end()) return proxy->is_string() ? proxy->get<std::string>() : proxy->dump();
  // A handler of another kind (a folder, a text) is someone's too: it is
  // told as taken rather than served over.
  return at->dump();
}

std::optional<std::string> tailscale_login_url(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) ++at;
    size_t end = at;
    while (end < text.size() && !is_space(text[end])) ++end;
    std::string_view word = text.substr(at, end - at);
    if (word.size() >= kTailscaleLoginPrefix.size() && word.starts_with(kTailscaleLoginPrefix))
      return std::string(word);
    at = end;
  }
  return std::nullopt;
}

const std::optional<std::string>& LoginUrlScanner::feed(std::string_view piece) {
  if (found_ || piece.empty()) return found_;
  std::string window = std::move(open_word_);
  window.append(piece);
  found_ = tailscale_login_url(window);
  if (found_) return found_;
  size_t open = window.size();
  while (open > 0 && !is_space(window[open - 1])) --open;
  open_word_ = window.substr(open);
  // A long word that did not match never will: one byte stands for it.
  if (open_word_.size() > kTailscaleLoginPrefix.size()) open_word_ = "x";
  return found_;
}

bool tailscale_permission_denied(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (std::string_view phrase :
       {"access denied", "permission denied", "--operator", "use 'sudo tailscale"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::string operator_user() {
  for (const char* name : {"USER", "USERNAME"}) {
    const char* value = std::getenv(name);
    if (value && is_valid_utf8(value)) return value;
  }
  return "";
}

std::string first_output_line(std::string_view text, std::string_view fallback) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    std::string_view trimmed = trim_white_space(line);
    if (!trimmed.empty()) return std::string(trimmed);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::string(fallback);
}

asio::awaitable<Result<std::optional<std::string>>> tailscale_up(std::chrono::milliseconds limit) {
  auto tool = find_tailscale();
  if (!tool) co_return std::unexpected(std::string("Tailscale is not installed"));
  auto executor = co_await asio::this_coro::executor;
  const std::vector<std::string> args{"up"};
  auto spawned = runtime::ChildProcess::spawn(executor, tailscale_command(*tool, false, args));
  if (!spawned)
    co_return std::unexpected("could not run tailscale: " +
                              ssh::start_error_cause(spawned.error()));
  runtime::ChildProcess child = std::move(*spawned);
  auto pieces = std::make_shared<runtime::Queue<std::optional<std::string>>>();
  runtime::spawn_background(forward_pieces(std::move(*child.take_stdout()), pieces));
  runtime::spawn_background(forward_pieces(std::move(*child.take_stderr()), pieces));
  struct Closer {
    std::shared_ptr<runtime::Queue<std::optional<std::string>>> queue;
    ~Closer() { queue->close(); }
  } closer{pieces};

  std::string collected;
  LoginUrlScanner scanner;
  int ended = 0;
  auto receive = [&]() -> asio::awaitable<std::optional<std::string>> {
    while (ended < 2) {
      auto piece = co_await pieces->pop();
      if (!piece) co_return std::nullopt;  // closed
      if (!*piece) {
        ++ended;
        continue;
      }
      collected.append(**piece);
      if (auto url = scanner.feed(**piece)) co_return url;
    }
    co_return std::nullopt;
  };
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(executor, limit);
  auto first = co_await runtime::on_strand(receive() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) {
    if (auto url = std::get<0>(first)) {
      keep_for_sign_in(std::move(child));
      co_return url;
    }
  }
  if (ended < 2) {
    // Still running with nothing to show: kept for the sign-in all the same.
    keep_for_sign_in(std::move(child));
    co_return std::optional<std::string>();
  }
  auto status = co_await child.wait();
  if (status && status->success()) co_return std::optional<std::string>();
  co_return std::unexpected(first_output_line(collected, "tailscale up failed"));
}

std::optional<int> pending_sign_in_pid() {
  std::lock_guard lock(pending_sign_in().mutex);
  if (!pending_sign_in().process) return std::nullopt;
  return pending_sign_in().process->pid();
}

asio::awaitable<std::optional<std::string>> tailscale_dns_name(std::chrono::milliseconds limit) {
  auto tool = find_tailscale();
  if (!tool) co_return std::nullopt;
  // Named: g++ 12 cannot take a braced list inside a coroutine's co_await.
  const std::vector<std::string> args{"status", "--json"};
  auto ran = co_await run_tailscale(tailscale_command(*tool, false, args), limit);
  if (!ran) co_return std::nullopt;
  auto status = parse_tailscale_json(ran->text);
  if (!status || !status->self) co_return std::nullopt;
  std::string name = status->self->dns_name;
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) co_return std::nullopt;
  co_return name;
}

asio::awaitable<std::optional<fs::path>> tailscale_serve_file() {
  auto dir = co_await store::resolve_data_dir();
  if (!dir) co_return std::nullopt;
  co_return *dir / "tailscale-serve";
}

asio::awaitable<std::optional<std::string>> tailscale_serve_target(
    const fs::path& tool, std::string_view host, std::chrono::milliseconds limit) {
  const std::string name(host);
  const std::vector<std::string> args{"serve", "status", "--json"};
  auto ran = co_await run_tailscale(tailscale_command(tool, false, args), limit);
  if (!ran) co_return std::nullopt;
  auto brace = ran->text.find('{');
  if (brace == std::string::npos) co_return std::nullopt;
  auto document = nlohmann::json::parse(ran->text.substr(brace), nullptr, false);
  if (document.is_discarded()) co_return std::nullopt;
  co_return serve_proxy_target(document, name);
}

namespace {
// Serving and stopping change one serve configuration: never at once.
runtime::AsyncMutex& tailscale_lock() {
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}
}  // namespace

asio::awaitable<ServeOutcome> tailscale_serve(std::string host, uint16_t port,
                                              std::chrono::milliseconds limit) {
  auto guard = co_await tailscale_lock().lock();
  auto tool = find_tailscale();
  if (!tool) co_return relay_bridge::need::Install{false};
  const std::string target = "http://127.0.0.1:" + std::to_string(port);
  auto record_file = co_await tailscale_serve_file();
  std::optional<std::string> record;
  if (record_file) {
    fs::path path = *record_file;
    auto read = [path] { return store::read_text_blocking(path); };
    auto text = co_await runtime::spawn_blocking(std::move(read));
    // An unreadable record counts as none.
    if (text && *text && **text) record = std::string(trim_white_space(***text));
  }
  auto current = co_await tailscale_serve_target(*tool, host, limit);
  if (current == target) co_return Serving{};
  if (current && current != record) co_return relay_bridge::need::Taken{*current};
  const std::vector<std::string> args{"serve", "--bg", "--yes", "--https=443", target};
  auto ran = co_await run_tailscale(tailscale_command(*tool, false, args), limit);
  if (!ran) co_return ServeFailed{ran.error()};
  if (ran->success) {
    if (record_file) (void)co_await store::write_atomic(*record_file, target + "\n");
    co_return Serving{};
  }
  if (auto url = tailscale_login_url(ran->text)) co_return relay_bridge::need::Https{url};
  if (tailscale_permission_denied(ran->text))
    co_return relay_bridge::need::Operator{operator_user()};
  co_return ServeFailed{first_output_line(ran->text, "tailscale serve failed")};
}

asio::awaitable<std::optional<std::string>> stop_tailscale_serve(std::chrono::milliseconds limit) {
  auto guard = co_await tailscale_lock().lock();
  auto marker = co_await tailscale_serve_file();
  if (!marker) co_return std::nullopt;
  fs::path path = *marker;
  auto read = [path] { return store::read_text_blocking(path); };
  auto text = co_await runtime::spawn_blocking(std::move(read));
  // Not there: this program never turned serving on (or turned it off).
  if (!text || !*text || !**text) co_return std::nullopt;
  const std::string ours(trim_white_space(***text));
  auto tool = find_tailscale();
  if (!tool) co_return std::nullopt;
  auto name = co_await tailscale_dns_name(limit);
  if (!name) co_return std::nullopt;
  auto remove_marker = [path] {
    std::error_code ec;
    fs::remove(path, ec);
  };
  auto served = co_await tailscale_serve_target(*tool, *name, limit);
  if (!served || *served != ours) {
    // Someone else serves there now, or nothing does: not ours to turn off.
    (void)co_await runtime::spawn_blocking(remove_marker);
    co_return std::nullopt;
  }
  const std::vector<std::string> args{"serve", "--https=443", "--set-path=/", "off"};
  auto ran = co_await run_tailscale(tailscale_command(*tool, false, args), limit);
  if (!ran) co_return std::nullopt;
  if (!ran->success) co_return std::string(trim_white_space(ran->text));
  (void)co_await runtime::spawn_blocking(remove_marker);
  co_return std::nullopt;
}

asio::awaitable<bool> can_repair_tailscale() { co_return false; }

asio::awaitable<TailscaleDiagnosis> check_tailscale(std::chrono::milliseconds limit) {
  auto tool = find_tailscale();
  const bool repair = co_await can_repair_tailscale();
  if (!tool) co_return relay_bridge::need::Install{repair};
  const std::vector<std::string> args{"status", "--json"};
  auto ran = co_await run_tailscale(tailscale_command(*tool, false, args), limit);
  std::optional<tailscale::Status> status;
  if (ran) status = parse_tailscale_json(ran->text);
  if (!status) co_return relay_bridge::need::Start{repair};
  // A running tool's state is its own to fix.
  co_return tailscale_backend_state(*status, status->backend_state == "Running" ? false : repair);
}

}  // namespace nolm::machines
