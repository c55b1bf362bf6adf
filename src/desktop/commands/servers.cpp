// The window's commands on other servers: their names, switches and
// removal, sign-ins and host keys, updates, the page's caches and uploads.
#include <nlohmann/json.hpp>

#include "accounts/sign_in.h"
#include "desktop/commands/bodies.h"
#include "harness/agent_availability.h"
#include "machines/server_list.h"
#include "records/harness_kind.h"
#include "server_registry/entry_commands.h"
#include "server_registry/server_login.h"
#include "server_registry/transfer.h"
#include "ssh/host_keys.h"

namespace nolm::desktop_commands {

namespace {

Reply done_reply(const Result<>& done) {
  if (!done) return std::unexpected(json(done.error()));
  return json();
}

struct ServerLoginArgs {
  std::string server;
  records::HarnessKind harness;
  std::optional<std::string> provider;
  std::optional<std::string> auth;
};
NOLM_JSON_RECORD(ServerLoginArgs, "Args", field("server", &ServerLoginArgs::server),
                 field("harness", &ServerLoginArgs::harness),
                 field("provider", &ServerLoginArgs::provider),
                 field("auth", &ServerLoginArgs::auth))

asio::awaitable<Reply> run_server_login(ServerLoginArgs args) {
  std::string command;
  if (args.auth) {
    auto line = harness::sign_in_command(args.harness, args.provider, *args.auth, true);
    if (!line) co_return std::unexpected(json(line.error()));
    command = std::move(*line);
  } else {
    command = harness::default_login_command(args.harness);
  }
  co_return done_reply(co_await servers::run_login_on_server(args.server, command));
}

struct HostKeyArgs {
  std::string line;
  std::string fingerprint;
};
NOLM_JSON_RECORD(HostKeyArgs, "Args", field("line", &HostKeyArgs::line),
                 field("fingerprint", &HostKeyArgs::fingerprint))

asio::awaitable<Reply> trust_host_key(HostKeyArgs args) {
  auto trusted = co_await ssh::trust_host_key(args.line, args.fingerprint);
  if (!trusted) co_return std::unexpected(json(trusted.error()));
  co_return json();
}

struct RenameArgs {
  std::string id;
  std::string name;
};
NOLM_JSON_RECORD(RenameArgs, "Args", field("id", &RenameArgs::id), field("name", &RenameArgs::name))

asio::awaitable<Reply> rename_server(RenameArgs args) {
  co_return done_reply(co_await servers::rename_server_entry(args.id, args.name));
}

struct IdOnArgs {
  std::string id;
  bool on = false;
};
NOLM_JSON_RECORD(IdOnArgs, "Args", field("id", &IdOnArgs::id), field("on", &IdOnArgs::on))

asio::awaitable<Reply> set_server_on(IdOnArgs args) {
  co_return done_reply(co_await servers::set_server_entry_on(args.id, args.on));
}

asio::awaitable<Reply> remove_server(IdArgs args) {
  co_return done_reply(co_await servers::remove_server_entry(args.id));
}

asio::awaitable<Reply> check_server_update(IdArgs args) {
  auto found = co_await servers::check_server_update(args.id);
  if (!found) co_return std::unexpected(json(found.error()));
  co_return *found ? json(**found) : json();
}

struct IgnoreArgs {
  std::string id;
  std::string version;
};
NOLM_JSON_RECORD(IgnoreArgs, "Args", field("id", &IgnoreArgs::id),
                 field("version", &IgnoreArgs::version))

asio::awaitable<Reply> ignore_server_update(IgnoreArgs args) {
  co_return done_reply(co_await servers::ignore_server_update(args.id, args.version));
}

struct IdBetaArgs {
  std::string id;
  bool beta = false;
};
NOLM_JSON_RECORD(IdBetaArgs, "Args", field("id", &IdBetaArgs::id), field("beta", &IdBetaArgs::beta))

asio::awaitable<Reply> set_server_beta(IdBetaArgs args) {
  co_return done_reply(co_await servers::set_server_beta(args.id, args.beta));
}

struct BetaArgs {
  bool beta = false;
};
NOLM_JSON_RECORD(BetaArgs, "Args", field("beta", &BetaArgs::beta))

asio::awaitable<Reply> servers_behind(BetaArgs args) {
  co_return json(co_await servers::servers_behind(args.beta));
}

asio::awaitable<Reply> server_caches(NoArgs) { co_return co_await machines::server_caches(); }

struct CacheArgs {
  std::string server;
  json cache;
};
NOLM_JSON_RECORD(CacheArgs, "Args", field("server", &CacheArgs::server),
                 field("cache", &CacheArgs::cache))

asio::awaitable<Reply> save_server_cache(CacheArgs args) {
  co_return done_reply(co_await servers::save_server_cache(args.server, args.cache));
}

asio::awaitable<Reply> server_unfinished(IdArgs args) {
  co_return json(co_await machines::read_server_cache(args.id));
}

struct UploadArgs {
  std::string server;
  std::string path;
  std::string id;
};
NOLM_JSON_RECORD(UploadArgs, "Args", field("server", &UploadArgs::server),
                 field("path", &UploadArgs::path), field("id", &UploadArgs::id))

asio::awaitable<Reply> upload_attachment(UploadArgs args) {
  auto stored = co_await servers::upload_to_server(args.server, args.path, args.id);
  if (!stored) co_return std::unexpected(json(stored.error()));
  co_return json(*stored);
}

}  // namespace

std::span<const DesktopRow> server_rows() {
  static const DesktopRow rows[] = {
      {"run_server_login", run_server_login},
      {"trust_host_key", trust_host_key},
      {"rename_server", rename_server},
      {"set_server_on", set_server_on},
      {"remove_server", remove_server},
      {"check_server_update", check_server_update},
      {"ignore_server_update", ignore_server_update},
      {"set_server_beta", set_server_beta},
      {"servers_behind", servers_behind},
      {"server_unfinished", server_unfinished},
      {"server_caches", server_caches},
      {"save_server_cache", save_server_cache},
      {"upload_attachment", upload_attachment},
  };
  return rows;
}

}  // namespace nolm::desktop_commands
