#pragma once
// The issues a new session names, in its prompt as "#" mentions or in its
// list of issues: looked up in their trackers, put into the prompt when the
// prompt does not mention them, and kept as the session's links.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/issue_ref.h"

namespace nolm::issues {

namespace asio = boost::asio;

// One reference in its normal form ("o/r#5", "NOL-53") with where it came from.
struct IssueTag {
  std::string reference;
  bool mentioned = false;  // a "#" word of the prompt
  bool listed = false;     // an entry of the issue list
  friend bool operator==(const IssueTag&, const IssueTag&) = default;
};

// The references of the text's "#" words (quotes, "(" and "[" before the
// "#" allowed), in order of first appearance, each once.
std::vector<std::string> issue_refs_in_text(std::string_view text);

// The prompt's mentions in order, then the list's entries ("#" before them
// allowed) that are new; each reference once.
std::vector<IssueTag> github_issue_refs(std::string_view prompt,
                                        const std::vector<std::string>& entries);

struct PromptIssues {
  std::string text;                      // what the agent gets
  std::vector<records::IssueRef> links;  // every link the session keeps
  std::vector<records::IssueRef> listed;
  friend bool operator==(const PromptIssues&, const PromptIssues&) = default;
};

// `found` is taken in the order of `tags`, up to the shorter of the two. A
// tag without a result is dropped unless listed, when it stands by as a link
// named by its reference; a tag the prompt does not mention adds its line
// "#{identifier} {title}".
PromptIssues compose_issue_prompt(std::string_view prompt, const std::vector<IssueTag>& tags,
                                  const std::vector<std::optional<records::IssueRef>>& found);

// A prompt naming many issues, or a tracker that does not answer, must not
// hold a session's creation for minutes: beyond `max_lookups` references, and
// for lookups still running after `total`, the lookup counts as failed.
struct IssueLookupLimits {
  std::size_t max_lookups = 20;
  std::size_t at_once = 4;
  std::chrono::milliseconds total = std::chrono::seconds(30);
};

// Never fails: a failed lookup is logged as "[issue tag {}] {}".
asio::awaitable<PromptIssues> resolve_session_issues(std::string prompt,
                                                     std::vector<std::string> entries,
                                                     IssueLookupLimits limits = {});

}  // namespace nolm::issues
