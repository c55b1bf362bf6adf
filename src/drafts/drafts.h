#pragma once
// "drafts.json": tasks written but not started. Each element is kept as the
// JSON value it was saved as (keys the program does not read survive);
// `StoredDraft` is the typed reading of one. Changes run under a
// process-wide mutex and "drafts.json.lock", in that order.

#include <filesystem>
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
asio::awaitable<Result<std::vector<StoredDraft>>> load_drafts();
// Replaces the element with the draft's "id" in place, or appends it. A
// draft whose id was taken during this run is not stored again (success).
asio::awaitable<Result<>> save_draft(nlohmann::json draft);
// Removes the first element with the id and remembers the id as taken.
asio::awaitable<Result<std::optional<nlohmann::json>>> take_draft(std::string id);
asio::awaitable<Result<>> delete_draft(std::string id);
// Forgets that the draft's id was taken, then saves it (at the end).
asio::awaitable<Result<>> restore_draft(nlohmann::json draft);

void forget_taken_ids_for_tests();

}  // namespace nolm::drafts
