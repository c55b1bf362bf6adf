#pragma once
// A pull request as the program keeps it: the mark (enough to show it beside
// a task, a branch or a search hit and to judge whether it waits on anyone)
// and, for lists, its listing. Plain data made from GitHub's answers and
// never changed afterwards; the JSON form below is the one every carrier uses.

#include <cstdint>
#include <optional>
#include <string>

#include "json/codec.h"

namespace nolm::github {

enum class PrMarkState : std::uint8_t { Open, Merged };
NOLM_JSON_ENUM(PrMarkState, "PrMarkState", {"OPEN", PrMarkState::Open},
               {"MERGED", PrMarkState::Merged})

enum class PrChecksState : std::uint8_t { Running, Failing, Clear };
NOLM_JSON_ENUM(PrChecksState, "PrChecksState", {"RUNNING", PrChecksState::Running},
               {"FAILING", PrChecksState::Failing}, {"CLEAR", PrChecksState::Clear})

struct PrListing {
  std::string title;
  std::string author;  // empty when GitHub names none
  std::optional<std::string> author_avatar;
  std::string updated_at;  // GitHub's text unchanged
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  std::uint32_t comment_count = 0;  // comments plus review threads
  bool is_cross_repository = true;
  bool viewer_did_author = false;
  bool review_requested = false;
  friend bool operator==(const PrListing&, const PrListing&) = default;
};
NOLM_JSON_RECORD_DESC(
    PrListing,
    json::record<PrListing>("PrListing", json::field("title", &PrListing::title),
                            json::field("author", &PrListing::author),
                            json::field("authorAvatar", &PrListing::author_avatar),
                            json::field("updatedAt", &PrListing::updated_at),
                            json::field("additions", &PrListing::additions),
                            json::field("deletions", &PrListing::deletions),
                            json::field("commentCount", &PrListing::comment_count),
                            json::field("isCrossRepository", &PrListing::is_cross_repository),
                            json::field("viewerDidAuthor", &PrListing::viewer_did_author),
                            json::field("reviewRequested", &PrListing::review_requested))
        .without_array_form())

struct PrMark {
  std::uint64_t number = 0;
  std::string url;
  std::string head_ref_name;
  std::optional<std::string> head_oid;
  bool is_draft = false;
  PrMarkState state = PrMarkState::Open;
  PrChecksState checks_state = PrChecksState::Clear;
  // None when the mark was made without the head commit's checks.
  std::optional<std::uint32_t> check_count;
  // GitHub's values exactly as sent.
  std::optional<std::string> mergeable;
  std::optional<std::string> merge_state_status;
  std::optional<std::string> review_decision;
  std::optional<PrListing> listing;
  friend bool operator==(const PrMark&, const PrMark&) = default;
};
NOLM_JSON_RECORD_DESC(
    PrMark, json::record<PrMark>("PrMark", json::field("number", &PrMark::number),
                                 json::field("url", &PrMark::url),
                                 json::field("headRefName", &PrMark::head_ref_name),
                                 json::field("headOid", &PrMark::head_oid, json::kOmitNone),
                                 json::field("isDraft", &PrMark::is_draft),
                                 json::field("state", &PrMark::state),
                                 json::field("checksState", &PrMark::checks_state),
                                 json::field("checkCount", &PrMark::check_count, json::kOmitNone),
                                 json::field("mergeable", &PrMark::mergeable),
                                 json::field("mergeStateStatus", &PrMark::merge_state_status),
                                 json::field("reviewDecision", &PrMark::review_decision),
                                 json::field("listing", &PrMark::listing, json::kOmitNone))
                .without_array_form())

}  // namespace nolm::github
