#pragma once
// The texts an issue card and a hand-off put together: the short summary of
// an issue's body shown on a card, a card's read failure, and the prompts
// that set a chat or a bot to work on an issue.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "issues/unavailable.h"
#include "records/issue_ref.h"

namespace nolm::issues {

inline constexpr std::size_t kIssueSummaryChars = 240;

// Plain text of a Markdown body: code blocks, comments, images and tables
// left out, line marks and emphasis dropped, links reduced to their text,
// cut to 240 characters with "…". None when nothing is left.
std::optional<std::string> issue_summary(std::string_view body);

// "could not read {repo}#{number}: {display text}".
std::string issue_read_failure_text(std::string_view repo, uint64_t number,
                                    const IssueUnavailable& failure);

std::string issue_work_prompt(std::string_view repo, uint64_t number, std::string_view title);

// The url in parentheses when there is one; the note, trimmed, after two
// line breaks when it is not blank.
std::string issue_handoff_prompt(const records::IssueRef& issue,
                                 const std::optional<std::string>& note);

}  // namespace nolm::issues
