#pragma once
// gh's output of the GraphQL queries read into the program's records, or a
// failure text: "could not read GitHub's answer: {reader's message}", the
// first GraphQL error's message, or the query's own texts. Pure functions of
// the text.

#include <string_view>
#include <vector>

#include "base/result.h"
#include "git/pr_mark.h"
#include "git/pr_records.h"

namespace nolm::github {

// The branch's open, then settled pull requests: "OPEN" ones first, each
// group by number, highest first. No repository: none.
Result<std::vector<git::BranchPr>> read_branch_prs_answer(std::string_view text);
// Open marks, then merged ones, each list in GitHub's order.
Result<std::vector<PrMark>> read_pr_marks_answer(std::string_view text);
// The viewer, their organisations and one hit per readable pull request;
// "GitHub answered with nothing" without data.
Result<git::PrSearchResult> read_pr_search_answer(std::string_view text);
// "GitHub did not find this pull request." without one.
Result<git::PrDetail> read_pr_detail_answer(std::string_view text);

}  // namespace nolm::github
