#pragma once
// The user's answer to a secret card ("answer_secret_request"): a pasted
// value (once, or kept), a saved one, or a refusal, handed to the waiting
// agent as the path of a private file, never as the value. A card relayed
// from a task on another machine is answered by sending the value there
// ("secret_deliver"), only over SSH, TLS or this machine's loopback.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "machines/machines.h"
#include "orchestration/secret_handover_args.h"
#include "records/secret_events.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

asio::awaitable<Result<>> deliver_secret(orchestration::AnswerSecretRequestArgs args,
                                         events::EventSink& sink);

// Whether a value may travel to this machine's server address: "wss://", or
// "ws://" to localhost, 127.0.0.1 or [::1] as the link dials it (an
// authority with "@" never is).
bool is_safe_ws_url(std::string_view url);

// `command` to the machine only when its address is safe and, over
// "ws://", the connected peer is this machine's loopback; else "{name} is
// reached over unencrypted {url}, …" and nothing is sent.
asio::awaitable<Result<nlohmann::json>> ask_machine_for_secret(machines::ServerConfig machine,
                                                               std::string command,
                                                               nlohmann::json args);

// The value (none: a refusal) to the card of `task` on its machine.
asio::awaitable<Result<>> deliver_to_task_machine(records::SecretTask task,
                                                  std::optional<std::string> value);

// The task machine's side: closes its card sent on to the bot's machine,
// handing the agent a one-time file or the refusal. Null when no such card
// is open.
asio::awaitable<Result<>> secret_deliver(orchestration::SecretDeliverArgs args,
                                         events::EventSink& sink);

}  // namespace nolm::orchestration
