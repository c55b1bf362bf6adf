// The window's commands on other servers: their names, switches and
// removal, sign-ins and host keys, updates, the page's caches and uploads.
#include <nlohmann/json.hpp>

#include "commands/desktop/bodies.h"
#include "harness/agent_availability.h"
#include "harness/sign_in.h"
#include "machines/server_list.h"
#include "records/harness_kind.h"
#include "servers/entry_commands.h"
#include "servers/server_login.h"
#include "servers/transfer.h"
#include "ssh/host_keys.h"

namespace nolm::commands::desktop {

namespace {

Reply done_reply(const Result<>& done) {
  if (!done) return std::unexpected(json(done.error()));
  return json();
}

// A value that isn't a string, such as null or a number, counts as absent here and doesn't throw.
// Callers can thus pass optional fields through as the page sent them.
std::optional<std::string> text_arg(const json& args, const char* key) {
  if (!args.contains(key) || !args[key].is_string()) return std::nullopt;
  return args[key].get<std::string>();
}

}  // namespace

// Whether "auth" is a string decides how the login command is made. With it, sign_in_command
// builds the line from the harness, the optional provider and the auth value, and may refuse.
// Without it the harness's default command is used and "provider" is never read.
asio::awaitable<Reply> run_server_login(json args) {
  const auto harness = records::HarnessKind::from_id(args["harness"].get<std::string>());
  std::string command;
  if (auto auth = text_arg(args, "auth")) {
    auto line = harness::sign_in_command(harness, text_arg(args, "provider"), *auth, true);
    // A refused combination ends here, before the server is contacted.
    if (!line) co_return std::unexpected(json(line.error()));
    command = std::move(*line);
  } else {
    command = harness::default_login_command(harness);
  }
  // The command is a local of this coroutine, so it outlives the awaited login even if that takes
  // it by reference.
  co_return done_reply(
      co_await servers::run_login_on_server(args["server"].get<std::string>(), command));
}

asio::awaitable<Reply> trust_host_key(json args) {
  // Both the host key line and the fingerprint come from the page and are handed over together;
  // nothing is compared here.
  auto trusted = co_await ssh::trust_host_key(args["line"].get<std::string>(),
                                              args["fingerprint"].get<std::string>());
  if (!trusted) co_return std::unexpected(json(trusted.error()));
  co_return json();
}

asio::awaitable<Reply> rename_server(json args) {
  co_return done_reply(co_await servers::rename_server_entry(args["id"].get<std::string>(),
                                                             args["name"].get<std::string>()));
}

asio::awaitable<Reply> set_server_on(json args) {
  co_return done_reply(
      co_await servers::set_server_entry_on(args["id"].get<std::string>(), args["on"].get<bool>()));
}

asio::awaitable<Reply> remove_server(json args) {
  co_return done_reply(co_await servers::remove_server_entry(args["id"].get<std::string>()));
}

asio::awaitable<Reply> check_server_update(json args) {
  auto found = co_await servers::check_server_update(args["id"].get<std::string>());
  if (!found) co_return std::unexpected(json(found.error()));
  // There are two layers to unwrap: the outer one, checked above, holds an error, and the inner
  // one is empty when there is nothing to offer. An empty find is thus answered as null with
  // success, and a find as its JSON value.
  co_return *found ? json(**found) : json();
}

asio::awaitable<Reply> ignore_server_update(json args) {
  co_return done_reply(co_await servers::ignore_server_update(args["id"].get<std::string>(),
                                                              args["version"].get<std::string>()));
}

asio::awaitable<Reply> set_server_beta(json args) {
  co_return done_reply(
      co_await servers::set_server_beta(args["id"].get<std::string>(), args["beta"].get<bool>()));
}

// The "beta" flag is required and must be a boolean, as get throws on any other type. The call has
// no error branch, so its result is always sent as a success.
asio::awaitable<Reply> servers_behind(json args) {
  co_return json(co_await servers::servers_behind(args["beta"].get<bool>()));
}

asio::awaitable<Reply> server_caches(json) { co_return co_await machines::server_caches(); }

asio::awaitable<Reply> save_server_cache(json args) {
  // The cache is passed on as raw JSON without a look at its shape. As args isn't const, a missing
  // "cache" key is created as null and passed as such.
  co_return done_reply(
      co_await servers::save_server_cache(args["server"].get<std::string>(), args["cache"]));
}

// The reply is what read_server_cache yields for this one server id, converted to JSON.
asio::awaitable<Reply> server_unfinished(json args) {
  co_return json(co_await machines::read_server_cache(args["id"].get<std::string>()));
}

asio::awaitable<Reply> upload_attachment(json args) {
  auto stored = co_await servers::upload_to_server(args["server"].get<std::string>(),
                                                   args["path"].get<std::string>(),
                                                   args["id"].get<std::string>());
  if (!stored) co_return std::unexpected(json(stored.error()));
  // On success the page gets the value the upload returned, which it can't derive from the path it
  // sent.
  co_return json(*stored);
}

}  // namespace nolm::commands::desktop
