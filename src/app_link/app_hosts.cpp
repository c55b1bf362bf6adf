/*
 * Forwards commands to the newest connected app and brings its answer back to the waiting
 * coroutine. forward_to_app files a channel under the call's number in the host's map and sends
 * the frame; handle_reply finds that channel by connection and number and puts the outcome in it.
 * When a connection goes, remove_host answers the calls still waiting there. One mutex guards the
 * hosts and their maps.
 */
#include "app_link/app_hosts.h"

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_link/app_link.h"

namespace nolm::app_link {
namespace {

using json = nlohmann::json;
using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code, AppReply)>;

struct Host {
  std::uint64_t connection = 0;
  json offer;
  HostSend send;
  // Unanswered calls by call number. The waiting coroutine shares each slot, so either side may
  // let go first.
  std::map<std::uint64_t, std::shared_ptr<Slot>> waiting;
};

struct AppHosts {
  std::mutex mutex;
  std::vector<Host> list;  // newest last
};

AppHosts& app_hosts() {
  static auto* h = new AppHosts();
  return *h;
}

// Calls on all hosts draw from this one counter, so numbers are not consecutive per connection.
std::atomic<std::uint64_t> link_numbers{1};

constexpr const char* kClosed = "The Nolm app closed before it answered.";

}  // namespace

std::uint64_t next_link_number() { return link_numbers.fetch_add(1); }

void add_app_host(std::uint64_t connection, json offer, HostSend send) {
  auto& h = app_hosts();
  std::lock_guard lock(h.mutex);
  h.list.push_back(Host{connection, std::move(offer), std::move(send), {}});
}

HostRemoval remove_host(std::uint64_t connection) {
  auto& h = app_hosts();
  HostRemoval removal;
  std::map<std::uint64_t, std::shared_ptr<Slot>> waiting;
  {
    std::lock_guard lock(h.mutex);
    for (std::size_t i = 0; i < h.list.size(); ++i) {
      if (h.list[i].connection != connection) continue;
      // Read before the erase changes the size: of three hosts, only the one at index 2 was
      // current.
      removal.was_current = i + 1 == h.list.size();
      // Taken out so the callers are answered with the mutex free; a resumed caller locks it again
      // in ~WaitingEntry.
      waiting = std::move(h.list[i].waiting);
      h.list.erase(h.list.begin() + static_cast<std::ptrdiff_t>(i));
      removal.none_left = h.list.empty();
      break;
    }
  }
  for (auto& [call, slot] : waiting)
    slot->try_send(boost::system::error_code{}, std::string(kClosed));
  return removal;
}

void handle_reply(std::uint64_t connection, const json& reply) {
  auto number = reply.find("reply");
  // Without an unsigned number the reply matches no call, so it is dropped and the caller waits
  // on.
  if (number == reply.end() || !number->is_number_unsigned()) return;
  // Stays null when the reply has neither "err" nor "ok"; when it has both, "err" wins.
  AppReply outcome = json();
  if (auto err = reply.find("err"); err != reply.end()) {
    if (err->is_string()) {
      outcome = err->get<std::string>();
    } else {
      // An error that is no string is passed on as its JSON text. Invalid UTF-8 is replaced,
      // because dump() would otherwise throw here.
      outcome = AppFailure{err->dump(-1, ' ', false, json::error_handler_t::replace)};
    }
  } else if (auto ok = reply.find("ok"); ok != reply.end()) {
    outcome = *ok;
  }
  std::shared_ptr<Slot> slot;
  {
    auto& h = app_hosts();
    std::lock_guard lock(h.mutex);
    for (auto& host : h.list) {
      if (host.connection != connection) continue;
      auto it = host.waiting.find(number->get<std::uint64_t>());
      if (it == host.waiting.end()) return;
      // Taken out under the lock, so the first reply wins: a second one with the same number finds
      // no entry.
      slot = std::move(it->second);
      host.waiting.erase(it);
      break;
    }
  }
  if (slot) slot->try_send(boost::system::error_code{}, std::move(outcome));
}

json current_host_flag() {
  auto& h = app_hosts();
  std::lock_guard lock(h.mutex);
  return h.list.empty() ? json(false) : h.list.back().offer;
}

// dump() throws on a string that is not valid UTF-8; the caller gets the message as an error
// instead.
std::expected<std::string, std::string> write_json_text(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Drops the call's entry in its host's waiting map when the caller stops
// waiting, answered or not (a late reply then finds nothing).
class WaitingEntry {
 public:
  WaitingEntry(std::uint64_t connection, std::uint64_t call)
      : connection_(connection), call_(call) {}
  WaitingEntry(const WaitingEntry&) = delete;
  WaitingEntry& operator=(const WaitingEntry&) = delete;
  // Does nothing when a reply already took the entry or the host is gone.
  ~WaitingEntry() {
    auto& h = app_hosts();
    std::lock_guard lock(h.mutex);
    for (auto& host : h.list) {
      if (host.connection == connection_) host.waiting.erase(call_);
    }
  }

 private:
  // Numbers rather than a pointer to the host, since the list can move or erase its hosts while
  // the call waits.
  std::uint64_t connection_;
  std::uint64_t call_;
};

asio::awaitable<AppReply> forward_to_app(std::string command, json args) {
  auto executor = co_await asio::this_coro::executor;
  // Room for one message, so a reply that comes before the receive below starts is kept for it.
  auto slot = std::make_shared<Slot>(executor, 1);
  std::uint64_t call = 0;
  std::uint64_t connection = 0;
  {
    auto& h = app_hosts();
    std::lock_guard lock(h.mutex);
    if (h.list.empty()) co_return NoAppHost{};
    Host& host = h.list.back();
    call = next_link_number();
    connection = host.connection;
    auto args_text = write_json_text(args);
    if (!args_text) co_return std::move(args_text.error());
    auto cmd_text = write_json_text(json(command));
    if (!cmd_text) co_return std::move(cmd_text.error());
    // Keys in this order: args, call, cmd.
    std::string frame = "{\"args\":" + *args_text + ",\"call\":" + std::to_string(call) +
                        ",\"cmd\":" + *cmd_text + "}";
    host.waiting[call] = slot;
    // Runs with the mutex held, so `send` must not call back into a function here that locks it. A
    // quick reply waits for the mutex and then finds the entry. On false the entry is erased by
    // hand, as no WaitingEntry exists yet.
    if (!host.send(std::move(frame))) {
      host.waiting.erase(call);
      co_return NoAppHost{};
    }
  }
  WaitingEntry entry(connection, call);
  // No time limit: the host answers, or its entry goes and answers for it.
  auto [ec, reply] = co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
  // The wait itself ended without a message, for example by cancellation.
  if (ec) co_return std::string(kClosed);
  co_return reply;
}

}  // namespace nolm::app_link
