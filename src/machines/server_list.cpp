/*
 * Keeps the saved list of machines together with what hangs on each id: a token in the credential
 * store and a cache file. An add first reaches the machine with no lock held, then takes
 * servers_file_lock, reads the list, stores the token, writes the list and only afterwards swaps
 * the tunnel. save_servers takes no lock itself, so whoever changes the list must hold it from the
 * read to the write. The sweep of leftover tokens runs under the same lock, and so cannot drop one
 * whose entry is just being added. The remaining functions work on addresses, ids and messages and
 * touch no file.
 */
#include "machines/server_list.h"

#include <openssl/sha.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <cctype>
#include <filesystem>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "app_link/app_link.h"
#include "base/crash_points.h"
#include "base/log.h"
#include "base/path_id.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "events/event_sink.h"
#include "machines/machine_link.h"
#include "machines/machine_tunnels.h"
#include "runtime/background.h"
#include "runtime/blocking.h"
#include "ssh/address.h"
#include "ssh/forward.h"
#include "store/credentials.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::machines {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Allocated once and never freed, so a coroutine that still holds or awaits the mutex while the
// process exits does not meet a destroyed object.
runtime::AsyncMutex& servers_file_mutex() {
  static auto* m = new runtime::AsyncMutex();
  return *m;
}

// This machine's own server keeps no cache, so "local" gets no path unless
// only reading is asked. The folder is made whatever the id.
asio::awaitable<std::optional<fs::path>> server_cache_path(const std::string& id,
                                                           bool local_too = false) {
  // The id becomes part of a file name, so only the checked text from PathId is used: "3fa9c01b"
  // gives "server-cache/3fa9c01b.json".
  auto safe = PathId::of(id, PathIdForm::machine);
  auto dir = co_await store::data_subdir("server-cache");
  if (!safe || (id == "local" && !local_too) || !dir) co_return std::nullopt;
  co_return *dir / (safe->text() + ".json");
}

// The answer is dropped because the list is already written when this runs: an app that cannot be
// reached must not turn a finished save into a failure.
asio::awaitable<void> ask_app_to_reload() {
  (void)co_await app_link::forward_to_app("reload_servers", nullptr);
}

}  // namespace

asio::awaitable<Result<ServersFileLock>> servers_file_lock() {
  // Changes within this process queue here first, so only one of them at a time goes on to the
  // lock file. When that one cannot be taken, the early return destroys the guard and lets the
  // next change in.
  auto guard = co_await servers_file_mutex().lock();
  auto file_or = co_await store::lock_store_file("servers.json");
  auto file = CO_TRY(std::move(file_or));
  co_return ServersFileLock(std::move(guard), std::move(file));
}

// Takes no lock. A reader that writes nothing back may call it as it is; one that goes on to
// save_servers must hold servers_file_lock already, or it may overwrite a change made in between.
asio::awaitable<Result<std::vector<ServerConfig>>> read_servers() {
  auto path_or = co_await servers_path();
  auto path = CO_TRY(std::move(path_or));
  auto read = co_await store::read_json_file<std::vector<ServerConfig>>(path);
  if (!read) co_return std::unexpected(read.error().message);
  co_return std::move(*read);
}

asio::awaitable<Result<>> save_servers(const std::vector<ServerConfig>& machines,
                                       events::EventSink& sink) {
  auto path_or = co_await servers_path();
  auto path = CO_TRY(std::move(path_or));
  auto written = co_await store::write_json_file(path, machines, store::Durability::Synced);
  // Returning before the notices below keeps the app and the sink from being told of a list that
  // never reached the disk.
  if (!written) co_return written;
  // Detached, so the save does not wait for the app. The coroutine takes no arguments and
  // therefore holds no reference to this call's list or sink once the call has ended.
  asio::co_spawn(co_await asio::this_coro::executor, ask_app_to_reload(), asio::detached);
  sink.emit("servers_written", nullptr);
  // A task of its own that the save does not wait for, on the process-wide
  // sink, which outlives it (a caller's own sink may not).
  runtime::spawn_background(announce_share_state(events::EventSink::global()));
  co_return Result<>{};
}

