// This server's link to an organisation at the site: the device code, its
// approval poll, the status kept in step with the site, and the unlink.
#include <mutex>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account/account_internal.h"
#include "events/event_sink.h"
#include "runtime/async_mutex.h"
#include "runtime/background.h"
#include "store/data_dir.h"

namespace nolm::account {
namespace {

using detail::seconds;
using detail::site_request;
using detail::string_at;
// The link's instants only measure time from now, so a change of the wall
// clock moves none of them.
using LinkInstant = std::chrono::steady_clock::time_point;
// Links this server to an organisation through a device code: starting stores a pending link and
// spawns a poll, which asks the site until the code is approved, refused or expired. The stored
// link and the pending state change under an async lock held across requests, while a plain mutex
// guards the in-memory state for short sections without a wait. Each pending link carries a
// generation number, by which a poll notices that it was cancelled or replaced. The status call
// compares the stored link with the site, and unlinking withdraws it there before removing it
// here.
LinkInstant link_now() { return detail::steady_now(); }
using Json = nlohmann::json;

constexpr std::uint64_t kReuseAbove = 60;
constexpr std::uint64_t kDefaultLifetime = 600;
constexpr std::uint64_t kDefaultInterval = 3;
constexpr std::uint64_t kSlowDownStep = 5;
// The most seconds from now that an instant, and so a wait, can hold: the
// site's lifetime and interval are cut to it only so that nothing overflows.
std::uint64_t longest_seconds() {
  const auto unit = std::chrono::duration_cast<std::chrono::nanoseconds>(seconds(1)).count();
  const auto room = (LinkInstant::max() - link_now()).count();
  // Guards the division and answers 0 when no time can be represented. The 1 taken off below
  // leaves a margin for the time that passes before a caller adds the result to a later now.
  if (unit <= 0 || room <= 0) return 0;
  return static_cast<std::uint64_t>(room / unit) - 1;
}

// Starting, cancelling, the status, unlinking and the end of an approval
// poll run one at a time under it; the state lock comes after it.
runtime::AsyncMutex& link_lock() {
  // An async mutex because its holders wait on requests and files, which must not block a thread.
  static auto* m = new runtime::AsyncMutex();
  return *m;
}

struct PendingLink {
  std::string device_code;  // secret: never shown nor logged
  PendingLinkView view;
  // Set when the request carried the token of a link already stored for the same site; lets a late
  // approval be recognised as a renewal of that server.
  std::optional<std::string> previous_server_id;
  LinkInstant expiry;
  std::uint64_t generation = 0;
};

struct LinkState {
  std::mutex lock;
  std::optional<PendingLink> pending;
  std::optional<std::string> last_error;
  // None makes the next status call ask the site at once.
  std::optional<LinkInstant> last_checked;
  // Counts up for each new code and is kept when `pending` is cleared, so an old poll can't match
  // a later link.
  std::uint64_t generation = 0;
};
// The state under its lock, for one short section.
struct LockedLinkState {
  // Holds the mutex until the object goes out of scope. No co_await may come in that scope: the
  // coroutine could resume on another thread, and other callers would block meanwhile.
  std::unique_lock<std::mutex> hold;
  LinkState& state;
};
LockedLinkState lock_link_state() {
  static auto* s = new LinkState();
  return {std::unique_lock(s->lock), *s};
}

std::string not_linked() { return "This server isn't linked to an org."; }

Result<std::string> required_string(const Json& answer, const std::string& base,
                                    std::string_view key) {
  if (auto value = string_at(answer, key)) return std::move(*value);
  return std::unexpected(base + " sent no " + std::string(key));
}

// The interfaces open these addresses and the client prints them.
Result<std::string> required_address(const Json& answer, const std::string& base,
                                     std::string_view key) {
  // A missing key fails here with the "sent no" text; an address with another scheme, such as
  // "ftp", or without a host fails below.
  auto value = TRY(required_string(answer, base, key));
  auto parts = http::url_parts(value);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty())
    return std::unexpected(base + " sent no usable " + std::string(key));
  return value;
}

std::optional<std::uint64_t> whole_number(const Json& answer, std::string_view key) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find(key);
  if (it == answer.end()) return std::nullopt;
  // Values such as -1, 3.5 or "600" in quotes give none, and the callers then use their defaults.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

bool current(const LinkState& s, std::uint64_t generation) {
  return s.pending && s.pending->generation == generation;
}

std::string cancelled_on() { return std::string("Cancelled on ") + NOLM_SITE_DOMAIN + "."; }

struct Outcome {
  std::optional<org_link::Held> approved;
  std::optional<std::string> failed;
};

// `base` is taken by value because the detached task outlives the call that started it; `sink` is
// a reference and must outlive the task.
asio::awaitable<void> poll_org_link_approval(std::string base, events::EventSink& sink,
                                             std::uint64_t generation, std::uint64_t interval) {
  Outcome outcome;
  std::optional<std::string> previous_server_id;
  while (!outcome.approved && !outcome.failed) {
    co_await detail::sleep_seconds(interval);
    std::string device_code;
    LinkInstant expiry;
    {
      auto locked = lock_link_state();
      LinkState& s = locked.state;
      // Cancelled or replaced before this round's request: the poll ends without touching state
      // that now belongs to someone else.
      if (!current(s, generation)) co_return;
      // Copied out so that the mutex is released before the request.
      device_code = s.pending->device_code;
      expiry = s.pending->expiry;
      previous_server_id = s.pending->previous_server_id;
    }
    std::optional<Json> asked = Json{{"deviceCode", device_code}};
    auto answer = co_await site_request("POST", base + "/api/link/token", std::nullopt, asked,
                                        std::chrono::seconds(10));
    std::optional<Json> body;
    if (answer) body = detail::json_body(*answer);
    if (body && answer->status >= 200 && answer->status <= 299) {
      outcome.approved = held_from_answer(*body, base);
      if (!outcome.approved) outcome.failed = base + " sent a credential this server can't read.";
      break;
    }
    if (body) {
      auto error = string_at(*body, "error");
      if (error == "slow_down") {
        // From the default of 3, repeated "slow_down" answers give waits of 8, 13 and so on, up to
        // what an instant can hold.
        interval = std::min(interval + kSlowDownStep, longest_seconds());
        continue;
      }
      if (error == "access_denied") {
        outcome.failed = cancelled_on();
        break;
      }
      if (error == "expired_token") {
        outcome.failed = "The code expired before anyone approved it.";
        break;
      }
    }
    // No answer, an unreadable body or any other error leaves the outcome empty, so the loop asks
    // again until the expiry has passed.
    if (link_now() > expiry) outcome.failed = "The code expired before anyone approved it.";
  }

  // Not held while polling, so a cancel or a new start can get in. That is why the generation is
  // checked again once the lock is held.
  auto guard = co_await link_lock().lock();
  bool still = false;
  {
    auto locked = lock_link_state();
    LinkState& s = locked.state;
    still = current(s, generation);
    if (outcome.failed && still) {
      s.pending.reset();
      s.last_error = outcome.failed;
      s.last_checked = link_now();
    }
  }
  if (outcome.failed) {
    // A failure of a replaced poll is dropped, so it can't overwrite the state of the newer code.
    if (still) sink.emit("org_link_changed", nullptr);
    co_return;
  }
  org_link::Held& link = *outcome.approved;
  if (still) {
    auto saved = co_await save_org_link(link);
    {
      auto locked = lock_link_state();
      LinkState& s = locked.state;
      if (current(s, generation)) {
        s.pending.reset();
        s.last_error.reset();
        // There is no caller to answer, so a failed save is shown through the status as the last
        // error.
        if (!saved) s.last_error = saved.error();
      }
      // The credential is new, so the status call waits a full check interval before asking about
      // it.
      s.last_checked = link_now();
    }
    sink.emit("org_link_changed", nullptr);
    co_return;
  }
  // Cancelled or replaced while the request was out: kept only when it
  // renews the server that is stored, else withdrawn.
  if (previous_server_id && link.server_id == *previous_server_id) {
    auto stored = co_await load_org_link();
    // Read again because the link may have been removed or replaced meanwhile. If the code was
    // asked for while "s1" was stored, and "s1" is both approved and still stored, the new token
    // replaces the old one; if the file is gone, the approval is withdrawn below.
    if (stored && stored->server_id == *previous_server_id) {
      if (co_await save_org_link(link)) sink.emit("org_link_changed", nullptr);
      co_return;
    }
  }
  co_await site_request("DELETE", link.site + "/api/link/server", link.token, std::nullopt,
                        std::chrono::seconds(10));
}

}  // namespace

