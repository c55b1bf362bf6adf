#pragma once
// "mcp.json": the registered OAuth clients and the grants (paired
// assistants), read whole and written whole, pretty, through a synced
// atomic replace. A file that does not parse reads as empty; before such a
// file is replaced it is kept beside it and one line is logged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "json/codec.h"
#include "mcp/auth/auth.h"
#include "protocol/summaries.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::mcp::auth {

enum class Access { Full, Read };
NOLM_JSON_ENUM(Access, "Access", {"full", Access::Full}, {"read", Access::Read})

struct Client {
  std::string id;
  std::optional<std::string> name;
  std::vector<std::string> redirect_uris;
  std::string created;
  bool operator==(const Client&) const = default;
};
NOLM_JSON_RECORD(Client, "Client", field("id", &Client::id), field("name", &Client::name),
                 field("redirectUris", &Client::redirect_uris), field("created", &Client::created))

struct Grant {
  std::string id;
  std::string client_id;
  std::string name;
  Access access = Access::Full;
  std::string created;
  std::string last_used;
  std::string refresh;  // the digest of the current refresh token
  std::string expires;
  bool operator==(const Grant&) const = default;
};
NOLM_JSON_RECORD(Grant, "Grant", field("id", &Grant::id), field("clientId", &Grant::client_id),
                 field("name", &Grant::name), field("access", &Grant::access),
                 field("created", &Grant::created), field("lastUsed", &Grant::last_used),
                 field("refresh", &Grant::refresh), field("expires", &Grant::expires))

struct Book {
  std::vector<Client> clients;
  std::vector<Grant> grants;
  bool operator==(const Book&) const = default;
};
NOLM_JSON_RECORD(Book, "Book", field("clients", &Book::clients, kDefault),
                 field("grants", &Book::grants, kDefault))

// RFC 3339 UTC with "+00:00" and only the fractional digits needed (none,
// 3, 6 or 9).
std::string store_time(Utc time);

// True when `expires` is an RFC 3339 date-time (any offset) later than `now`.
bool grant_is_live(std::string_view expires, Utc now);

// The file's book; empty when the file is missing or does not parse; fails
// "could not read {path}: {cause}". Takes no lock.
asio::awaitable<Result<Book>> load_assistant_store(Auth& auth);

// Writes the whole book; fails "could not write {path}: {cause}". The
// caller holds the store lock.
asio::awaitable<Result<>> save_assistant_store(Auth& auth, const Book& book);

// The live grants as summaries, in file order.
asio::awaitable<Result<std::vector<protocol::AssistantSummary>>> list_assistants(Auth& auth);

// Removes every grant with this id and its access tokens at once, emits
// "mcp_assistants_changed" and answers the list after it; "no assistant
// {id}" when there was none.
asio::awaitable<Result<std::vector<protocol::AssistantSummary>>> revoke_assistant(
    Auth& auth, std::string id, events::EventSink& sink);

}  // namespace nolm::mcp::auth
