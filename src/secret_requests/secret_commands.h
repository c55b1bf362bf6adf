#pragma once
// The user's secret commands ("save_secret", "list_secrets",
// "delete_secret", "set_secret_always"), an agent's "secret_path", and the
// lookup that tells whether a session works for a parent on another machine.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "protocol/summaries.h"
#include "records/session_index_item.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::secrets {

namespace asio = boost::asio;

// Each emits "secrets_changed" after a success and nothing after a failure.
asio::awaitable<Result<>> save_secret(std::string name, std::string value, events::EventSink& sink);
asio::awaitable<Result<std::vector<protocol::SecretSummary>>> list_secrets();
asio::awaitable<Result<>> delete_secret(std::string name, events::EventSink& sink);
asio::awaitable<Result<>> set_secret_always(std::string name, bool on, events::EventSink& sink);

// The file of a saved secret that agents may use without asking; the name
// is taken exactly as given (no alias is followed).
asio::awaitable<Result<std::string>> secret_path(std::string name);

// The session itself, or its nearest ancestor within 16 sessions, that owes
// reports to a parent on another machine; none when no such one.
asio::awaitable<std::optional<std::string>> remote_task_root(records::SessionIndexItem entry);

// The saved name a request for `name` resolves to among `saved`: the name
// itself when saved, else its alias's target when that is saved.
asio::awaitable<std::optional<std::string>> resolve_saved_name(std::string name,
                                                               std::vector<std::string> saved);

// The saved names, by name; none when the folder cannot be listed.
asio::awaitable<std::vector<std::string>> saved_names();

}  // namespace nolm::secrets