asio::awaitable<Result<std::filesystem::path>> org_link_path() {
  auto resolved = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(resolved));
  co_return dir / "org-link.json";
}

asio::awaitable<std::optional<org_link::Held>> load_org_link() {
  // A data directory that can't be resolved also reads as no link.
  auto path = co_await org_link_path();
  co_return co_await detail::load_record<org_link::Held>(std::move(path));
}

// Takes no lock itself: the callers here already hold the link lock, which they could not take
// twice.
asio::awaitable<Result<>> save_org_link(std::optional<org_link::Held> link) {
  co_return co_await detail::save_record("org-link.json", link);
}

asio::awaitable<Result<>> adopt_org_link(events::EventSink& sink, org_link::Held link) {
  {
    auto guard = co_await link_lock().lock();
    // On failure the pending code and its poll stay as they were.
    if (auto saved = co_await save_org_link(std::move(link)); !saved) co_return saved;
    auto locked = lock_link_state();
    LinkState& s = locked.state;
    // A poll still running finds its generation gone and ends, or treats an approval already on
    // its way as late.
    s.pending.reset();
    s.last_error.reset();
    s.last_checked = link_now();
  }
  sink.emit("org_link_changed", nullptr);
  co_return Result<>{};
}

asio::awaitable<Result<PendingLinkView>> start_org_link(events::EventSink& sink) {
  auto guard = co_await link_lock().lock();
  {
    auto locked = lock_link_state();
    LinkState& s = locked.state;
    // With 61 seconds left the same code is answered again; with exactly 60 a new one is asked
    // for.
    if (s.pending && s.pending->expiry - link_now() > seconds(kReuseAbove))
      co_return s.pending->view;
  }
  auto stored = co_await load_org_link();
  std::string base = account_base_url();
  if (base.empty()) {
    co_return std::unexpected(std::string(kNoAccountSite));
  }
  const bool same_site = stored && stored->site == base;
  std::string name = co_await detail::machine_name();
  Json body = {{"name", std::move(name)}};
  // The stored token goes out only when its site equals the current base address, so it is not
  // sent to a different site.
  if (same_site) body["token"] = stored->token;
  auto sent = co_await site_request("POST", base + "/api/link", std::nullopt, body,
                                    std::chrono::seconds(10));
  if (!sent) co_return std::unexpected("Couldn't reach " + base + ": " + sent.error());
  // Parsed before the status is looked at, because a refusal carries its reason in the body. An
  // error page that is not JSON is therefore reported as an odd answer.
  auto answer = detail::parse_json_body(*sent);
  if (!answer) co_return std::unexpected(base + " answered oddly: " + answer.error());
  if (sent->status < 200 || sent->status > 299) {
    std::string why = string_at(*answer, "error_description")
                          .value_or(string_at(*answer, "error").value_or("no reason given"));
    co_return std::unexpected(base + " refused: " + why);
  }
  PendingLinkView view;
  auto url = CO_TRY(required_address(*answer, base, "verificationUriComplete"));
  auto short_url = CO_TRY(required_address(*answer, base, "verificationUri"));
  auto code = CO_TRY(required_string(*answer, base, "userCode"));
  view.url = std::move(url);
  view.short_url = std::move(short_url);
  view.code = std::move(code);
  view.expires_in_secs = whole_number(*answer, "expiresIn").value_or(kDefaultLifetime);
  std::uint64_t interval = whole_number(*answer, "interval").value_or(kDefaultInterval);
  // A zero interval would make the poll ask without any pause.
  if (interval == 0) interval = 1;
  interval = std::min(interval, longest_seconds());
  std::uint64_t generation = 0;
  {
    auto locked = lock_link_state();
    LinkState& s = locked.state;
    generation = ++s.generation;
    s.last_error.reset();
    auto device_code = CO_TRY(required_string(*answer, base, "deviceCode"));
    std::optional<std::string> previous;
    if (same_site) previous = stored->server_id;
    // The view keeps the lifetime as the site sent it, while the expiry uses the capped value in
    // account seconds: 600 is ten minutes normally, or 30 seconds when a second is set to 50 ms.
    s.pending = PendingLink{std::move(device_code), view, std::move(previous),
                            link_now() + seconds(std::min(view.expires_in_secs, longest_seconds())),
                            generation};
  }
  // Started after the pending link is in place, since the poll ends when it finds no link of its
  // generation.
  runtime::spawn_background(poll_org_link_approval(base, sink, generation, interval));
  sink.emit("org_link_changed", nullptr);
  co_return view;
}

