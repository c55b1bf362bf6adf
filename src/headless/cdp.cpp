/*
 * Carries DevTools messages between coroutines and a browser's two pipes. A call registers a reply
 * slot under its id, then queues a message that the writer thread puts on the pipe. The reader
 * thread parses what comes back, and the router settles the slot by id or hands an event to the
 * tab code. When the pipe ends, the reader reports the loss, which removes the link and fails the
 * calls still waiting on that browser. The mutexes of links, tabs and pending replies are taken
 * one at a time here.
 */
#include "headless/cdp.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "headless/automation_hooks.h"
#include "headless/settings.h"
#include "headless/tab_records.h"
#include "runtime/clock.h"

namespace nolm::headless {

namespace {

// The generation ties the entry to one start of a browser, so a loss fails the calls made to that
// start and not those of its successor in the same session.
struct PendingCdpReply {
  std::uint64_t generation = 0;
  std::shared_ptr<ReplySlot> slot;
};

struct PendingReplies {
  std::mutex mutex;
  std::map<std::int32_t, PendingCdpReply> entries;
};

PendingReplies& pending_cdp_replies() {
  static auto* pending = new PendingReplies();
  return *pending;
}

// Both counters serve all sessions, so the map of pending replies needs no session in its key.
std::atomic<std::int32_t> cdp_ids{kFirstCdpId};
std::atomic<std::uint64_t> generations{1};

// A waiter already gone leaves the channel full or closed; both are fine.
void settle(const PendingCdpReply& entry, Result<json> outcome) {
  entry.slot->try_send(boost::system::error_code{}, std::move(outcome));
}

// A reply, a timeout and a loss can race for the same entry. Removing it under the lock means at
// most one of them gets it.
std::optional<PendingCdpReply> take_pending(std::int32_t id) {
  auto& pending = pending_cdp_replies();
  std::lock_guard lock(pending.mutex);
  auto it = pending.entries.find(id);
  if (it == pending.entries.end()) return std::nullopt;
  auto entry = std::move(it->second);
  pending.entries.erase(it);
  return entry;
}

bool is_string(const json& value, std::string_view key) {
  return value.is_object() && value.contains(key) && value[std::string(key)].is_string();
}

}  // namespace

std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  std::string out = std::to_string(limit.count() / 1000) + ".";
  // Adding 1000 keeps the leading zeros: 50 ms gives 1050, then "050", then "05". For 250 ms the
  // result is "0" and "." and "25". The remainder is not zero here, so the trimming stops at a
  // digit.
  std::string fraction = std::to_string(1000 + limit.count() % 1000).substr(1);
  while (fraction.back() == '0') fraction.pop_back();
  return out + fraction;
}