std::expected<ServerConfig, std::string> find_machine_by_name(
    const std::vector<ServerConfig>& machines, std::string_view reference) {
  // A full pass over the ids comes before any name is looked at, so a machine named like another
  // one's id cannot hide that other one, wherever the two stand in the list.
  for (const auto& m : machines) {
    if (m.id == reference) return m;
  }
  // Pointers into the caller's list, which does not change during the call; the answer itself is a
  // copy.
  std::vector<const ServerConfig*> named;
  for (const auto& m : machines) {
    if (m.name == reference) named.push_back(&m);
  }
  if (named.empty())
    return std::unexpected("no machine named " + std::string(reference) +
                           " \u2014 `nolm machine ls` lists them");
  if (named.size() > 1) {
    std::string ids;
    // Two machines named "box" with ids "a1" and "b2" end in "name one by id: a1, b2".
    for (const auto* m : named) ids += (ids.empty() ? "" : ", ") + m->id;
    return std::unexpected(std::to_string(named.size()) + " machines are named " +
                           std::string(reference) + " \u2014 name one by id: " + ids);
  }
  return *named.front();
}

// The reference is taken by value because the coroutine suspends while the list loads, and a view
// of the caller's text could be gone by then.
asio::awaitable<std::expected<ServerConfig, std::string>> require_machine_on(
    std::string reference) {
  auto found = find_machine_by_name(co_await load_servers(), reference);
  if (!found) co_return found;
  if (found->off)
    co_return std::unexpected(found->name + " is turned off \u2014 `nolm machine connect " +
                              found->name + "` turns it on");
  co_return found;
}

std::optional<std::string> machine_name_taken(const std::vector<ServerConfig>& machines,
                                              std::string_view name, std::string_view id) {
  // The entry with the given id is skipped, so a machine may be saved again under its own name.
  // Names are compared exactly: "Box" and "box" do not clash.
  for (const auto& m : machines) {
    if (m.id != id && m.name == name)
      return "another machine is already named " + std::string(name) + " \u2014 pick another name";
  }
  return std::nullopt;
}

