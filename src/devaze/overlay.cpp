#include "devaze/overlay.h"

#include <algorithm>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/async_mutex.h"
#include "runtime/blocking.h"
#include "runtime/child_process.h"
#include "runtime/runtime.h"
#include "shared/devaze_prefs.h"
#include "store/data_dir.h"
#include "store/session_index.h"

namespace nolm::devaze {

namespace fs = std::filesystem;

namespace {

struct OverlayChild {
  runtime::ChildProcess process;
  std::optional<runtime::PipeWriter> input;
};

struct OverlaySlot {
  runtime::AsyncMutex lock;
  std::optional<OverlayChild> child;  // guarded by lock
  std::mutex settings_lock;
  OverlaySettings settings;  // guarded by settings_lock
};

OverlaySlot& slot() {
  static auto* s = new OverlaySlot();
  return *s;
}

OverlaySettings overlay_settings() {
  auto& s = slot();
  std::lock_guard lock(s.settings_lock);
  return s.settings;
}

// "nolm-devaze" in this program's own folder, when it is there.
std::optional<fs::path> devaze_executable() {
  fs::path program;
  if (auto chosen = overlay_settings().program) {
    program = *chosen;
  } else {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    program = self.parent_path() / "nolm-devaze";
  }
  std::error_code ec;
  if (!fs::exists(program, ec)) return std::nullopt;
  return program;
}

// Still running: the overlay has not ended and the question did not fail.
bool still_running(OverlayChild& child) {
  auto status = child.process.try_wait();
  return status && !*status;
}

asio::awaitable<void> pause_briefly() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(10));
  co_await timer.async_wait(asio::use_awaitable);
}

// SIGTERM, then SIGKILL once the grace is over; errors of both are ignored.
asio::awaitable<void> end_overlay(OverlayChild child) {
  ::kill(child.process.pid(), SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + overlay_settings().stop_grace;
  while (still_running(child)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child.process.kill();
      (void)co_await child.process.wait();
      break;
    }
    co_await pause_briefly();
  }
}

bool summon_key(std::string_view key) {
  return key == "control" || key == "option" || key == "command";
}

}  // namespace

void set_overlay_settings(OverlaySettings settings) {
  auto& s = slot();
  std::lock_guard lock(s.settings_lock);
  s.settings = std::move(settings);
}

asio::awaitable<Result<>> configure_devaze(std::string key) {
  if (key != "off" && !summon_key(key)) co_return std::unexpected("unknown devaze key " + key);
  if (key != "off") {
    auto save_key = [key] { return save_devaze_pref("key", key); };
    auto saved = co_await runtime::spawn_blocking(std::move(save_key));
    if (!saved) co_return std::unexpected("could not save the devaze key: " + saved.error());
    if (!*saved) co_return std::unexpected("could not save the devaze key: " + saved->error());
  }
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));

  auto& s = slot();
  auto held = co_await s.lock.lock();
  if (key == "off") {
    std::optional<OverlayChild> child = std::move(s.child);
    s.child.reset();
    if (child) co_await end_overlay(std::move(*child));
    co_return Result<>{};
  }
  // A running overlay is neither restarted nor told of the new key.
  if (s.child && still_running(*s.child)) co_return Result<>{};

  auto program = devaze_executable();
  if (!program) co_return Result<>{};
  const fs::path log = dir / "devaze.log";
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log_fd < 0)
    co_return std::unexpected(std::string("could not open the devaze's log: ") +
                              std::strerror(errno));
  runtime::Command command;
  command.argv = {program->string(), "--child"};
  command.env = runtime::Environment::current();
  command.env.set("NOLM_HOME", dir.string());
  command.std_in = runtime::Stdio::piped();
  command.std_out = runtime::Stdio::from_fd(log_fd);
  command.std_err = runtime::Stdio::from_fd(log_fd);
  // Quitting the app leaves it running; it sees its input end and goes.
  command.kill_on_drop = false;
  auto started = runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), command);
  ::close(log_fd);
  if (!started)
    co_return std::unexpected("could not start Nolm Devaze: " + started.error().reason());
  std::optional<runtime::PipeWriter> input = started->take_stdin();
  s.child.reset();
  s.child.emplace(OverlayChild{std::move(*started), std::move(input)});
  co_return Result<>{};
}

asio::awaitable<bool> devaze_running() {
  auto& s = slot();
  auto held = co_await s.lock.lock();
  if (!s.child) co_return false;
  auto status = s.child->process.try_wait();
  // A question that failed tells nothing of the overlay: its record stays.
  if (!status) co_return false;
  if (!*status) co_return true;
  s.child.reset();
  co_return false;
}

asio::awaitable<bool> send_to_devaze(std::string line) {
  auto& s = slot();
  auto held = co_await s.lock.lock();
  if (!s.child || !s.child->input) co_return false;
  line += '\n';
  auto written = co_await s.child->input->write_all(line);
  co_return written.has_value();
}

asio::awaitable<Result<>> devaze_done(std::string session_id, std::optional<std::string> note,
                                      const nlohmann::json* rows) {
  // An id the store would refuse names no session; a blank or a control
  // character (a line break above all) would split or forge the line.
  const bool plain =
      std::ranges::none_of(session_id, [](unsigned char c) { return c <= ' ' || c == 0x7f; });
  const bool usable = plain && store::check_log_id(session_id);
  if (!usable) co_return std::unexpected(std::string("not a session id"));
  std::string line;
  if (!note) {
    line = "done " + session_id;
  } else {
    // The keys happen to sort as the overlay reads them: id, note, rows.
    nlohmann::json waiting = nlohmann::json::object();
    waiting["id"] = session_id;
    waiting["note"] = *note;
    waiting["rows"] = rows && !rows->is_null() ? *rows : nlohmann::json::array();
    line = "waiting " + waiting.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (!co_await send_to_devaze(std::move(line)))
    co_return std::unexpected(std::string("Nolm Devaze isn't running"));
  co_return Result<>{};
}

}  // namespace nolm::devaze
