#pragma once
// A session as a client shows it: its index entry with its events (all, or
// the most recent turns), and older pages of turns; either in the bot's thin
// form or the lite form on request. Reads only; takes no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/agent_event.h"
#include "records/session_detail.h"
#include "records/session_index_item.h"
#include "store/session_log_reader.h"

namespace nolm::store {

namespace asio = boost::asio;

// None when no index entry has the id (no log is read then). With `turns`,
// the most recent turns; with `bot` the thin form (and `lite` is ignored);
// with `lite` the compacted form, whose position follows the turns it kept.
asio::awaitable<Result<std::optional<records::SessionDetail>>> load_session_view(
    std::string session_id, std::optional<uint32_t> turns, bool lite, bool bot);

// The turns before `before`, in the thin form with `bot`, else lightened
// with `lite`. The index is not consulted.
asio::awaitable<Result<EventPage>> load_session_page(std::string session_id, uint64_t before,
                                                     uint32_t turns, bool bot, bool lite);

}  // namespace nolm::store
