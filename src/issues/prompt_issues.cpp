/*
 * Gathers the issues named in a prompt and in a list of entries, looks them up in GitHub or
 * Linear, and builds the prompt text with the links to keep. resolve_session_issues drives it: the
 * tags are collected first, the leading ones go to background workers, and compose_issue_prompt
 * joins tags and results without any further lookup. Results are matched to tags by index alone,
 * so both vectors have to keep the same order throughout. The workers and the coroutine waiting
 * for them share one LookupRun, whose mutex guards the progress they exchange.
 */
#include "issues/prompt_issues.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/unicode.h"
#include "issues/credentials.h"
#include "issues/github_issues.h"
#include "issues/issue_ids.h"
#include "issues/linear.h"
#include "runtime/background.h"
#include "runtime/runtime.h"

namespace nolm::issues {

namespace {

using records::IssueRef;

// Chooses the tracker: "o/r#5" goes to GitHub, while "NOL-53", having no "#", is treated as
// Linear's.
bool is_github_reference(std::string_view reference) {
  return reference.find('#') != std::string_view::npos;
}

// A reference seen again adds no second tag; it can only turn `listed` on. A later mention would
// not set `mentioned` on a listed tag, so mentions must be added before entries.
void add_tag(std::vector<IssueTag>& tags, std::string reference, bool mentioned) {
  auto it = std::ranges::find(tags, reference, &IssueTag::reference);
  if (it != tags.end()) {
    if (!mentioned) it->listed = true;
    return;
  }
  tags.push_back({.reference = std::move(reference), .mentioned = mentioned, .listed = !mentioned});
}

IssueRef ref_of(const Issue& issue) {
  return {.tracker = issue.tracker,
          .id = issue.id,
          .identifier = issue.identifier,
          .title = issue.title,
          .url = issue.url};
}

void log_failed(std::string_view reference, const IssueUnavailable& failure) {
  log_line("[issue tag " + log_safe(reference) + "] " + log_safe(diagnostic(failure)));
}

asio::awaitable<std::optional<IssueRef>> look_up(std::string reference,
                                                 std::optional<std::string> key) {
  Outcome<IssueDetail> got;
  if (is_github_reference(reference)) {
    got = co_await fetch_github_issue(reference);
  } else if (key) {
    got = co_await fetch_linear_issue(*key, std::nullopt, reference);
  } else {
    // Without a Linear key no request is made and nothing is logged; callers see the same empty
    // result as for a failed lookup.
    co_return std::nullopt;
  }
  if (!got) {
    log_failed(reference, got.error());
    co_return std::nullopt;
  }
  co_return ref_of(got->issue);
}

// Shared with the workers, which may outlive the wait for them.
struct LookupRun {
  std::mutex mutex;
  std::vector<std::string> references;
  // Set before the workers start and not changed afterwards, which is why they read it without the
  // lock.
  std::optional<std::string> key;
  std::vector<std::optional<IssueRef>> found;
  // Tells a lookup that ended without a result from one still running, as `found` is empty for
  // both.
  std::vector<bool> done;
  // Index of the next reference to claim; each worker takes one and advances it under the mutex,
  // so no two look up the same one.
  std::size_t next = 0;
  // Counts failed lookups too, so it reaches the number of references even when none succeeds.
  std::size_t finished = 0;
  bool expired = false;
};

asio::awaitable<void> lookup_worker(std::shared_ptr<LookupRun> run) {
  while (true) {
    std::size_t at = 0;
    std::string reference;
    {
      std::lock_guard lock(run->mutex);
      // Once the wait has expired no further reference is claimed. A lookup already under way
      // still runs to its end and stores its result in the shared run, which nobody reads by then.
      if (run->expired || run->next >= run->references.size()) co_return;
      at = run->next++;
      reference = run->references[at];
    }
    // Awaited with the mutex released, so other workers can claim and report while this request is
    // pending.
    auto got = co_await look_up(std::move(reference), run->key);
    std::lock_guard lock(run->mutex);
    run->found[at] = std::move(got);
    run->done[at] = true;
    ++run->finished;
  }
}

// In the order of `references`; a lookup not finished within the limit
// counts as failed.
asio::awaitable<std::vector<std::optional<IssueRef>>> look_up_all(
    std::vector<std::string> references, std::optional<std::string> key,
    const IssueLookupLimits& limits) {
  auto run = std::make_shared<LookupRun>();
  const std::size_t count = references.size();
  run->references = std::move(references);
  run->key = std::move(key);
  run->found.resize(count);
  run->done.resize(count, false);
  // A limit of 0 still gives one worker, and 4 with two references gives two. The inner max keeps
  // the upper bound at 1 or more, since std::clamp needs it not below the lower one.
  const std::size_t workers =
      std::clamp<std::size_t>(limits.at_once, 1, std::max<std::size_t>(count, 1));
  for (std::size_t i = 0; i < workers; ++i) runtime::spawn_background(lookup_worker(run));
  const auto until = std::chrono::steady_clock::now() + limits.total;
  while (true) {
    {
      std::lock_guard lock(run->mutex);
      // Tested before the deadline, so a run that is complete when the limit passes is not marked
      // expired.
      if (run->finished == count) break;
      if (std::chrono::steady_clock::now() >= until) {
        run->expired = true;
        break;
      }
    }
    // The lock is gone by here; holding it through the sleep would keep the workers from
    // reporting.
    co_await runtime::sleep_for(std::chrono::milliseconds(10));
  }
  // Taken again because after an expiry some workers may still be writing their slots.
  std::lock_guard lock(run->mutex);
  std::vector<std::optional<IssueRef>> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (run->done[i]) {
      out[i] = run->found[i];
    } else {
      log_failed(run->references[i],
                 unavailable::Other{"not looked up within " + std::to_string(limits.total.count()) +
                                    " ms"});
    }
  }
  co_return out;
}

}  // namespace

