#pragma once
// The in-memory state of the MCP authorisation (registration times, issued
// codes, live access tokens, pairing codes), its clocks and limits, and the
// lock of "mcp.json". One per process in the product; a test program makes
// its own with its own clocks, limits and file.
//
// Lock order: the store lock (asynchronous, around every load-change-save
// of "mcp.json") before the tables' lock (blocking, short, never held
// across a suspension point), never the reverse.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "runtime/async_mutex.h"

namespace nolm::mcp::auth {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Monotonic = std::chrono::steady_clock::time_point;
using Utc = std::chrono::system_clock::time_point;

struct Clock {
  std::function<Monotonic()> monotonic;
  std::function<Utc()> utc;  // the times written into "mcp.json"
  static Clock system();
};

struct Limits {
  std::chrono::seconds code_life{300};         // an authorisation code
  std::chrono::seconds access_life{3600};      // an access token
  std::chrono::seconds refresh_life{2592000};  // a grant's refresh token
  std::chrono::seconds pairing_life{600};      // a pairing code
  std::uint32_t failures_per_client = 10;      // after the tenth a client tries no more
  std::chrono::seconds registration_window{60};
  std::size_t registrations_per_window = 20;
  std::chrono::seconds unused_client_life{86400};
  std::size_t unused_clients = 100;  // at this many, the oldest go down to one fewer
  std::chrono::milliseconds pairing_poll{500};
  std::chrono::seconds pairing_deadline{150};
};

// An issued authorisation code, kept under its digest.
struct PendingCode {
  std::string client_id;
  std::string redirect_uri;
  std::string code_challenge;
  bool read_only = false;
  Monotonic created;
};

// A live access token, kept under its digest.
struct AccessEntry {
  std::string grant_id;
  bool read_only = false;
  Monotonic issued;
};

struct PendingPairing {
  bool read_only = false;
  Monotonic created;
};

struct AuthTables {
  std::deque<Monotonic> registration_times;  // oldest first
  std::unordered_map<std::string, PendingCode> codes;
  std::unordered_map<std::string, AccessEntry> access;
  std::map<std::string, PendingPairing> pairings;  // by the eight characters
  // Failed redemptions by client id. A page or client that guesses spends
  // only its own attempts, never the user's pending codes.
  std::unordered_map<std::string, std::uint32_t> failures;
};

class Auth {
 public:
  // `store_path` none: "mcp.json" in the data directory.
  explicit Auth(std::optional<fs::path> store_path = std::nullopt, Clock clock = Clock::system(),
                Limits limits = {});
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // The product's own, built on first use and never destroyed.
  static Auth& process();

  const Clock& clock() const { return clock_; }
  const Limits& limits() const { return limits_; }
  Monotonic mono_now() const { return clock_.monotonic(); }
  Utc utc_now() const { return clock_.utc(); }

  asio::awaitable<Result<fs::path>> store_path() const;
  runtime::AsyncMutex& store_lock() { return store_lock_; }

  // Runs `f(tables)` under the tables' lock; `f` must not suspend.
  template <class F>
  auto with_tables(F&& f) {
    std::lock_guard lock(tables_mutex_);
    return std::forward<F>(f)(tables_);
  }

 private:
  std::optional<fs::path> store_path_;
  Clock clock_;
  Limits limits_;
  runtime::AsyncMutex store_lock_;
  std::mutex tables_mutex_;
  AuthTables tables_;
};

}  // namespace nolm::mcp::auth