// Leaves the stored link alone and sends nothing to the site; the poll finds out when it next
// looks at the state.
asio::awaitable<void> cancel_org_link(events::EventSink& sink) {
  auto guard = co_await link_lock().lock();
  {
    auto locked = lock_link_state();
    LinkState& s = locked.state;
    s.pending.reset();
    s.last_error.reset();
  }
  sink.emit("org_link_changed", nullptr);
}

std::optional<PendingLinkView> pending_link_view() {
  auto locked = lock_link_state();
  LinkState& s = locked.state;
  // An expired code is hidden even before its poll has cleared it.
  if (!s.pending || s.pending->expiry <= link_now()) return std::nullopt;
  return s.pending->view;
}

asio::awaitable<OrgLinkState> org_link_status(events::EventSink& sink) {
  OrgLinkState state;
  {
    auto guard = co_await link_lock().lock();
    auto link = co_await load_org_link();
    bool ask = false;
    if (link) {
      auto locked = lock_link_state();
      LinkState& s = locked.state;
      LinkInstant at = link_now();
      if (!s.last_checked || at - *s.last_checked >= seconds(detail::kCheckEvery)) {
        // Noted before the request, so a check that fails also counts and an unreachable site is
        // not asked on every call.
        s.last_checked = at;
        ask = true;
      }
    }
    if (ask) {
      auto answer = co_await site_request("GET", link->site + "/api/link/server", link->token,
                                          std::nullopt, std::chrono::seconds(5));
      // The site no longer accepts this token, so the link is removed here too.
      if (answer && answer->status == 401) {
        if (co_await save_org_link(std::nullopt)) {
          sink.emit("org_link_changed", nullptr);
          link.reset();
        } else {
          auto locked = lock_link_state();
          LinkState& s = locked.state;
          // The file could not be removed: the link is still shown, and the next call asks again
          // instead of waiting out the interval.
          s.last_checked.reset();
        }
      } else if (answer) {
        auto body = detail::json_body(*answer);
        std::optional<std::string> name;
        std::optional<org_link::LinkedOrg> org;
        // Checked first because indexing a missing key of a mutable object would insert it.
        if (body && body->is_object() && body->contains("server"))
          name = string_at((*body)["server"], "name");
        if (body && body->is_object() && body->contains("org") && (*body)["org"].is_object()) {
          auto id = string_at((*body)["org"], "id");
          auto org_name = string_at((*body)["org"], "name");
          auto slug = string_at((*body)["org"], "slug");
          if (id && org_name && slug) org = org_link::LinkedOrg{*id, *org_name, *slug};
        }
        // Needs the name and a complete organisation, so a partial or error body changes nothing,
        // and equal values cause neither a write nor an event.
        if (name && org && (*name != link->server_name || *org != link->org)) {
          link->server_name = std::move(*name);
          link->org = std::move(*org);
          // If the save fails, this answer still shows the new names while the file keeps the old
          // ones.
          if (co_await save_org_link(link)) sink.emit("org_link_changed", nullptr);
        }
      }
    }
    if (link) state.linked = shown_link(*link);
  }
  // Comes before the lock below: it takes the same mutex, which is not recursive, and would
  // deadlock after it.
  state.pending = pending_link_view();
  auto locked = lock_link_state();
  LinkState& s = locked.state;
  state.error = s.last_error;
  co_return state;
}