asio::awaitable<std::expected<Result<json>, NoReply>> wait_for_reply(
    ReplySlot& slot, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  // The `||` takes the first side to succeed and cancels the other. as_tuple turns a closed slot
  // into a plain result; as an exception it would not count as a success, and the wait would go on
  // until the timer.
  auto first = co_await (slot.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return std::unexpected(NoReply::timed_out);
  auto [ec, outcome] = std::get<0>(std::move(first));
  if (ec) co_return std::unexpected(NoReply::closed);
  co_return std::move(outcome);
}

std::int32_t next_cdp_id() { return cdp_ids.fetch_add(1); }
std::uint64_t next_generation() { return generations.fetch_add(1); }

std::optional<std::string> frame_message(const json& message) {
  std::string framed;
  try {
    framed = message.dump();
  } catch (const json::exception&) {
    return std::nullopt;  // text that is not UTF-8
  }
  // The NUL marks the end of a message on the pipe. dump() escapes control characters, so the json
  // before it holds no NUL of its own.
  framed.push_back('\0');
  return framed;
}

Result<json> reply_outcome(const json& reply) {
  if (reply.contains("error")) {
    const json& error = reply["error"];
    if (is_string(error, "message")) return std::unexpected(error["message"].get<std::string>());
    return std::unexpected(std::string("the page refused the command"));
  }
  if (reply.contains("result")) return reply["result"];
  return json(nullptr);
}

bool send_cdp_message(std::string_view session_id, const json& message) {
  auto framed = frame_message(message);
  if (!framed) return true;
  auto& all = browser_links();
  std::lock_guard lock(all.mutex);
  auto it = all.links.find(session_id);
  if (it == all.links.end()) return true;
  // Sending under the links mutex is cheap, as push only queues, and it keeps the link from being
  // dropped meanwhile.
  return !it->second.outgoing.send(std::move(*framed));
}

asio::awaitable<Result<json>> cdp_call(std::string session_id, std::string method, json params,
                                       std::optional<std::string> cdp_session) {
  std::int32_t id = next_cdp_id();
  json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (cdp_session) message["sessionId"] = *cdp_session;
  std::optional<std::uint64_t> generation;
  {
    auto& all = browser_links();
    std::lock_guard lock(all.mutex);
    auto it = all.links.find(session_id);
    if (it != all.links.end()) generation = it->second.generation;
  }
  if (!generation) co_return std::unexpected(std::string("Chromium is not running"));

  auto executor = co_await asio::this_coro::executor;
  auto slot = std::make_shared<ReplySlot>(executor, 1);
  {
    auto& pending = pending_cdp_replies();
    std::lock_guard lock(pending.mutex);
    // Registered before the message goes out, because the reader thread may route the reply before
    // the send even returns; with no entry that reply would not reach this call.
    pending.entries[id] = PendingCdpReply{*generation, slot};
  }
  if (send_cdp_message(session_id, message)) {
    take_pending(id);
    co_return std::unexpected(std::string("Chromium is not running"));
  }

  auto limit = headless_settings().call_limit;
  auto reply = co_await wait_for_reply(*slot, limit);
  if (reply) co_return std::move(*reply);
  if (reply.error() == NoReply::closed)
    co_return std::unexpected(std::string("Chromium exited before answering"));
  // With the entry gone, a late reply settles nothing, and the map does not grow with calls that
  // were given up.
  take_pending(id);
  co_return std::unexpected(method + " timed out after " + seconds_text(limit) + "s");
}

void send_cdp_command(std::string_view session_id, std::string_view cdp_session,
                      std::string_view method, json params) {
  // No entry is registered for this id, so the reply has no waiter. Taking the id from this
  // layer's range still matters: the router would hand a low one to the automation as an answer to
  // its own call.
  json message = {{"id", next_cdp_id()},
                  {"sessionId", cdp_session},
                  {"method", method},
                  {"params", std::move(params)}};
  (void)send_cdp_message(session_id, message);
}

Result<> send_to_tab(std::int32_t tab_id, json message) {
  std::string session;
  std::optional<std::string> cdp_session;
  {
    // The ids are copied out so that the records mutex is released before the send takes the links
    // mutex. An unknown tab and a detached one both leave `cdp_session` empty.
    auto& table = tab_records();
    std::lock_guard lock(table.mutex);
    for (const auto& record : table.records) {
      if (record.id != tab_id) continue;
      session = record.session_id;
      cdp_session = record.cdp_session;
      break;
    }
  }
  if (!cdp_session) return std::unexpected(std::string("that tab is gone"));
  message["sessionId"] = *cdp_session;
  if (send_cdp_message(session, message)) return std::unexpected(std::string("that tab is gone"));
  return {};
}

// Runs on the reader thread, in the order messages arrive. Replies are told from events by "id",
// and then by range: 1073741824 and up is looked up among the pending calls, while 7 goes to the
// automation for the tab of its "sessionId".
void handle_cdp_message(std::string_view session_id, const json& message) {
  if (!message.is_object()) return;
  auto id_it = message.find("id");
  // A reply's id is an integer that fits a signed 64-bit value; a message
  // with any other "id" is an event.
  const bool reply = id_it != message.end() && id_it->is_number_integer() &&
                     !(id_it->is_number_unsigned() && id_it->get<std::uint64_t>() > INT64_MAX);
  if (reply) {
    // The low 32 bits are the id.
    auto id = static_cast<std::int32_t>(static_cast<std::uint32_t>(
        id_it->is_number_unsigned() ? id_it->get<std::uint64_t>()
                                    : static_cast<std::uint64_t>(id_it->get<std::int64_t>())));
    auto outcome = reply_outcome(message);
    if (id >= kFirstCdpId) {
      if (auto entry = take_pending(id)) {
        settle(*entry, std::move(outcome));
        return;
      }
      // Nobody waits for this reply: it answers a fire-and-forget command or a call that timed
      // out. Its targetInfo, if it has one, can still refresh the tab.
      if (outcome) {
        json info = outcome->is_object() && outcome->contains("targetInfo")
                        ? (*outcome)["targetInfo"]
                        : json(nullptr);
        update_tab_from_target_info(info);
      }
      return;
    }
    if (!is_string(message, "sessionId")) return;
    auto tab = tab_for_cdp_session(message["sessionId"].get<std::string>());
    if (tab) deliver_tab_reply(*tab, id, std::move(outcome));
    return;
  }

  std::optional<std::int32_t> tab;
  std::string cdp_session;
  bool has_session = is_string(message, "sessionId");
  if (has_session) {
    cdp_session = message["sessionId"].get<std::string>();
    tab = tab_for_cdp_session(cdp_session);
  }
  if (!is_string(message, "method")) return;
  const std::string& method = message["method"].get_ref<const std::string&>();
  json params = message.contains("params") ? message["params"] : json(nullptr);

  if (method == "Target.attachedToTarget") return on_target_attached(session_id, params);
  if (method == "Target.targetDestroyed") return on_target_destroyed(session_id, params);
  if (method == "Target.targetInfoChanged") {
    json info =
        params.is_object() && params.contains("targetInfo") ? params["targetInfo"] : json(nullptr);
    return update_tab_from_target_info(info);
  }
  if (method == "Browser.downloadWillBegin" && !has_session)
    return download_began(session_id, params);
  if (method == "Browser.downloadProgress" && !has_session) return download_progressed(params);
  // The events above concern targets or the whole browser and may come without a known tab. Those
  // below need one, so events of an unknown DevTools session end here.
  if (!tab) return;
  if (method == "Page.frameNavigated") return on_frame_navigated(*tab, params);
  if (method == "Page.frameStartedLoading" || method == "Page.frameStoppedLoading" ||
      method == "Page.loadEventFired") {
    return on_loading_event(session_id, *tab, method, params);
  }
  if (method == "Inspector.targetCrashed") return tab_crashed(*tab);
  if (method == "Runtime.consoleAPICalled") return on_console_called(*tab, params);
  if (method == "Runtime.exceptionThrown") return on_exception_thrown(*tab, params);
  if (method == "Page.javascriptDialogOpening" && has_session) {
    return on_dialog_opening(session_id, *tab, cdp_session, params);
  }
}

void on_browser_lost(std::string_view session_id, std::uint64_t generation) {
  std::optional<BrowserLink> lost;
  {
    auto& all = browser_links();
    std::lock_guard lock(all.mutex);
    auto it = all.links.find(session_id);
    // The reader of an earlier browser may report its loss after the session has started a new
    // one. A loss of generation 4 must leave a link of generation 5 in place.
    if (it != all.links.end() && it->second.generation == generation) {
      lost.emplace(std::move(it->second));
      all.links.erase(it);
    }
  }
  if (lost) {
    // Dropped outside the mutex and before the tabs are told; this closes the queue and so ends
    // the writer.
    lost.reset();
    log_line("[headless] Chromium for " + log_safe(session_id) + " exited");
    detach_session_tabs(session_id);
    for (const auto& tab : list_tabs(session_id)) browser_lost_for_tab(tab.id);
  }
  // This runs even when the link was already taken out elsewhere, so calls to a browser closed on
  // purpose fail too. The link goes before this sweep, so a call that registers later finds that
  // link gone when it sends. The slots are settled after the mutex is released.
  std::vector<PendingCdpReply> failed;
  {
    auto& pending = pending_cdp_replies();
    std::lock_guard lock(pending.mutex);
    for (auto it = pending.entries.begin(); it != pending.entries.end();) {
      if (it->second.generation != generation) {
        ++it;
        continue;
      }
      failed.push_back(std::move(it->second));
      it = pending.entries.erase(it);
    }
  }
  for (const auto& entry : failed) settle(entry, std::unexpected(std::string("Chromium exited")));
}

std::size_t pending_reply_count() {
  auto& pending = pending_cdp_replies();
  std::lock_guard lock(pending.mutex);
  return pending.entries.size();
}

// Owns the writing end, so returning closes the pipe into Chromium. pop gives none only once the
// queue is closed and drained, so what was queued before a close is still written first.
void run_writer(std::shared_ptr<OutgoingQueue> queue, platform::PipeEnd to_browser) {
  while (auto buffer = queue->pop()) {
    std::string_view left = *buffer;
    while (!left.empty()) {
      // A write may take only part of the buffer: of 70000 bytes 65536 may go first, and `left`
      // then holds the other 4464.
      ssize_t n = ::write(to_browser.get(), left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // Chromium has gone; its reader reports the loss
      left.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

void read_pipe_messages(platform::PipeEnd from_browser, std::size_t message_cap,
                        const std::function<void(const json&)>& route,
                        const std::function<void()>& over_cap) {
  std::string message;
  char buffer[8192];
  auto parse = [&route](std::string_view bytes) {
    // With exceptions turned off, bad json comes back as a discarded value; it is skipped and
    // reading goes on.
    auto parsed = json::parse(bytes, nullptr, false);
    if (!parsed.is_discarded()) route(parsed);
  };
  for (;;) {
    ssize_t n = ::read(from_browser.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    // One read may end a message and begin the next. The finished one is routed at once, together
    // with what earlier reads left, and the rest waits in `message`.
    while (!chunk.empty()) {
      auto end = chunk.find('\0');
      if (end == std::string_view::npos) {
        message.append(chunk);
        break;
      }
      message.append(chunk.substr(0, end));
      chunk.remove_prefix(end + 1);
      parse(message);
      message.clear();
    }
    // Checked once per read, on the unfinished message only, so it can pass the cap by at most one
    // 8192-byte read. Clearing it keeps the cut-off text from being parsed after the loop.
    if (message.size() > message_cap) {
      over_cap();
      message.clear();
      break;
    }
  }
  if (!message.empty()) parse(message);
}

void run_reader(std::string session_id, platform::PipeEnd from_browser, std::uint64_t generation,
                std::size_t message_cap, std::shared_ptr<std::atomic<bool>> done) {
  read_pipe_messages(
      std::move(from_browser), message_cap,
      [&session_id](const json& message) { handle_cdp_message(session_id, message); },
      [&] {
        log_line("[headless] Chromium for " + log_safe(session_id) + " sent a message over " +
                 std::to_string(message_cap) + " bytes; closing it");
      });
  // The loss is reported after the last message was routed, so a reply that made it through is
  // delivered and not failed. `done` is set last and may be null.
  on_browser_lost(session_id, generation);
  if (done) *done = true;
}

void start_pipe_threads(const std::string& session_id, std::shared_ptr<OutgoingQueue> queue,
                        platform::PipeEnd to_browser, platform::PipeEnd from_browser,
                        std::uint64_t generation, std::shared_ptr<std::atomic<bool>> reader_done) {
  // The cap is read once, so a later change of settings does not reach a running browser. The
  // detached threads own their pipe ends and a copy of the session id, so nothing of the caller's
  // needs to outlive this call.
  std::size_t cap = headless_settings().message_cap;
  std::thread(run_writer, std::move(queue), std::move(to_browser)).detach();
  std::thread(run_reader, session_id, std::move(from_browser), generation, cap,
              std::move(reader_done))
      .detach();
}

}  // namespace nolm::headless