std::vector<std::string> issue_refs_in_text(std::string_view text) {
  std::vector<std::string> refs;
  for (std::string_view word : split_white_space(text)) {
    // Skips opening quotes and brackets, so "(#5" hands "5" to the parser. A word such as "o/r#5"
    // is passed over, because its first remaining character is not "#".
    const std::size_t start = word.find_first_not_of("\"'([");
    if (start == std::string_view::npos || word[start] != '#') continue;
    auto reference = parse_github_issue_ref(word.substr(start + 1));
    if (reference && std::ranges::find(refs, *reference) == refs.end())
      refs.push_back(std::move(*reference));
  }
  return refs;
}

std::vector<IssueTag> github_issue_refs(std::string_view prompt,
                                        const std::vector<std::string>& entries) {
  std::vector<IssueTag> tags;
  for (std::string& reference : issue_refs_in_text(prompt))
    add_tag(tags, std::move(reference), true);
  for (const std::string& entry : entries) {
    std::string_view text = entry;
    // Drops every leading "#", so "#o/r#5" becomes "o/r#5" and the inner one stays. An entry that
    // is empty or only "#" signs is skipped.
    const std::size_t start = text.find_first_not_of('#');
    if (start == std::string_view::npos) continue;
    if (auto reference = parse_github_issue_ref(text.substr(start)))
      add_tag(tags, std::move(*reference), false);
  }
  return tags;
}

PromptIssues compose_issue_prompt(std::string_view prompt, const std::vector<IssueTag>& tags,
                                  const std::vector<std::optional<IssueRef>>& found) {
  PromptIssues out;
  std::string lines;
  const std::size_t pairs = std::min(tags.size(), found.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const IssueTag& tag = tags[i];
    IssueRef link;
    if (found[i]) {
      link = *found[i];
    } else if (tag.listed) {
      // The user listed this issue, so it is kept even though nothing is known but its reference.
      // A failed mention is dropped below; its words are still in the prompt.
      link = {.tracker = is_github_reference(tag.reference) ? records::IssueTracker::Github
                                                            : records::IssueTracker::Linear,
              .id = tag.reference,
              .identifier = tag.reference,
              .title = "",
              .url = ""};
    } else {
      continue;
    }
    // Only issues the prompt does not mention get a line. An unresolved entry "o/r#5" has no title
    // and gives just "#o/r#5".
    if (!tag.mentioned) {
      if (!lines.empty()) lines += '\n';
      lines += "#" + link.identifier;
      if (!trim_white_space(link.title).empty()) lines += " " + link.title;
    }
    // Copied before the next line moves `link` away; swapping the two would store an emptied link
    // here.
    if (tag.listed) out.listed.push_back(link);
    out.links.push_back(std::move(link));
  }
  out.text = std::string(prompt);
  if (!lines.empty()) out.text += "\n\n" + lines;
  return out;
}

asio::awaitable<PromptIssues> resolve_session_issues(std::string prompt,
                                                     std::vector<std::string> entries,
                                                     IssueLookupLimits limits) {
  std::vector<IssueTag> tags = github_issue_refs(prompt, entries);
  // Nothing to look up: the prompt goes back unchanged and the Linear key is not asked for.
  if (tags.empty()) co_return PromptIssues{.text = std::move(prompt), .links = {}, .listed = {}};
  std::optional<std::string> key = co_await linear_key();
  const std::size_t looked = std::min(tags.size(), limits.max_lookups);
  std::vector<std::string> references;
  for (std::size_t i = 0; i < looked; ++i) references.push_back(tags[i].reference);
  auto found = co_await look_up_all(std::move(references), std::move(key), limits);
  for (std::size_t i = looked; i < tags.size(); ++i) {
    log_failed(tags[i].reference,
               unavailable::Other{"not looked up: a message names at most " +
                                  std::to_string(limits.max_lookups) + " issues"});
  }
  // Pads the results for the tags that were not looked up. With 25 tags and a limit of 20, tags 20
  // to 24 get empty results; otherwise compose_issue_prompt would stop at the shorter vector and
  // lose the listed ones among them.
  found.resize(tags.size());
  co_return compose_issue_prompt(prompt, tags, found);
}

}  // namespace nolm::issues
