/*
 * Reads what a running pi writes and sends each line to its place. A line is first offered to the
 * commands waiting for a reply; otherwise it is parsed and goes to a dialog or through the mapper
 * to the engine's hook. Lines are handled one at a time, each finished before the next is read,
 * which keeps events in order. When the output ends, waiting commands are failed, the engine is
 * told, and the desk entry is closed, in that order.
 */
#include "harness/pi/output.h"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "harness/harness.h"
#include "harness/pi/mapper.h"
#include "store/secret_masking.h"

namespace nolm::pi {

namespace {

const records::HarnessKind kPi = records::HarnessKind::Kind::Pi;

// Stores the window where the mapper finds it at the run's end. On failure the earlier value stays
// in use.
asio::awaitable<void> reread_context_window(PiRpc rpc) {
  auto state = co_await rpc.call("get_state", nullptr);
  if (!state) {
    log_line("[pi] could not re-read the context window: " + log_safe(state.error()));
    co_return;
  }
  if (auto window = pi_context_window(*state)) rpc.context_window()->store(*window);
}

struct Loop {
  // Refers to the parameter of read_pi_output, so a Loop must not outlive that coroutine.
  PiOutput& out;
  PiMapState state;

  asio::awaitable<void> failure(std::string stage, std::string detail, const std::string& raw) {
    co_await harness::log_parse_failure(kPi, out.session_id, std::move(stage), std::move(detail),
                                        raw);
  }

  asio::awaitable<void> line(const std::string& raw) {
    if (std::getenv("NOLM_PI_TRACE")) {
      std::fputs((pi_trace_line(out.session_id, raw) + "\n").c_str(), stderr);
    }
    auto routed = out.rpc.route_response(raw);
    if (std::holds_alternative<route::NotJson>(routed)) {
      co_await failure("parse", "not JSON", raw);
      co_return;
    }
    if (auto* reply = std::get_if<route::Reply>(&routed)) {
      // A reply nobody waits for is logged; either way it goes no further, since replies are not
      // events.
      if (!reply->delivered) co_await failure("stray_response", "no caller waiting", raw);
      co_return;
    }
    auto event = read_pi_event(raw);
    if (!event) {
      co_await failure("parse", event.error().to_string(), raw);
      co_return;
    }
    if (std::holds_alternative<event::Unknown>(*event)) {
      co_await failure("unknown_line", describe_unmodelled_line(raw), raw);
      co_return;
    }
    if (auto* request = std::get_if<event::ExtensionUiRequest>(&*event)) {
      // A newer pi of the session owns the desk: this run's dialogs have no card to go to.
      auto desk = find_pi_desk(out.session_id);
      // With the desk dropped, the dialog is refused instead of being shown under another run.
      if (desk && desk->registration != out.registration) desk.reset();
      // Captures the line by reference, which holds because open_pi_dialog is awaited before this
      // call returns.
      std::function<asio::awaitable<void>(std::string)> unsupported = [this,
                                                                       &raw](std::string detail) {
        return failure("unsupported_request", std::move(detail), raw);
      };
      const PiDesk* own_desk = desk ? &*desk : nullptr;
      co_await open_pi_dialog(out.rpc, own_desk, *request, std::move(unsupported));
      co_return;
    }
    if (std::holds_alternative<event::ModelChanged>(*event)) {
      // Spawned, not awaited: the reply to get_state arrives through this same reader, so waiting
      // here would block the line that ends the wait.
      asio::co_spawn(co_await asio::this_coro::executor, reread_context_window(out.rpc),
                     asio::detached);
    }
    for (auto& agent_event : map_pi_event(*event, state)) {
      // Checked for each event just before it is handed on, so an interrupt that came while an
      // earlier one was awaited still counts.
      if (out.rpc.was_interrupted()) mark_aborted_turn(agent_event);
      if (out.hooks.finish_turn) co_await out.hooks.finish_turn(std::move(agent_event));
    }
  }
};

bool is_blank(std::string_view line) { return trim_white_space(line).empty(); }

}  // namespace

std::string pi_trace_line(std::string_view session_id, std::string_view line) {
  // Masked before the cut: a secret sliced at the limit might no longer be recognised.
  std::string text = store::mask_secret_values(line).text;
  // Cut at a character boundary.
  size_t chars = 0, cut = 0;
  while (cut < text.size() && chars < 400) {
    // Takes one lead byte, then its continuation bytes (10xxxxxx). The limit counts characters, so
    // 400 two-byte ones keep 800 bytes.
    ++cut;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    ++chars;
  }
  text.resize(cut);
  return "[pi " + std::string(session_id) + " <<] " + text;
}

asio::awaitable<void> read_pi_output(PiOutput out, runtime::PipeReader stdout_pipe) {
  // Read in pieces of 8192 bytes; a line may be any length.
  stdout_pipe.set_read_size(8192);
  Loop loop{out, PiMapState{out.session_id, out.seq, out.rpc.context_window()}};
  while (true) {
    auto line = co_await stdout_pipe.read_line();
    if (!line) {
      log_line("[pi stdout err] " + log_safe(line.error()));
      break;
    }
    // A line without a value is the normal end of output; a read error above ends the loop the
    // same way, after logging.
    if (!*line) break;
    if (is_blank(**line)) continue;
    co_await loop.line(**line);
  }
  // With the reader gone no reply can arrive, so commands still waiting would otherwise hang.
  out.rpc.fail_pending();
  // The engine ends a running turn, shown only, and tells of what was queued.
  if (out.hooks.agent_exit) co_await out.hooks.agent_exit(std::string(kPiStopped));
  co_await end_pi_session(out.session_id, out.registration);
}

asio::awaitable<void> read_pi_stderr(runtime::PipeReader stderr_pipe,
                                     std::shared_ptr<harness::StderrTail> tail) {
  auto logged = co_await harness::log_agent_stderr(kPi, std::move(stderr_pipe), std::move(tail));
  if (!logged) log_line("Failed to read pi stderr: " + log_safe(logged.error()));
}

asio::awaitable<void> route_oneoff_output(runtime::PipeReader stdout_pipe, PiRpc rpc) {
  while (true) {
    auto line = co_await stdout_pipe.read_line();
    // An error and the end of output are treated alike; the waiting commands then fail below.
    if (!line || !*line) break;
    (void)rpc.route_response(**line);
  }
  rpc.fail_pending();
}

}  // namespace nolm::pi
