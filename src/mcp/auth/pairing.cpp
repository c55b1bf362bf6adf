/*
 * Makes, issues and redeems pairing codes. pair_assistant switches remote access on if needed,
 * polls its state until there is a public address, then has issue_pairing put a new code into the
 * shared tables. redeem_pairing_code later takes that code out again on behalf of a client. Both
 * sides drop expired codes first, and both use the normalised form of a code as the key.
 */
#include "mcp/auth/pairing.h"

#include "base/uuid.h"
#include "remote_access/remote_access.h"
#include "runtime/runtime.h"

namespace nolm::mcp::auth {
namespace {

// Bounds the memory spent on counting failures by client id.
constexpr std::size_t kFailureTableLimit = 4096;

// "wss://host/" → "https://host/mcp".
std::string endpoint_address(std::string address) {
  if (auto at = address.find("wss://"); at != std::string::npos) address.replace(at, 6, "https://");
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address + "/mcp";
}

}  // namespace

// Byte 65 gives 65 mod 30 = 5, the letter F; byte 52 gives 22, the digit 2. With fewer bytes than
// `count` the code is shorter.
std::string make_pairing_code(std::span<const std::uint8_t> bytes, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < bytes.size(); ++i)
    out += kPairingAlphabet[bytes[i] % kPairingAlphabet.size()];
  return out;
}

// Undoes the display form and loose typing: "abcd-2345" becomes "ABCD2345", the form used as the
// table's key. Other bytes, non-ASCII ones included, are dropped.
std::string normalize_pairing_code(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c >= 'a' && c <= 'z')
      out += static_cast<char>(c - 'a' + 'A');
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      out += c;
  }
  return out;
}

void purge_expired_pairings(AuthTables& tables, Monotonic now, std::chrono::seconds life) {
  // A code exactly as old as `life` is already expired.
  std::erase_if(tables.pairings,
                [&](const auto& entry) { return now - entry.second.created >= life; });
}

namespace {

// A fresh code, pending from now, answered with the endpoint's address.
protocol::response::AssistantPairing issue_pairing(Auth& auth, bool read_only, std::string url) {
  Uuid uuid = new_uuid_v4();
  std::string code = make_pairing_code(std::span(uuid.bytes.data(), 8), 8);
  PendingPairing pending{read_only, auth.mono_now()};
  auto now = auth.mono_now();
  auto life = auth.limits().pairing_life;
  auth.with_tables([&](AuthTables& tables) {
    purge_expired_pairings(tables, now, life);
    // Should the same code still be pending, the new entry takes its place with its own flag and
    // start time.
    tables.pairings.insert_or_assign(code, pending);
  });
  protocol::response::AssistantPairing pairing;
  pairing.url = std::move(url);
  // The hyphen is for reading only: "ABCD2345" is shown as "ABCD-2345" while the table holds it
  // without.
  pairing.code = code.substr(0, 4) + "-" + code.substr(4);
  pairing.expires_in_secs = static_cast<std::uint64_t>(life.count());
  pairing.read_only = read_only;
  return pairing;
}

}  // namespace

asio::awaitable<Result<protocol::response::AssistantPairing>> pair_assistant(
    Auth& auth, bool read_only, std::optional<std::string> replaces, events::EventSink& sink) {
  // The replaced code goes before anything that can fail, so it stays unusable even when no new
  // one is issued.
  if (replaces) {
    std::string key = normalize_pairing_code(*replaces);
    auth.with_tables([&key](AuthTables& tables) { tables.pairings.erase(key); });
  }
  auto state = relay_bridge::remote_access_state();
  // Remembered from before the switch, so that a failure turns off only what this call turned on.
  const bool was_on = state && state->on;
  if (!was_on) {
    // Known at once: waiting out the deadline, with remote access left on
    // and retrying, would only end in the same reason.
    if (!(state && state->tailscale)) {
      // Refuses only when the relay is known to be empty; a lookup that gives no value goes on to
      // the switch.
      auto relay = co_await remote_access::configured_relay();
      if (relay && relay->empty()) co_return std::unexpected(std::string(kNoRelay));
    }
    // Only the switch is asked for: the stored Tailscale choice stays.
    CO_TRY_DISCARD(co_await remote_access::remote_access_apply(true, std::nullopt, sink));
  }
  // A pairing that fails leaves remote access as it found it.
  auto failed =
      [&](std::string reason) -> asio::awaitable<Result<protocol::response::AssistantPairing>> {
    // The outcome is ignored so that the caller gets the original reason, not one from switching
    // off.
    if (!was_on) (void)co_await remote_access::remote_access_apply(false, std::nullopt, sink);
    co_return std::unexpected(std::move(reason));
  };
  const Monotonic deadline = auth.mono_now() + auth.limits().pairing_deadline;
  std::string address;
  for (;;) {
    state = relay_bridge::remote_access_state();
    // Looked at before the deadline, so an address that appears on the last poll still counts.
    if (state && state->address) {
      address = *state->address;
      break;
    }
    // Someone else turned it off while this call waited, so there is nothing to restore and
    // `failed` is not used.
    if (!state || !state->on)
      co_return std::unexpected(std::string("Remote access was turned off."));
    if (auth.mono_now() >= deadline) {
      // An error seen earlier does not end the wait, since a later poll may still find an address.
      if (state->error) co_return co_await failed(*state->error);
      co_return co_await failed("Remote access is still starting. Try again in a minute.");
    }
    co_await runtime::sleep_for(auth.limits().pairing_poll);
  }
  co_return issue_pairing(auth, read_only, endpoint_address(std::move(address)));
}

std::optional<bool> redeem_pairing_code(Auth& auth, std::string_view typed,
                                        const std::string& client_id) {
  std::string key = normalize_pairing_code(typed);
  auto now = auth.mono_now();
  const Limits& limits = auth.limits();
  // Lookup and removal share one hold of the lock, so of two requests with the same code just one
  // gets it.
  return auth.with_tables([&](AuthTables& tables) -> std::optional<bool> {
    purge_expired_pairings(tables, now, limits.pairing_life);
    auto spent = tables.failures.find(client_id);
    // Checked before the lookup, so a client at its limit does not use up a code even by typing a
    // right one. With the limit at 10, the tenth failure is still counted and the eleventh attempt
    // stops here.
    if (spent != tables.failures.end() && spent->second >= limits.failures_per_client)
      return std::nullopt;
    if (auto found = tables.pairings.find(key); found != tables.pairings.end()) {
      bool read_only = found->second.read_only;
      tables.pairings.erase(found);
      return read_only;
    }
    // Registration's own rate bounds the clients; the table is bounded too.
    if (spent == tables.failures.end() && tables.failures.size() >= kFailureTableLimit)
      tables.failures.clear();
    // A client's first failure creates its entry at zero and raises it to one. Successful
    // redemptions leave the count as it is.
    ++tables.failures[client_id];
    return std::nullopt;
  });
}

}  // namespace nolm::mcp::auth