asio::awaitable<Result<OrgUnlinkResult>> unlink_org(events::EventSink& sink) {
  OrgUnlinkResult result;
  {
    auto guard = co_await link_lock().lock();
    {
      auto locked = lock_link_state();
      LinkState& s = locked.state;
      // Done before the link is loaded, so a pending code is dropped even when the server turns
      // out not to be linked.
      s.pending.reset();
      s.last_error.reset();
    }
    auto link = co_await load_org_link();
    if (!link) co_return std::unexpected(not_linked());
    auto answer = co_await site_request("DELETE", link->site + "/api/link/server", link->token,
                                        std::nullopt, std::chrono::seconds(10));
    // A 401 counts as told, because the site already refuses this credential. No answer or a
    // status such as 500 leads to the warning.
    const bool told =
        answer && ((answer->status >= 200 && answer->status <= 299) || answer->status == 401);
    // The file goes whether or not the site was told. If it can't be removed, the error is
    // returned and no event is sent.
    CO_TRY_VOID(co_await save_org_link(std::nullopt));
    result.org = link->org;
    result.site = link->site;
    if (!told) {
      result.warning = "Couldn't reach " + link->site +
                       ", so its Servers page still lists this server. Unlink it there too.";
    }
  }
  sink.emit("org_link_changed", nullptr);
  co_return result;
}

}  // namespace nolm::account
