/*
 * Answers the remote-access commands for the dispatcher, which is handed one handler for all of
 * them. The handler picks by name, decodes the arguments, and either changes the setting or reads
 * the state, token or pairing code. Each failure along the way ends the command with a failure
 * answer carrying its text.
 */
#include "headless_server/remote_access_commands.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "dispatch/args_reader.h"
#include "dispatch/common_args.h"
#include "dispatch/dispatch.h"
#include "dispatch/encode_answer.h"
#include "headless_server/pairing_qr.h"
#include "headless_server/remote_access_args.h"
#include "headless_server/serve_files.h"
#include "machines/tailscale.h"
#include "remote_access/remote_access.h"
#include "runtime/blocking.h"
#include "shared/endpoint.h"

namespace nolm::server {
namespace {

using dispatch::Answer;

Answer status_answer(const std::optional<relay_bridge::RemoteAccessState>& state) {
  return dispatch::encode_answer(state);
}

// Answers carry JSON, so the text is written as a quoted string with its inner quotes escaped:
// width="198" inside an SVG becomes width=\"198\". The text must be valid UTF-8, or dump throws.
Answer text_answer(std::string_view text) { return Answer::success(nlohmann::json(text).dump()); }

asio::awaitable<Answer> remote_access_fix() {
  auto diagnosis = co_await machines::check_tailscale();
  // Nothing here can install, start or sign in Tailscale by itself.
  Answer answer = std::holds_alternative<machines::TailscaleReady>(diagnosis)
                      ? Answer::success("null")
                      : Answer::failure_message("Nolm can't do this one here");
  // A pass that waits now ends its wait; one that is busy finds the
  // signal stored and runs again at once.
  relay_bridge::remote_access_recheck().notify_one();
  co_return answer;
}

// Gathers the three parts of the link in turn: address, token, machine name. The address is
// checked first, so without one neither the token nor the name is fetched.
asio::awaitable<Answer> remote_access_qr() {
  auto state = relay_bridge::remote_access_state();
  if (!state || !state->address)
    co_return Answer::failure_message("Remote access has no address yet");
  auto token = co_await serve_token();
  if (!token) co_return Answer::failure_message(token.error());
  // Run through the blocking helper so that the name lookup does not hold up this coroutine's
  // thread.
  auto name = co_await runtime::spawn_blocking([] { return shared::machine_display_name(); });
  if (!name) co_return Answer::failure_message(name.error());
  auto svg = pairing_qr_svg(shared::connect_link(*state->address, *token, *name));
  if (!svg) co_return Answer::failure_message(svg.error());
  co_return text_answer(*svg);
}

}  // namespace

asio::awaitable<Answer> handle_remote_access_command(std::string name, json::Value args,
                                                     events::EventSink& sink) {
  // Handled apart because it alone takes real arguments and needs the sink. Its branch returns on
  // every path, so the args are moved only once, here or below.
  if (name == "set_remote_access") {
    auto read = dispatch::decode_command_args<SetRemoteAccessArgs>(name, std::move(args));
    if (!read) co_return Answer::failure_message(read.error());
    auto applied = co_await remote_access::remote_access_apply(read->on, read->tailscale, sink);
    if (!applied) co_return Answer::failure_message(applied.error());
    co_return status_answer(*applied);
  }
  // Unknown names are refused before their arguments are decoded, so they get the unknown-command
  // text rather than an argument error.
  if (name != "get_remote_access" && name != "remote_access_fix" && name != "remote_access_token" &&
      name != "remote_access_qr") {
    co_return Answer::failure_message(dispatch::unknown_command_text(name));
  }
  auto read = dispatch::decode_command_args<dispatch::EmptyArgs>(name, std::move(args));
  if (!read) co_return Answer::failure_message(read.error());
  if (name == "get_remote_access") co_return status_answer(relay_bridge::remote_access_state());
  if (name == "remote_access_fix") co_return co_await remote_access_fix();
  if (name == "remote_access_qr") co_return co_await remote_access_qr();
  // Only "remote_access_token" is left here. A name added to the list above without a branch of
  // its own would be answered with the token.
  auto token = co_await serve_token();
  if (!token) co_return Answer::failure_message(token.error());
  co_return text_answer(*token);
}

void register_remote_access_commands() {
  dispatch::set_remote_access_handler(handle_remote_access_command);
}

}  // namespace nolm::server
