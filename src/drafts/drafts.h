#pragma once
// "drafts.json": tasks written but not started. Each element is kept as the
// JSON value it was saved as (keys the program does not read survive);
// `StoredDraft` is the typed reading of one. Changes run under a
// process-wide mutex and "drafts.json.lock", in that order.
//
// A draft being started stays in the file, marked with its session's id
// ("startingSession"), until that session holds its first message; then it
// is removed. While marked it is as good as taken out: no listing, lookup
// or take sees it. A mark that outlives its run (a crash cut the start) is
// settled by the next start.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "protocol/drafts.h"

namespace nolm::drafts {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using protocol::StoredDraft;

// Compact JSON array, each object's keys in byte order ("[]" for none).
std::string write_draft_list(const std::vector<nlohmann::json>& drafts);
Result<StoredDraft> read_stored_draft(const nlohmann::json& value);
// The elements that read as StoredDraft, in order; the others are skipped.
std::vector<StoredDraft> typed_drafts(const std::vector<nlohmann::json>& drafts);
// The value a draft built by the program is stored as: all eleven keys.
nlohmann::json draft_value(const StoredDraft& draft);

asio::awaitable<Result<fs::path>> drafts_path();
asio::awaitable<Result<std::vector<nlohmann::json>>> read_drafts();
asio::awaitable<Result<>> write_drafts(const std::vector<nlohmann::json>& drafts);
// The elements that read as StoredDraft and are not being started.
asio::awaitable<Result<std::vector<StoredDraft>>> load_drafts();
// read_drafts without the drafts being started: what listings show.
asio::awaitable<Result<std::vector<nlohmann::json>>> listed_drafts();
// Whether the element is marked as being started.
bool is_starting(const nlohmann::json& draft);
// Replaces the element with the draft's "id" in place, or appends it. A
// draft whose id was taken during this run is not stored again (success).
asio::awaitable<Result<>> save_draft(nlohmann::json draft);
// Removes the first element with the id that is not being started and
// remembers the id as taken.
asio::awaitable<Result<std::optional<nlohmann::json>>> take_draft(std::string id);
// Marks the first element with the id that is not being started as starting
// `session_id` and remembers the id as taken; answers the element as it was
// before the mark, or none.
asio::awaitable<Result<std::optional<nlohmann::json>>> mark_draft_starting(std::string id,
                                                                           std::string session_id);
// Removes the draft marked as starting `session_id`, once that session holds
// its first message; none left changes nothing.
asio::awaitable<Result<>> finish_draft_start(std::string session_id);
// For the start, before anything is served: each marked draft whose session
// `started` says holds its first message is removed, each other one loses
// its mark and is listed again.
using StartedCheck = std::function<asio::awaitable<bool>(std::string session_id)>;
asio::awaitable<Result<>> settle_starting_drafts(StartedCheck started);
asio::awaitable<Result<>> delete_draft(std::string id);
// Forgets that the draft's id was taken, then saves it: in place of its
// marked self, or at the end.
asio::awaitable<Result<>> restore_draft(nlohmann::json draft);

void forget_taken_ids_for_tests();

}  // namespace nolm::drafts