namespace {

// Why "ws://…"/"wss://…" is not a URL with a host, or none: an authority
// of a bracketed IP literal or a registered name (unreserved characters,
// percent escapes and sub-delimiters), an optional user part before "@",
// and a port of digits only, not empty after its ":".
std::optional<std::string> url_fault(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // An IP literal has colons of its own, so its end is the bracket and not the first colon:
  // "[::1]:7317" gives the host "[::1]" and the port "7317". The text between the brackets is not
  // examined.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return "unclosed IP literal";
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return "invalid host";
    if (!after.empty()) port = after.substr(1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return "no host";
  if (!host.starts_with('[')) {
    for (char c : host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
      if (!ok) return "invalid host";
    }
  }
  // A ":" with no port after it is refused too: "ws://" without its
  // slashes reads as the host "ws" and an empty port.
  if (authority.size() != host.size() && port.empty()) return "invalid port";
  for (char c : port) {
    if (c < '0' || c > '9') return "invalid port";
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> server_ws_url(std::string_view address) {
  std::string text(trim_white_space(address));
  while (text.ends_with('/')) text.pop_back();
  std::string url;
  if (text.starts_with("http://")) {
    url = "ws://" + text.substr(7);
  } else if (text.starts_with("https://")) {
    url = "wss://" + text.substr(8);
  } else if (text.starts_with("ws://") || text.starts_with("wss://")) {
    url = text;
  } else {
    url = "ws://" + text;
  }
  if (auto fault = url_fault(url)) return std::unexpected("not an address: " + *fault);
  return url;
}

std::string address_host(std::string_view address) {
  // A URL with a host: a scheme, "://", then an authority that is not empty.
  const size_t scheme = address.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::string(address);
  for (char c : address.substr(0, scheme)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::string(address);
  }
  std::string_view authority = address.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::string(address);
    host = authority.substr(0, close + 1);
  } else {
    // Without a colon find gives npos, and substr then takes the whole authority.
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::string(address);
  return std::string(host);
}

// The SSH destination wins over the address when there are both: "me@box" gives "box" whatever the
// url says.
std::string server_default_name(const std::optional<std::string>& ssh_destination,
                                std::string_view url) {
  if (ssh_destination) {
    const size_t at = ssh_destination->rfind('@');
    return at == std::string::npos ? *ssh_destination : ssh_destination->substr(at + 1);
  }
  return address_host(url);
}

std::string new_server_id() { return to_string(new_uuid_v4()).substr(0, 8); }

std::optional<AdoptedServer> adopt_discovered_server(
    DiscoveredServer found, const std::map<std::string, std::string>& known_ids) {
  auto url = server_ws_url(found.address);
  if (!url) return std::nullopt;
  // Looked up by name and not by address, so a machine found again at another address keeps its
  // id. This has to come before `found` is moved into the answer.
  auto known = known_ids.find(found.name);
  std::string id = known != known_ids.end() ? known->second : new_server_id();
  return AdoptedServer{std::move(found), std::move(*url), std::move(id)};
}

std::string relayed_server_id(std::string_view via_id, std::string_view machine_id) {
  std::string bytes = "nolm-relayed";
  // The NUL marks where one part ends. Without it the pairs "ab", "c" and "a", "bc" would be
  // hashed from the same bytes and get the same id.
  bytes += '\0';
  bytes += via_id;
  bytes += '\0';
  bytes += machine_id;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "via-";
  // Each byte gives two digits, the high half first: 0x3f adds "3" and then "f". With "via-" the
  // id is always 20 characters long.
  for (int i = 0; i < 8; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 0xF];
  }
  return id;
}

std::string tailscale_reach_note(std::string_view address, std::string message) {
  constexpr std::string_view kTailnet = ".ts.net";
  std::string_view host = address;
  if (auto scheme = host.find("://"); scheme != std::string_view::npos) {
    host.remove_prefix(scheme + 3);
    host = host.substr(0, host.find("://"));
  }
  host = host.substr(0, host.find_first_of(":/"));
  if (host.ends_with(kTailnet))
    return "Only reachable over Tailscale. Turn Tailscale on here and it connects.";
  return message;
}

std::optional<std::string> strip_cli_prefix(std::string_view text) {
  constexpr std::string_view kPrefix = "nolm: ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = trim_white_space(text.substr(kPrefix.size()));
  if (rest.empty()) return std::nullopt;
  // The first character's full upper case, which may be several ("\u00df": "SS").
  const size_t first = utf8_step(rest, 0).length;
  std::string upper;
  icu::StringByteSink<std::string> sink(&upper);
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale is ICU's root locale, which keeps the result independent of the system's
  // language; under Turkish rules "i" would become a dotted capital.
  icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(rest.data(), static_cast<int32_t>(first)), sink,
                            nullptr, status);
  if (U_FAILURE(status)) upper = std::string(rest.substr(0, first));
  return upper + std::string(rest.substr(first));
}

namespace {

// The entry that describes the same machine: the same SSH destination and
// port (or both without one), else for a direct machine the same address.
ServerConfig* same_machine(std::vector<ServerConfig>& machines, const ServerConfig& wanted) {
  for (auto& m : machines) {
    if (wanted.ssh ? m.ssh == wanted.ssh : (!m.ssh && m.url == wanted.url)) return &m;
  }
  return nullptr;
}

// What reaching a machine yields before the list is touched. The record has no name or id yet;
// connect_machine sets both under the lock. The forward is set only on the way over SSH.
struct Reached {
  ServerConfig record;
  std::string token;
  std::optional<ssh::SshTunnel> forward;
};

asio::awaitable<Result<Reached>> reach_new_machine(std::string address,
                                                   std::optional<std::string> token,
                                                   events::EventSink& sink) {
  Reached out;
  // Whether a token was given picks the way, not what it holds: a blank one is an error here and
  // does not fall back to SSH.
  if (token) {
    auto url = CO_TRY(server_ws_url(address));
    out.token = std::string(trim_white_space(*token));
    if (out.token.empty())
      co_return std::unexpected(
          std::string("a token is required \u2014 it is in the server's serve-token file"));
    CO_TRY_DISCARD(co_await machine_hello(url, out.token));
    out.record.url = url;
    co_return out;
  }
  auto target = CO_TRY(ssh::parse_ssh_address(address));
  auto forward = co_await ssh::open_ssh_tunnel(target, ssh::server_adding_reporter(sink));
  if (!forward)
    co_return std::unexpected(
        ssh::explain_ssh_failure(forward.error(), ssh::ssh_login_command(target)));
  // The hello goes through the local end of the tunnel, so success shows that the forward works
  // and that the far server takes the token.
  auto welcome = co_await machine_hello(tunnel_address(forward->local_port), forward->token,
                                        kHelloLimit, HelloEnd::drop);
  if (!welcome) {
    // A broken tunnel shows up here only as a failed hello. The last line SSH itself wrote, when
    // there is one, is closer to the cause and is preferred.
    auto line = ssh::last_stderr_line(*forward->stderr_log);
    co_return std::unexpected(line ? *line : welcome.error());
  }
  // The address is optional for an SSH machine, so one that does not parse is passed over without
  // failing the add.
  if (forward->tunnel_url) {
    if (auto url = server_ws_url(*forward->tunnel_url)) out.record.url = *url;
  }
  out.record.ssh = target;
  out.token = forward->token;
  // Moves the tunnel out, so the address and token had to be read from it before this line.
  out.forward.emplace(std::move(*forward));
  co_return out;
}

}  // namespace

asio::awaitable<Result<MachineState>> connect_machine(std::string name, std::string address,
                                                      std::optional<std::string> token,
                                                      events::EventSink& sink) {
  // Done before the lock is taken: a slow login or hello would otherwise hold up every other
  // change to the list.
  auto reached_or = co_await reach_new_machine(std::move(address), std::move(token), sink);
  auto reached = CO_TRY(std::move(reached_or));
  ServerConfig record = std::move(reached.record);

  // Declared outside the block because the lock is released at its closing brace, while the tunnel
  // work after it still needs the record.
  ServerConfig result;
  {
    auto guard = co_await servers_file_lock();
    if (!guard) co_return std::unexpected(guard.error());
    auto machines_or = co_await read_servers();
    auto machines = CO_TRY(std::move(machines_or));
    ServerConfig* entry = same_machine(machines, record);
    std::string given(trim_white_space(name));
    // No name given is the default name, for a listed machine as well.
    record.name = !given.empty() ? given
                                 : server_default_name(
                                       record.ssh ? std::optional<std::string>(record.ssh->dest)
                                                  : std::nullopt,
                                       record.url);
    // Settled before the name check, which skips the entry with this id. A listed machine keeps
    // its id, and with it its token key and its cache file.
    record.id = entry ? entry->id : new_server_id();
    if (auto taken = machine_name_taken(machines, record.name, record.id))
      co_return std::unexpected(*taken);
    if (entry) {
      // The fresh record replaces the entry as a whole, so what must survive a reconnect has to be
      // copied here. A field that is not copied takes the value it has in the new record.
      record.beta = entry->beta;
      record.ignored = entry->ignored;
      record.extra = entry->extra;
      if (!record.boat) record.boat = entry->boat;
      *entry = record;
    } else {
      machines.push_back(record);
    }
    // The token goes first. If the process stops between the two writes, a new machine leaves a
    // token without an entry, which the sweep can find; the other order would leave an entry
    // without a token.
    if (auto stored = co_await store::store_credential(server_key(record.id), reached.token);
        !stored)
      co_return std::unexpected(stored.error());
    crash_point("machine token stored");
    // A token stored for a list that could not be written stays; the
    // sweep at the next start drops one that no entry names.
    if (auto saved = co_await save_servers(machines, sink); !saved)
      co_return std::unexpected(saved.error());
    result = record;
  }
  // Comes after the save, so a failed one leaves the old tunnel in place. It runs for a direct
  // machine too, which may have been given up its former forward, and it must precede keep_tunnel,
  // which uses the same id.
  co_await drop_machine_tunnel(result.id);
  if (reached.forward) keep_tunnel(result.id, std::move(*reached.forward));
  co_return MachineState{
      .machine = std::move(result), .error = std::nullopt, .status = "connected"};
}

asio::awaitable<void> drop_unlisted_tokens() {
  auto guard = co_await servers_file_lock();
  if (!guard) {
    log_line("[servers sweep err] " + log_safe(guard.error()));
    co_return;
  }
  auto machines = co_await read_servers();
  // A list that cannot be read must not pass for an empty one: every stored token would then look
  // unlisted and be dropped.
  if (!machines) {
    log_line("[servers sweep err] " + log_safe(machines.error()));
    co_return;
  }
  auto stored = co_await store::read_credentials();
  if (!stored) {
    log_line("[servers sweep err] " + log_safe(stored.error()));
    co_return;
  }
  std::set<std::string> listed;
  for (const auto& machine : *machines) listed.insert(server_key(machine.id));
  // The key of an empty id is the part all machine tokens share. Credentials that do not start
  // with it belong to something else and are left alone.
  const std::string prefix = server_key("");
  for (const auto& [key, value] : *stored) {
    if (!key.starts_with(prefix) || listed.contains(key)) continue;
    if (auto dropped = co_await store::store_credential(key, std::nullopt); !dropped) {
      log_line("[servers sweep err] " + log_safe(dropped.error()));
      // One token that cannot be dropped does not keep the sweep from the others.
      continue;
    }
    log_line("[servers sweep] dropped the token of " + log_safe(key.substr(prefix.size())) +
             ", a machine the list no longer names");
  }
}

asio::awaitable<std::vector<std::string>> read_server_cache(std::string id) {
  // A refused id answers nothing without touching the disk.
  if (!PathId::of(id, PathIdForm::machine)) co_return std::vector<std::string>{};
  auto file = co_await server_cache_path(id, true);
  if (!file) co_return std::vector<std::string>{};
  auto read = co_await store::read_json_file<json>(*file);
  std::vector<std::string> titles;
  if (!read || !read->is_object()) co_return titles;
  auto sessions = read->find("sessions");
  if (sessions == read->end() || !sessions->is_array()) co_return titles;
  for (const auto& s : *sessions) {
    if (!s.is_object()) continue;
    // The type is checked before the value is taken, since get<bool> throws on anything but a
    // boolean. A missing key or a text such as "true" counts as false.
    auto flag = [&s](const char* key) {
      auto it = s.find(key);
      return it != s.end() && it->is_boolean() && it->get<bool>();
    };
    if (flag("archived")) continue;
    auto status = s.find("status");
    auto need = s.find("need");
    // One sign is enough: the status "in_progress", a need that is not null, or an open "prOpen".
    // So a session with that status and an empty title is listed as "Untitled", but not once it is
    // archived, which is tested first.
    const bool unfinished = (status != s.end() && *status == "in_progress") ||
                            (need != s.end() && !need->is_null()) || flag("prOpen");
    if (!unfinished) continue;
    auto title = s.find("title");
    titles.push_back(title != s.end() && title->is_string() && !title->get<std::string>().empty()
                         ? title->get<std::string>()
                         : "Untitled");
  }
  co_return titles;
}

asio::awaitable<void> remove_server_cache(std::string id) {
  auto file = co_await server_cache_path(id);
  if (!file) co_return;
  // The job owns a copy of the path because it runs on a blocking thread. A file that is already
  // gone is no error, so removing twice does no harm.
  auto job = [path = *file] {
    std::error_code ec;
    fs::remove(path, ec);
  };
  co_await runtime::spawn_blocking(std::move(job));
}

asio::awaitable<Result<>> save_server_cache_file(std::string id, json cache) {
  auto file = co_await server_cache_path(id);
  if (!file) co_return std::unexpected(std::string("no cache for that server"));
  CO_TRY_DISCARD(co_await store::write_atomic(*file, cache.dump()));
  co_return Result<>{};
}

asio::awaitable<json> server_caches() {
  // No set and an empty set differ: without one the list could not be read and no file is deleted,
  // while an empty one means that no machine is listed and every cache file goes.
  std::optional<std::set<std::string>> known;
  if (auto listed = co_await read_servers()) {
    known.emplace();
    for (const auto& m : *listed) known->insert(m.id);
  }
  auto dir = co_await store::data_subdir("server-cache");
  if (!dir) co_return json::object();
  auto job = [dir = *dir, known = std::move(known)] {
    json out = json::object();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // The name without its ending becomes a JSON key, and the library throws when it writes out
      // a key that is not valid UTF-8, so such files are skipped.
      const std::string name = it->path().filename().string();
      // Temporaries of writes under way end otherwise and are left alone.
      if (name.size() < 5 || !name.ends_with(".json") || !is_valid_utf8(name)) continue;
      const std::string stem = name.substr(0, name.size() - 5);
      // Deleted before it is read, so a leftover file costs no parsing.
      if (known && !known->contains(stem)) {
        std::error_code gone;
        fs::remove(it->path(), gone);
        continue;
      }
      auto text = store::read_bytes_blocking(it->path());
      if (!text || !*text) continue;
      // With exceptions switched off, text that is not JSON gives a discarded value, so one
      // damaged file does not end the whole listing.
      json value = json::parse(**text, nullptr, false);
      if (value.is_discarded()) continue;
      out[stem] = std::move(value);
    }
    return out;
  };
  auto listed = co_await runtime::spawn_blocking(std::move(job));
  if (!listed) co_return json::object();
  co_return std::move(*listed);
}

}  // namespace nolm::machines
