// Every command name with a fixture result and its exact answer text, and its
// failure form: a message as a JSON string, a tagged object, or none at all
// (only a refused argument record fails such a command).

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/core/demangle.hpp>
#include <nlohmann/json.hpp>

#include "account/account.h"
#include "accounts/agent_cli.h"
#include "accounts/harness_accounts.h"
#include "analytics/analytics_records.h"
#include "attachments/attachments.h"
#include "bots/bot_list.h"
#include "bots/bot_previews.h"
#include "bots/learn/learned_diff.h"
#include "bots/library.h"
#include "dispatch/account_args.h"
#include "dispatch/agent_args.h"
#include "dispatch/bodies.h"
#include "dispatch/bot_args.h"
#include "dispatch/common_args.h"
#include "dispatch/dispatch.h"
#include "dispatch/git_args.h"
#include "dispatch/issue_args.h"
#include "dispatch/library_args.h"
#include "dispatch/machine_args.h"
#include "dispatch/project_args.h"
#include "dispatch/routine_args.h"
#include "dispatch/session_args.h"
#include "dispatch/session_query_args.h"
#include "dispatch/transcription_args.h"
#include "engine/send_message.h"
#include "events/event_sink.h"
#include "every_row.h"
#include "folders/file_index.h"
#include "folders/file_view.h"
#include "folders/listing.h"
#include "git/git_json.h"
#include "git/pr_records.h"
#include "harness/agent_availability.h"
#include "harness/agent_updates.h"
#include "harness/claude_code/commands.h"
#include "harness/harness.h"
#include "headless_server/serve_hub.h"
#include "headless_server/sign_in_args.h"
#include "issues/issue_records.h"
#include "issues/unavailable.h"
#include "local_servers/local_servers.h"
#include "orchestration/binding_args.h"
#include "orchestration/card_args.h"
#include "orchestration/lesson_args.h"
#include "orchestration/machine_command_args.h"
#include "orchestration/pr_args.h"
#include "orchestration/reaction_args.h"
#include "orchestration/remote_report_args.h"
#include "orchestration/secret_handover_args.h"
#include "projects/github.h"
#include "projects/projects.h"
#include "protocol/response.h"
#include "protocol/summaries.h"
#include "recording/transcription.h"
#include "records/session_detail.h"
#include "relay_bridge/tailscale_need.h"
#include "remote/parent_reports.h"
#include "remote/remote_asks.h"
#include "routines/routine.h"
#include "runtime/runtime.h"
#include "stalls/held_flags.h"
#include "store/session_log_reader.h"
#include "store/subagent_runs.h"

namespace nolm::dispatch {
namespace {

// The failure every message-failing body gives: quotes and a line feed
// escaped, the non-ASCII letter as it is.
const std::string kFailure = "could not \"do\" it\né";
// Raw literal: the outer quotes and each backslash are characters of the answer itself. The line
// feed in kFailure shows here as a backslash and an n, while é stays unescaped. This is the JSON
// form of kFailure written out by hand, so the two constants have to change together.
const std::string kFailureText = R"("could not \"do\" it\né")";

// One row of the table: how to put a fixture behind a command, what to send it, and what must come
// back. A null bind means the row installs no body itself: its answer comes from a handler the
// test registers or from the dispatcher. An empty ok or err switches off that half of the check,
// so a row with both empty would test almost nothing.
struct Shape {
  // Must match a name from command_names() exactly and be unique in the table, since the test
  // compares the two sets of names.
  std::string command;
  // Binds the command's body; with `fail` the body fails.
  std::function<void(bool fail)> bind;
  // Parsed as JSON before it is dispatched. Rows with a body carry their encoded default argument
  // record here; the hand-written rows keep the empty object or give their own text.
  std::string args = "{}";
  std::string ok;          // the success text; empty when none is checked here
  // Also picks the last check: with a text here the test provokes the failure and goes on to the
  // next row, and when it is empty a row with a body is sent a malformed argument record instead.
  std::string err;         // the failure text; empty when the body cannot fail
  // Such a success is compared as parsed JSON, where the order of object members does not count.
  // The other rows are compared character by character, so member order and number format matter
  // there.
  bool unordered = false;  // the success is a map whose members come in any order
};

// Encodes a default-constructed argument record, so a row need not spell out arguments. This asks
// two things of A: it can be default-constructed, and its default form is accepted when the
// command reads it back. The fixture bodies ignore the record's content.
template <class A>
std::string args_of() {
  return json::to_string(A{});
}

// The shared last step of the row builders that install a body. R is worked out without running
// anything: it is the value type of the awaitable that f returns for an A. A row made by msg with
// the value true gives Result<bool>, one made by never with true gives plain bool, so choosing the
// wrong builder shows up as a type mismatch.
template <class A, class F>
void bind_checked(const std::string& command, F f) {
  // The fixture stands for the command's own body only when it gives what
  // that body gives: the same value, the same way to fail.
  using R = typename decltype(f(std::declval<A>()))::value_type;
  // The type recorded for the command's own body, looked up by name. It is a pointer because a
  // name may have no recorded type.
  const std::type_info* own = row_result_type(command);
  // Fatal, because the next check dereferences the pointer. A fatal assertion leaves just this
  // function; the test loop carries on with the row, whose body is then not bound.
  ASSERT_NE(own, nullptr) << command;
  // Not fatal, so a wrong type is reported with both names in readable form and the fixture is
  // still bound, which lets the text comparison report as well.
  EXPECT_TRUE(*own == typeid(R)) << command << ": its body gives "
                                 << boost::core::demangle(own->name()) << ", the fixture "
                                 << boost::core::demangle(typeid(R).name());
  // Moving f is fine here: the earlier mention in decltype was never evaluated. The call has to
  // succeed for a command that already has a body too, because the test binds a row with a failure
  // form twice.
  ASSERT_TRUE(bind_body<A>(command, std::move(f))) << command;
}

// Fails with kFailure.
template <class A, class T>
Shape msg(std::string command, T value, std::string ok) {
  // Captures copies, as the row outlives this call and its parameters. The value type T is deduced
  // from the argument and must equal the body's own type exactly. That is why text rows use the s
  // suffix: a bare literal would deduce a character pointer and fail the type check.
  auto bind = [command, value](bool fail) {
    // The flag is copied into the body, so switching from success to failure takes a new bind and
    // not a change of the flag. The captures live in the closure and not in the coroutine's frame,
    // so the closure must stay alive until the coroutine has finished.
    bind_checked<A>(command, [value, fail](A) -> asio::awaitable<Result<T>> {
      if (fail) co_return std::unexpected(kFailure);
      co_return value;
    });
  };
  // The row pairs the caller's success text with the common failure text, so the encoding of a
  // message is checked for each command built this way.
  return Shape{command, bind, args_of<A>(), std::move(ok), kFailureText};
}

// For a command that can fail with a message but has no value to give. Its result type is
// Result<>, which the type check tells apart from both Result<T> and plain void.
template <class A>
Shape msg_unit(std::string command) {
  auto bind = [command](bool fail) {
    bind_checked<A>(command, [fail](A) -> asio::awaitable<Result<>> {
      if (fail) co_return std::unexpected(kFailure);
      // An expected without a value type still has a success state; building it empty selects that
      // state and not the failure.
      co_return Result<>{};
    });
  };
  // Success without a value is still answered with a JSON text, null, and not with an empty
  // string. An empty ok here would make the test skip the success check.
  return Shape{command, bind, args_of<A>(), "null", kFailureText};
}

// The body's result is a plain value: it has no way to fail.
template <class A, class T>
Shape never(std::string command, T value, std::string ok) {
  // The flag is accepted to fit Shape::bind but has no name, since there is no failure to produce.
  // The test does not ask for one either, because the row's err is empty.
  auto bind = [command, value](bool) {
    // The awaitable yields T itself and not a Result. If the command's own body gains a way to
    // fail, the types differ and the row must move to msg or tagged.
    bind_checked<A>(command, [value](A) -> asio::awaitable<T> { co_return value; });
  };
  // The empty failure text sends the row to the malformed-argument check at the end of the test
  // loop.
  return Shape{command, bind, args_of<A>(), std::move(ok), ""};
}

// Covers commands with neither a value nor a failure. R becomes void, which typeid accepts, so the
// comparison with the recorded type works here as well.
template <class A>
Shape never_unit(std::string command) {
  auto bind = [command](bool) {
    bind_checked<A>(command, [](A) -> asio::awaitable<void> { co_return; });
  };
  // A void body is expected to answer null, the same text as a Result<> that succeeded; the two
  // differ in type, not in their success answer.
  return Shape{command, bind, args_of<A>(), "null", ""};
}

// For a command whose failure is a value of its own type E and not a message. The caller gives
// both the error value and the text it must encode to. A is named by the caller, while T and E are
// deduced, so both values must have the body's exact types.
template <class A, class T, class E>
Shape tagged(std::string command, T value, std::string ok, E error, std::string err) {
  auto bind = [command, value, error](bool fail) {
    bind_checked<A>(command, [value, error, fail](A) -> asio::awaitable<std::expected<T, E>> {
      // Hands the error over as its own type, so the encoder for E decides the text. With
      // NoMessage that text is null, with the unavailable variants it is an object with a kind.
      if (fail) co_return std::unexpected(error);
      co_return value;
    });
  };
  // The failure text is taken as it is, without added quotes, because it is already complete JSON.
  // It must not be empty, or the failure would go unchecked.
  return Shape{command, bind, args_of<A>(), std::move(ok), std::move(err)};
}

// Fixes the failure for pull request and repository queries to a variant case without data, which
// must encode as its kind alone, with no empty detail member. The error is wrapped in
// PrUnavailable first, so that E is the variant and not the single case.
template <class A, class T>
Shape pr(std::string command, T value, std::string ok) {
  return tagged<A>(std::move(command), std::move(value), std::move(ok),
                   issues::PrUnavailable{issues::unavailable::NoCli{}}, R"({"kind":"no_cli"})");
}

// Fixes the failure for issue commands to a case that carries text. It complements pr: here the
// encoded object must hold the detail next to the kind. The variant type is named for the same
// reason, to make E match the body's error type.
template <class A, class T>
Shape issue(std::string command, T value, std::string ok) {
  return tagged<A>(std::move(command), std::move(value), std::move(ok),
                   issues::IssueUnavailable{issues::unavailable::Offline{"no network"}},
                   R"({"kind":"offline","detail":"no network"})");
}

// The desktop app's commands, with no app connected.
Shape forwarded(std::string command, std::string message) {
  // No body and no success text, so just the failure is checked. The dump call turns the plain
  // message into a JSON string, adding the quotes: the 24 characters of "Nolm's window is closed."
  // become a text of 26.
  return Shape{command, nullptr, "{}", "", nlohmann::json(message).dump()};
}

// ---------------------------------------------------------------- fixtures

records::AgentEvent event_of(std::string_view line) {
  // Goes through the same kind of reading a stored line gets, so the fixture events hold what the
  // parser made of them and not what a test author typed into fields.
  auto event = records::read_agent_event(line);
  EXPECT_TRUE(event) << line;
  // The expectation above does not stop the function, so an unreadable line must not be
  // dereferenced. It yields an empty event, and the text comparisons that use it will then most
  // likely fail too.
  return event ? *event : records::AgentEvent{};
}

// Lines as the log stores them: a message without images, an event of a type
// this version does not know (as it is written back), a finished turn without
// usage. Each is answered exactly as stored.
const char* kEventLines[] = {
    R"({"id":"e1","sessionId":"s1","harness":"codex","seq":1,"ts":"2026-01-01T00:00:00.000Z","turnId":"t","subagent":null,"payload":{"type":"user_message","text":"hi","images":[],"issues":[],"baseline":null,"queued":false,"from":null,"cwd":null}})",
    R"({"id":"e2","sessionId":"s1","harness":"codex","seq":2,"ts":"2026-01-01T00:00:01.000Z","turnId":"t","subagent":{"id":"a","label":"helper"},"payload":{"type":"unrecognized"}})",
    R"({"id":"e3","sessionId":"s1","harness":"codex","seq":3,"ts":"2026-01-01T00:00:02.000Z","turnId":"t","subagent":null,"payload":{"type":"turn_completed","status":"success","stopReason":null,"finalText":null,"usage":null,"durationMs":null,"head":null,"authFailed":false}})",
};

// The parsed side of the event fixtures. Together with events_text it makes a round trip: a line
// is read here, encoded by the command, and must come out as the same characters.
std::vector<records::AgentEvent> events() {
  std::vector<records::AgentEvent> out;
  for (const char* line : kEventLines) out.push_back(event_of(line));
  return out;
}

// Builds the expected array from the very lines events() reads, so a line added to kEventLines
// reaches both sides without further edits.
std::string events_text() {
  std::string text = "[";
  for (const char* line : kEventLines) {
    // The text starts as a single bracket, so a size above one means an event is already there.
    // The three lines therefore get two commas, with none before the first or after the last.
    if (text.size() > 1) text += ",";
    text += line;
  }
  return text + "]";
}

// Used both alone and inside the session item. Its JSON form is written out twice, in
// kIssueRefText and within kItemText, so a change here has to be made in both.
const records::IssueRef kIssueRef{records::IssueTracker::Github, "7", "#7", "Bug", "https://i/7"};
const std::string kIssueRefText =
    R"({"tracker":"github","id":"7","identifier":"#7","title":"Bug","url":"https://i/7"})";

// Sets just some of the fields; the rest keep their defaults. kItemText spells those out too, such
// as a null branch, an "auto" permission mode and an "idle" status, so a changed default breaks
// the rows that use this item.
records::SessionIndexItem item() {
  records::SessionIndexItem entry;
  entry.session_id = "s1";
  entry.harness = records::HarnessKind::from_id("claude_code");
  entry.cwd = "/p/.claude/worktrees/w";
  entry.project_path = "/p";
  entry.worktree_name = "w";
  entry.title = "T";
  entry.issues = {kIssueRef};
  entry.created = "2026-01-01T00:00:00.000Z";
  entry.modified = "2026-01-01T00:00:01.000Z";
  return entry;
}
// The exact encoding of item(), with members in the order they are answered. Unset optional fields
// appear as null and are not left out, unlike some of the other records below.
const std::string kItemText =
    R"({"sessionId":"s1","harness":"claude_code","cwd":"/p/.claude/worktrees/w","projectPath":"/p",)"
    R"("branch":null,"worktreeName":"w","worktreeRemoved":false,"title":"T","titleLocked":false,)"
    R"("model":"","effort":null,"permissionMode":"auto","fast":false,"status":"idle",)"
    R"("forkFrom":null,"threadId":null,"issues":[{"tracker":"github","id":"7","identifier":"#7",)"
    R"("title":"Bug","url":"https://i/7"}],"parentSessionId":null,)"
    R"("created":"2026-01-01T00:00:00.000Z","modified":"2026-01-01T00:00:01.000Z",)"
    R"("archived":false,"pinned":false,"hidden":false,"aside":false,"continueOff":false})";
// Returns a copy, which lets detail_text cut and extend its own text without touching the
// constant.
std::string item_text() { return kItemText; }

// The last two values are the olderBefore position and the lite flag, as the text below shows.
records::SessionDetail detail() { return records::SessionDetail{item(), events(), 4096, true}; }
// The detail is a flat object: the members of the item come first, and the detail's own follow at
// the same level, not nested under a key.
std::string detail_text() {
  std::string entry = item_text();
  // Drops the item's closing brace so that more members can follow. This relies on kItemText
  // ending in exactly one brace with nothing after it.
  entry.pop_back();
  return entry + R"(,"events":)" + events_text() + R"(,"olderBefore":4096,"lite":true})";
}

// Nine values are given but the text has six members. The last three, false, empty and false, are
// not written at these values, while the empty sender before them is written as null.
const engine::QueuedMessage kQueued{"q1", "s1",  "later",      {"/a.png"}, std::nullopt,
                                    {},   false, std::nullopt, false};
const std::string kQueuedText =
    R"({"id":"q1","sessionId":"s1","text":"later","attachmentPaths":["/a.png"],"from":null,"issues":[]})";

// Shared by the commands that place a hold and by the one that lists holds, so all three are
// checked against the same text.
const stalls::Held kHeld{.machine = "box", .session_id = "s1", .pinned = true, .at = "t"};
const std::string kHeldText = R"({"machine":"box","sessionId":"s1","pinned":true,"at":"t"})";

// Builds the whole table afresh, fixtures first and rows after. The order of rows carries no
// meaning beyond grouping, but a command may appear once only. A new command needs a row here,
// through the builder that matches how its body answers.
std::vector<Shape> shapes() {
  using namespace std::string_literals;
  using records::HarnessKind;
  using StrMap = std::map<std::string, std::string>;
  using Previews = std::map<std::string, bots::BotPreview>;

  // The two empty optionals and the empty braces between them do not appear in the text at all:
  // the encoder leaves them out and does not write null.
  bots::Bot bot{"b1",         "Helper", "/bots/helper", "t", bots::BotAvatar{"dot", 200},
                std::nullopt, {},       std::nullopt,   true};
  // The hue is given as 200 but expected as 200.0, since it is encoded as a floating-point number.
  // The text comparison is exact, so 200 would not match.
  std::string bot_text = R"({"id":"b1","name":"Helper","path":"/bots/helper","created":"t",)"
                         R"("avatar":{"shape":"dot","hue":200.0},"autoMerge":true})";
  // Shows both treatments of an empty field in one record: the schedule's first value is absent
  // from the text, while lastResult, which is not set here, is written as null. The paused flag is
  // left at its default and expected as false.
  routines::Routine routine{.id = "r1",
                            .bot_id = "b1",
                            .name = "Daily",
                            .prompt = "go",
                            .schedule = {std::nullopt, "09:00", {1}},
                            .created = "t1",
                            .next_run = "t2"};
  std::string routine_text =
      R"({"id":"r1","botId":"b1","name":"Daily","prompt":"go","schedule":{"at":"09:00","days":[1]},)"
      R"("paused":false,"created":"t1","nextRun":"t2","lastResult":null})";
  relay_bridge::RemoteAccessState access{true, false, "https://box", std::nullopt, std::nullopt};
  std::string access_text =
      R"({"on":true,"tailscale":false,"address":"https://box","error":null,"need":null})";
  // Two optionals are empty here and just one of them, space, shows up as null; the other is left
  // out of the answer.
  projects::Project project{"/p", "p", std::nullopt, std::nullopt, "t"};
  // Already holds the array brackets, because the project commands answer with the whole list. The
  // other per-record texts, such as bot_text, get their brackets in the row.
  std::string projects_text = R"([{"path":"/p","name":"p","space":null,"lastSelected":"t"}])";
  // Used for both listing and checking out a branch, which answer with the same record. The local,
  // remote and default names differ from each other, so a mix-up between those lists would show.
  git::BranchList branches{"main", {"main", "w"}, {"feature"}, "origin/main", 2};
  std::string branches_text =
      R"({"current":"main","branches":["main","w"],"remoteBranches":["feature"],)"
      R"("defaultBase":"origin/main","dirty":2})";
  // Every field has a distinct value, so two swapped members cannot go unnoticed. Both log
  // commands share this record and its one-element array text.
  git::Commit commit{"c2", "c1", "subject", "body", "A", "a@x", "2026-01-01T00:00:00+00:00"};
  std::string commits_text =
      R"([{"sha":"c2","parent":"c1","subject":"subject","body":"body","author":"A",)"
      R"("authorEmail":"a@x","authoredAt":"2026-01-01T00:00:00+00:00"}])";
  // Holds the issue on its own and the detail around it. The list row sends just the inner issue,
  // the other issue rows send the whole, so one fixture serves both texts.
  issues::IssueDetail detail_of_issue;
  detail_of_issue.issue.tracker = records::IssueTracker::Linear;
  detail_of_issue.issue.id = "i1";
  detail_of_issue.issue.identifier = "NOL-1";
  detail_of_issue.issue.title = "T";
  detail_of_issue.issue.url = "u";
  detail_of_issue.issue.state = {"s", "Todo", issues::IssueStateKind::Unstarted, "#ccc"};
  detail_of_issue.issue.priority = issues::IssuePriority::High;
  detail_of_issue.issue.updated_at = "t1";
  detail_of_issue.issue.created_at = "t0";
  // Left without its closing brace on purpose: the detail text continues from here, and the brace
  // for the plain issue is added two statements later.
  std::string issue_text =
      R"({"tracker":"linear","id":"i1","identifier":"NOL-1","title":"T","url":"u",)"
      R"("state":{"id":"s","name":"Todo","kind":"unstarted","color":"#ccc"},"priority":"high",)"
      R"("assignee":null,"author":null,"labels":[],"team":null,"project":null,"updatedAt":"t1",)"
      R"("createdAt":"t0","pullRequests":[],"issueType":null)";
  // Has to be built while issue_text is still open. Once the brace is added, the description would
  // land after the end of the object and the text would not be valid JSON.
  std::string issue_detail_text = issue_text + R"(,"description":null,"comments":[],"states":[]})";
  // Closes the plain issue, which from here on is complete and can be put between array brackets
  // by the list row.
  issue_text += "}";
  // Left at its defaults, which must encode as two null members and not as an empty object.
  issues::Integrations integrations;
  std::string integrations_text = R"({"linear":null,"github":null})";
  // The trailing empty values are left out of the text, which has just the reports and the ids
  // that are gone.
  remote::Taken taken{{{"r", "c", "p", "T", "done"}}, {"gone1"}, std::nullopt, {}, {}};
  std::string taken_text =
      R"({"reports":[{"id":"r","child":"c","parent":"p","title":"T","text":"done"}],)"
      R"("gone":["gone1"]})";
  // Named initialisers leave some members at their defaults, and the text still lists these:
  // isDraft false, authorAvatar null, commentCount 0 and reviewRequested false.
  github::PrMark mark{.number = 3,
                      .url = "u",
                      .head_ref_name = "w",
                      .head_oid = "abc",
                      .state = github::PrMarkState::Open,
                      .checks_state = github::PrChecksState::Running,
                      .check_count = 1,
                      .mergeable = "MERGEABLE",
                      .merge_state_status = "CLEAN",
                      .review_decision = "APPROVED",
                      .listing = github::PrListing{.title = "T",
                                                   .author = "ann",
                                                   .updated_at = "t",
                                                   .additions = 1,
                                                   .deletions = 2,
                                                   .is_cross_repository = false,
                                                   .viewer_did_author = true}};
  // One object without brackets, because it is used twice: as an array element for pr_marks and
  // nested under a mark key for pr_search. The enum values are expected in upper case here.
  std::string mark_text =
      R"({"number":3,"url":"u","headRefName":"w","headOid":"abc","isDraft":false,)"
      R"("state":"OPEN","checksState":"RUNNING","checkCount":1,"mergeable":"MERGEABLE",)"
      R"("mergeStateStatus":"CLEAN","reviewDecision":"APPROVED","listing":{"title":"T","author":"ann",)"
      R"("authorAvatar":null,"updatedAt":"t","additions":1,"deletions":2,"commentCount":0,)"
      R"("isCrossRepository":false,"viewerDidAuthor":true,"reviewRequested":false}})";
  // Filled by position, so a field added to or moved within BranchPr shifts the values after it.
  // The adjacent flags for an existing head branch and a cross-repository request have different
  // values, true and false, which makes a swap visible.
  git::BranchPr branch_pr{
      3,
      "T",
      "u",
      "OPEN",
      true,
      "ann",
      "main",
      "w",
      true,
      false,
      "UNKNOWN",
      "BLOCKED",
      std::nullopt,
      {{"ci", git::CheckOutcome::Success, "https://ci", std::nullopt, std::nullopt}},
      {},
      10,
      0,
      1,
      "t"};
  // The request's state is plain text and passes through as OPEN, while a check's outcome is an
  // enum and is written in lower case as success.
  std::string branch_pr_text =
      R"([{"number":3,"title":"T","url":"u","state":"OPEN","isDraft":true,"author":"ann",)"
      R"("baseRefName":"main","headRefName":"w","headRefExists":true,"isCrossRepository":false,)"
      R"("mergeable":"UNKNOWN","mergeStateStatus":"BLOCKED","reviewDecision":null,)"
      R"("checks":[{"name":"ci","state":"success","url":"https://ci","workflow":null,)"
      R"("avatar":null}],"comments":[],"additions":10,"deletions":0,"changedFiles":1,)"
      R"("updatedAt":"t"}])";
  // The three closing flags are, in text order, acceptsImages, secondary and supportsFast. Just
  // the first is true, so the text shows whether it lands in the right member.
  harness::ModelOption model{
      "gpt-5.5", "GPT-5.5", {records::Effort::Low}, records::Effort::Low, "gpt-5.5", "openai", true,
      false,     false};
  std::string models_text =
      R"([{"id":"gpt-5.5","label":"GPT-5.5","efforts":["low"],"defaultEffort":"low",)"
      R"("arg":"gpt-5.5","provider":"openai","acceptsImages":true,"secondary":false,)"
      R"("supportsFast":false}])";
  // The one account has no provider and no detail, and both must appear as null. Its state is an
  // enum that is written in snake case, LoggedIn as logged_in.
  harness::HarnessAccounts accounts{HarnessKind::from_id("claude_code"),
                                    "Claude Code",
                                    true,
                                    {{std::nullopt, "Personal", harness::AccountState::LoggedIn,
                                      std::nullopt, "oauth", true, false, false}},
                                    {{"anthropic", "Anthropic"}},
                                    false,
                                    std::nullopt,
                                    std::nullopt};
  std::string accounts_text =
      R"([{"harness":"claude_code","label":"Claude Code","installed":true,"accounts":[)"
      R"({"provider":null,"label":"Personal","state":"logged_in","detail":null,)"
      R"("authType":"oauth","canSignOut":true,"canChangeMethod":false,"signsInElsewhere":false}],)"
      R"("providers":[{"id":"anthropic","label":"Anthropic"}],"providerFreeform":false,)"
      R"("loginHint":null,"error":null}])";
  // Just three fields are set. The others show how an untouched status is answered: empty lists as
  // [], unset choices as null, the mute flag as false.
  recording::TranscriptionStatus transcription;
  transcription.recommended = "base";
  transcription.devices = {{"Mic", true}};
  transcription.ready = true;
  std::string transcription_text =
      R"({"models":[],"installed":[],"selectedModel":null,"recommended":"base",)"
      R"("devices":[{"name":"Mic","isDefault":true}],"selectedDevice":null,)"
      R"("muteWhileRecording":false,"ready":true,"downloads":[],"unsupported":null,)"
      R"("transcribeOn":null})";
  // An error response is an ordinary value to orchestrate, so its row uses never: the answer
  // counts as a success although the text inside says error.
  protocol::Response response = protocol::response::Error{"no such session"};
  std::string response_text = R"({"status":"error","message":"no such session"})";

  return {
      // Nothing.
      msg_unit<ModelIdArgs>("download_transcription_model"),
      never_unit<ModelIdArgs>("cancel_transcription_download"),
      msg_unit<ModelIdArgs>("delete_transcription_model"),
      msg_unit<SelectTranscriptionModelArgs>("select_transcription_model"),
      msg_unit<SessionIdArgs>("interrupt_session"),
      msg_unit<SessionTaskArgs>("stop_task"),
      msg_unit<SwitchAgentArgs>("switch_agent"),
      msg_unit<RespondPermissionArgs>("respond_permission"),
      msg_unit<AnswerQuestionsArgs>("answer_questions"),
      msg_unit<PushRegisterArgs>("push_register"),
      msg_unit<HandleArgs>("push_unregister"),
      msg_unit<orchestration::ReactToMessageArgs>("react_to_message"),
      msg_unit<orchestration::AnswerSecretRequestArgs>("answer_secret_request"),
      msg_unit<orchestration::SetSecretAlwaysArgs>("set_secret_always"),
      msg_unit<orchestration::SaveSecretArgs>("save_secret"),
      msg_unit<orchestration::NameArgs>("delete_secret"),
      msg_unit<orchestration::SecretDeliverArgs>("secret_deliver"),
      msg_unit<orchestration::ApproveIssueArgs>("approve_issue"),
      msg_unit<orchestration::SendIssueToBotArgs>("send_issue_to_bot"),
      msg_unit<RenameSessionArgs>("rename_session"),
      msg_unit<SetAutoContinueArgs>("set_auto_continue"),
      msg_unit<SetFxProviderArgs>("set_fx_provider"),
      msg_unit<AddAgentAccountArgs>("add_agent_account"),
      msg_unit<HarnessProviderArgs>("sign_out_agent"),
      msg_unit<HarnessArgs>("install_agent"),
      msg_unit<PathArgs>("set_last_selected_project"),
      msg_unit<CwdArgs>("warm_file_index"),
      msg_unit<DraftArgs>("save_draft"),
      msg_unit<DraftArgs>("create_draft"),
      msg_unit<IdArgs>("delete_draft"),
      msg_unit<IdArgs>("delete_bot"),
      msg_unit<SetBotOrderArgs>("set_bot_order"),
      msg_unit<IdOnArgs>("set_bot_auto_merge"),
      msg_unit<orchestration::LearnedArgs>("bot_undo_learned"),
      msg_unit<IdArgs>("delete_routine"),
      msg_unit<RemoveLibraryItemArgs>("remove_library_item"),
      msg_unit<SetLibraryPinnedArgs>("set_library_pinned"),
      msg_unit<EmptyArgs>("account_sign_out"),
      msg_unit<WatchDocsArgs>("watch_docs"),
      msg_unit<orchestration::PrNumberArgs>("delete_branch"),
      msg_unit<orchestration::PrNumberArgs>("reopen_pr"),
      msg_unit<orchestration::PrNumberArgs>("mark_pr_ready"),
      never_unit<orchestration::MachineArgs>("flush_held_flags"),
      never_unit<EmptyArgs>("refresh_models"),
      never_unit<EmptyArgs>("org_link_cancel"),
      never_unit<EmptyArgs>("account_sign_in_cancel"),
      never_unit<SharePortArgs>("stop_share"),
      never_unit<TrackFeatureArgs>("track_feature"),
      never_unit<EmptyArgs>("devaze_opened"),
      never_unit<EmptyArgs>("track_active_day"),
      never_unit<TrackSignInGateArgs>("track_sign_in_gate"),
      never_unit<TrackRenderErrorArgs>("track_render_error"),

      // Truth values.
      msg<SessionIdArgs>("delete_session", true, "true"),
      msg<SessionIdArgs>("session_keeps_children", false, "false"),
      msg<orchestration::NudgeBotArgs>("nudge_bot", true, "true"),
      msg<orchestration::MergePrArgs>("merge_pr", true, "true"),
      msg<EmptyArgs>("install_gh", false, "false"),
      never<HarnessArgs>("recheck_agent", true, "true"),
      never<EmptyArgs>("share_ready", false, "false"),
      never<EmptyArgs>("account_reachable", true, "true"),
      never<EmptyArgs>("recheck_gh", false, "false"),

      // Texts.
      msg<SharePortArgs>("share_port", "https://x.test/\"p\""s, R"("https://x.test/\"p\"")"),
      msg<PathArgs>("read_doc", "line\n\tnext é"s, R"("line\n\tnext é")"),
      msg<orchestration::AutoMergeCardArgs>("auto_merge_card", std::optional<std::string>{},
                                            "null"),
      msg<SessionTaskArgs>("bot_task_reply", std::optional<std::string>{"done"}, R"("done")"),
      never<CwdArgs>("head_tree", std::optional<std::string>{"4b825dc"}, R"("4b825dc")"),
      never<CwdArgs>("github_repo", std::optional<std::string>{}, "null"),
      msg<SaveDocArgs>("save_doc", "stale"s, R"("stale")"),
      msg<MarkSessionReadArgs>(
          "mark_session_read",
          std::optional<records::SessionStatus>{records::SessionStatus::InProgress},
          R"("in_progress")"),
      never<EmptyArgs>("reachable_sessions", std::vector<std::string>{"s1", "s2"},
                       R"(["s1","s2"])"),

      // Sessions, events and held flags.
      msg<StartPrSessionArgs>("start_pr_session", item(), item_text()),
      msg<SessionIdArgs>("remove_session_worktree", item(), item_text()),
      msg<StartBotArgs>("start_bot", item(), item_text()),
      msg<SetSessionFlagsArgs>("set_session_flags", std::optional<records::SessionIndexItem>{},
                               "null"),
      msg<SessionIdArgs>("session_index_item", std::optional{item()}, item_text()),
      msg<SessionIdArgs>("detach_session", std::optional{item()}, item_text()),
      msg<orchestration::AttachSessionArgs>("attach_session",
                                            std::optional<records::SessionIndexItem>{}, "null"),
      msg<ListSessionIndexItemsArgs>("list_session_index_items",
                                     std::vector<records::SessionIndexItem>{item(), item()},
                                     "[" + item_text() + "," + item_text() + "]"),
      msg<ForkSessionArgs>("fork_session", detail(), detail_text()),
      msg<GetSessionByIdArgs>("get_session_by_id", std::optional<records::SessionDetail>{}, "null"),
      msg<GetSessionPageArgs>("get_session_page", store::EventPage{events(), std::nullopt},
                              R"({"events":)" + events_text() + R"(,"olderBefore":null})"),
      msg<ListAttachmentsArgs>("list_attachments", store::EventPage{{}, 12},
                               R"({"events":[],"olderBefore":12})"),
      msg<GetSessionCallsArgs>("get_session_calls", events(), events_text()),
      msg<FxSubagentEventsArgs>("fx_subagent_events", std::vector<records::AgentEvent>{}, "[]"),
      msg<GetSessionSinceArgs>("get_session_since",
                               std::optional<std::vector<records::AgentEvent>>{}, "null"),
      msg<ListSubagentsArgs>(
          "list_subagents",
          store::SubagentRunPage{{{"a", "s1", std::nullopt, "helper", std::nullopt, "t0", "t1"}},
                                 store::SubagentCursor{0, 77, {{"b", "t3"}}}},
          R"({"runs":[{"id":"a","sessionId":"s1","taskId":null,"label":"helper",)"
          R"("description":null,"startedAt":"t0","endedAt":"t1"}],)"
          R"("next":{"session":0,"before":77,"ends":[["b","t3"]]}})"),
      never<SessionIdArgs>("cancel_queued", std::optional{kQueued}, kQueuedText),
      msg<SendMsgArgs>(
          "send_msg", engine::SendResult{std::nullopt, kQueued, {kIssueRef}},
          R"({"snapshot":null,"queued":)" + kQueuedText + R"(,"issues":[)" + kIssueRefText + "]}"),
      msg<SessionIdArgs>("worktree_disposition",
                         git::WorktreeDisposition{true, 0, 3, "nolm session s1"},
                         R"({"exists":true,"changedFiles":0,"unpushedCommits":3,)"
                         R"("lockedBy":"nolm session s1"})"),
      msg<orchestration::ParentReportsArgs>("parent_reports", taken, taken_text),
      msg<orchestration::BotAnswersArgs>(
          "bot_answers", remote::Collected{{{"q1", remote::Answer{"s", "T", "b1", "yes"}}}, {"q0"}},
          R"({"answers":[["q1",{"sessionId":"s","title":"T","botId":"b1","text":"yes"}]],)"
          R"("gone":["q0"]})"),
      msg<orchestration::HoldSessionFlagsArgs>("hold_session_flags", kHeld, kHeldText),
      msg<orchestration::HoldSessionSettleArgs>("hold_session_settle", kHeld, kHeldText),
      msg<SessionIdArgs>("unhold_session_flags", std::optional<stalls::Held>{}, "null"),
      // A file that cannot be read fails as null, never as "no holds".
      tagged<EmptyArgs>("held_session_flags", std::vector<stalls::Held>{kHeld},
                        "[" + kHeldText + "]", NoMessage{}, "null"),
      msg<orchestration::ReleaseHeldFlagArgs>("release_held_flag", stalls::HeldStatus::Landed,
                                              R"("landed")"),
      never<orchestration::OrchestrateArgs>("orchestrate", response, response_text),

      // Agents, models and transcription.
      never<EmptyArgs>("agent_availability",
                       std::vector<harness::AgentAvailability>{
                           {HarnessKind::from_id("pi"), false, "pi", "pi is not installed",
                            "npm i -g pi", std::nullopt, "pi", std::nullopt}},
                       R"([{"harness":"pi","available":false,"label":"pi",)"
                       R"("reason":"pi is not installed","installCommand":"npm i -g pi",)"
                       R"("docsUrl":null,"loginCommand":"pi","loginHint":null}])"),
      never<ListModelsArgs>("list_models", std::vector<harness::ModelOption>{model}, models_text),
      msg<ListSlashCommandsArgs>(
          "list_slash_commands",
          std::vector<claude_code::SlashCommand>{{"review", "Review a PR", "[pr]", {"r"}}},
          R"([{"name":"review","description":"Review a PR","argumentHint":"[pr]",)"
          R"("aliases":["r"]}])"),
      never<CwdArgs>("agent_accounts", std::vector<harness::HarnessAccounts>{accounts},
                     accounts_text),
      never<HarnessProviderArgs>(
          "agent_auth_options",
          std::vector<harness::SignInOption>{{"key", "API key", true, std::nullopt, "sk-…"}},
          R"([{"id":"key","label":"API key","needsKey":true,"command":null,"hint":"sk-…"}])"),
      never<EmptyArgs>(
          "check_agent_updates",
          std::vector<harness::AgentUpdateCheck>{
              {HarnessKind::from_id("codex"),
               harness::AgentUpdate{HarnessKind::from_id("codex"), "Codex", "0.1", "0.2"}},
              {HarnessKind::from_id("fx"), std::nullopt}},
          R"([{"harness":"codex","update":{"harness":"codex","label":"Codex","current":"0.1",)"
          R"("latest":"0.2"}},{"harness":"fx","update":null}])"),
      msg<HarnessArgs>("update_agent", std::optional<harness::AgentUpdate>{}, "null"),
      msg<TranscribeUploadArgs>(
          "transcribe_upload",
          recording::TranscribeOutcome{recording::outcome::Failed{"no model", "/rec/a.wav"}},
          R"({"kind":"failed","value":{"message":"no model","audioPath":"/rec/a.wav"}})"),
      never<EmptyArgs>("transcription_status", transcription, transcription_text),

      // Files, projects and git.
      msg<EmptyArgs>("list_projects", projects::ProjectList{project}, projects_text),
      msg<PathArgs>("add_project", projects::ProjectList{project}, projects_text),
      msg<CloneGithubRepoArgs>("clone_github_repo", projects::ProjectList{project}, projects_text),
      msg<PathArgs>("remove_project", projects::ProjectList{}, "[]"),
      msg<SetProjectSpaceArgs>("set_project_space", projects::ProjectList{project}, projects_text),
      msg<MoveProjectArgs>("move_project", projects::ProjectList{project}, projects_text),
      msg<RetagSpaceArgs>("retag_space", projects::ProjectList{project}, projects_text),
      msg<ListDirArgs>("list_dir", std::vector<folders::DirEntry>{{"a", "a", true, false}},
                       R"([{"name":"a","path":"a","isDir":true,"ignored":false}])"),
      msg<SearchFilesArgs>("search_files",
                           std::vector<folders::SearchHit>{{"src/a.cpp", "a.cpp", "src"}},
                           R"([{"path":"src/a.cpp","name":"a.cpp","dir":"src"}])"),
      msg<PathArgs>("read_file", folders::FileView{folders::view::Dir{}},
                    R"({"kind":"dir","entries":[]})"),
      never<PathsArgs>("read_attachments",
                       std::vector<attachments::AttachmentInfo>{
                           {"/a.png", "a.png", "image/png", 3, true, std::nullopt}},
                       R"([{"path":"/a.png","name":"a.png","mimeType":"image/png","size":3,)"
                       R"("isImage":true,"preview":null}])"),
      msg<SessionIdArgs>("list_local_servers",
                         std::vector<platform::LocalServer>{{5173, "vite", true, std::nullopt}},
                         R"([{"port":5173,"process":"vite","mine":true,"share":null}])"),
      msg<EmptyArgs>("list_drafts",
                     std::vector<nlohmann::json>{nlohmann::json::parse(R"({"z":1,"id":"d"})")},
                     R"([{"id":"d","z":1}])"),
      never<CwdArgs>("list_branches", branches, branches_text),
      msg<CheckoutBranchArgs>("checkout_branch", branches, branches_text),
      msg<ChangesSinceArgs>("changes_since", git::Changes{"b", "h", {}, 0, 0},
                            R"({"base":"b","head":"h","files":[],"added":0,"removed":0})"),
      msg<FileChangeArgs>("file_change", git::FileChange{std::nullopt, "new", std::nullopt},
                          R"({"oldText":null,"newText":"new","unreadable":null})"),
      never<CwdArgs>("work_status", git::WorkStatus{0, "main", "origin/main", 1, "main", 1},
                     R"({"dirty":0,"branch":"main","upstream":"origin/main","ahead":1,)"
                     R"("defaultBranch":"main","aheadOfBase":1})"),
      never<LogCommitsArgs>("log_commits", std::vector<git::Commit>{commit}, commits_text),
      never<LogCommitsArgs>("log_branch_commits", std::vector<git::Commit>{commit}, commits_text),
      [] {
        // The lambda is called on the spot, which allows one field of a finished row to be changed
        // within the initialiser list.
        auto s = never<RepoCheckoutsArgs>(
            "repo_checkouts", StrMap{{"github.com/o/a", "/a"}, {"github.com/o/b", "/b"}},
            R"({"github.com/o/a":"/a","github.com/o/b":"/b"})");
        // The answer is an object keyed by repository, with no promised member order, so an exact
        // text comparison would be too strict.
        s.unordered = true;
        return s;
      }(),

      // Pull requests, GitHub and issues.
      pr<orchestration::PrsForBranchArgs>("prs_for_branch", std::vector<git::BranchPr>{branch_pr},
                                          branch_pr_text),
      pr<orchestration::PrMarksArgs>("pr_marks", std::vector<github::PrMark>{mark},
                                     "[" + mark_text + "]"),
      pr<orchestration::PrNumberArgs>(
          "pr_detail", git::PrDetail{"b", "t", "av", {}, {}},
          R"({"body":"b","createdAt":"t","authorAvatar":"av","labels":[],)"
          R"("reviewers":[]})"),
      pr<orchestration::PrSearchArgs>(
          "pr_search", git::PrSearchResult{"me", {}, {{"o/r", false, mark}}},
          R"({"viewer":"me","orgs":[],"prs":[{"repo":"o/r","ownerIsOrg":false,)"
          R"("mark":)" +
              mark_text + "}]}"),
      pr<EmptyArgs>("github_repos", std::vector<projects::GithubRepo>{{"o/r", std::nullopt, "/r"}},
                    R"([{"slug":"o/r","description":null,"path":"/r"}])"),
      never<CwdArgs>("merge_access", git::MergeAccess{"ann", true},
                     R"({"login":"ann","canMerge":true})"),
      issue<ListIssuesArgs>("list_issues", std::vector<issues::Issue>{detail_of_issue.issue},
                            "[" + issue_text + "]"),
      issue<GetIssueArgs>("get_issue", detail_of_issue, issue_detail_text),
      issue<UpdateIssueArgs>("update_issue", detail_of_issue, issue_detail_text),
      issue<ListIssueFiltersArgs>(
          "list_issue_filters",
          issues::IssueFilters{
              {}, {}, {}, {}, {{"t1", {{"s", "Done", issues::IssueStateKind::Completed, "#0f0"}}}}},
          R"({"teams":[],"projects":[],"labels":[],"issueTypes":[],"teamStates":)"
          R"({"t1":[{"id":"s","name":"Done","kind":"completed","color":"#0f0"}]}})"),
      issue<FetchIssueAssetArgs>("fetch_issue_asset",
                                 issues::IssueAsset{"image/gif", "data:image/gif;base64,R0", 2},
                                 R"({"mime":"image/gif","dataUrl":"data:image/gif;base64,R0",)"
                                 R"("bytes":2})"),
      issue<UnlinkIssueArgs>("unlink_issue", std::vector<records::IssueRef>{kIssueRef},
                             "[" + kIssueRefText + "]"),
      msg<ConnectLinearArgs>("connect_linear", integrations, integrations_text),
      msg<EmptyArgs>("disconnect_linear", integrations, integrations_text),
      never<EmptyArgs>("get_integrations", integrations, integrations_text),

      // Bots, routines, library and secrets.
      msg<EmptyArgs>("list_bots", std::vector<bots::Bot>{bot}, "[" + bot_text + "]"),
      msg<CreateBotArgs>("create_bot", bot, bot_text),
      msg<EditBotArgs>("edit_bot", bot, bot_text),
      [] {
        // The two entries cover a preview with text and one without; the missing text must be
        // written as null and not be left out. As a map answer, this row needs the relaxed
        // comparison too.
        auto s = msg<SessionIdsArgs>(
            "bot_previews", Previews{{"s1", {"hello", 2, false}}, {"s2", {std::nullopt, 0, true}}},
            R"({"s1":{"text":"hello","replies":2,"plain":false},)"
            R"("s2":{"text":null,"replies":0,"plain":true}})");
        s.unordered = true;
        return s;
      }(),
      msg<orchestration::LearnedArgs>("bot_learned_diff", bots::LearnedDiff{"notes.md", "a", "b"},
                                      R"({"path":"notes.md","before":"a","after":"b"})"),
      never<EmptyArgs>("bot_stalls",
                       std::vector<nlohmann::json>{nlohmann::json::parse(R"({"b":1,"a":2})")},
                       R"([{"a":2,"b":1}])"),
      msg<BotIdArgs>("list_routines", std::vector<routines::Routine>{routine},
                     "[" + routine_text + "]"),
      msg<SetRoutinePausedArgs>("set_routine_paused", routine, routine_text),
      msg<UpdateRoutineArgs>("update_routine", routine, routine_text),
      msg<BotIdArgs>("list_library",
                     bots::LibraryListing{{{"/b/docs/a.md", "a.md", std::nullopt, "t"}},
                                          {{"l1", "link", "https://x", "X", "t"}},
                                          {"doc:a.md"}},
                     R"({"docs":[{"path":"/b/docs/a.md","rel":"a.md","modified":"t"}],)"
                     R"("items":[{"id":"l1","kind":"link","target":"https://x","title":"X",)"
                     R"("added":"t"}],"pinned":["doc:a.md"]})"),
      msg<EmptyArgs>("list_secrets", std::vector<protocol::SecretSummary>{{"API_KEY", "t", true}},
                     R"([{"name":"API_KEY","modified":"t","always":true}])"),

      // Account, organisation link, analytics, machines and remote access.
      never<EmptyArgs>("account_state", account::AccountState{},
                       R"({"user":null,"signingIn":null,"finishing":false,"error":null,)"
                       R"("emailOff":false})"),
      msg<server::AccountSignInStartArgs>("account_sign_in_start",
                                          account::SignInLink{"https://s/in"},
                                          R"({"url":"https://s/in"})"),
      msg<EmptyArgs>("org_link_start", account::PendingLinkView{"https://s/l", "s/l", "AB12", 900},
                     R"({"url":"https://s/l","shortUrl":"s/l","code":"AB12",)"
                     R"("expiresInSecs":900})"),
      never<EmptyArgs>("org_link_state", account::OrgLinkState{},
                       R"({"linked":null,"pending":null,"error":null})"),
      msg<EmptyArgs>("org_unlink",
                     account::OrgUnlinkResult{{"o", "Org", "org"}, "https://s", "offline"},
                     R"({"org":{"id":"o","name":"Org","slug":"org"},"site":"https://s",)"
                     R"("warning":"offline"})"),
      never<EmptyArgs>("analytics_setting", analytics::AnalyticsSetting{false, true},
                       R"({"enabled":false,"locked":true})"),
      msg<OnArgs>("set_analytics_enabled", analytics::AnalyticsSetting{true, false},
                  R"({"enabled":true,"locked":false})"),
      never<EmptyArgs>("analytics_identity", std::optional<analytics::AnalyticsIdentity>{}, "null"),
      never<EmptyArgs>("live_state", server::LiveSnapshot{},
                       R"({"asks":[],"tasks":[],"queued":[],"serving":[],"boat":null,)"
                       R"("stalls":[],"secrets":[]})"),
      never<EmptyArgs>("share_machines", nlohmann::json(false), "false"),
      msg<OnArgs>("set_share_machines", nlohmann::json(true), "true"),

      // The local server's own commands, through the handlers it registers.
      Shape{"get_remote_access", nullptr, "{}", access_text, ""},
      Shape{"set_remote_access", nullptr, R"({"on":true,"tailscale":false})", access_text,
            kFailureText},
      Shape{"remote_access_fix", nullptr, "{}", "null", kFailureText},
      Shape{"remote_access_token", nullptr, "{}", R"("tok")", kFailureText},
      Shape{"remote_access_qr", nullptr, "{}", R"("<svg/>")", kFailureText},
      Shape{"restart_when_idle", nullptr, "{}", "null", ""},
      Shape{"boat_alerts", nullptr, "{}", "null", ""},

      forwarded("start_transcription", "Open Nolm to dictate."),
      forwarded("stop_transcription", "Open Nolm to dictate."),
      forwarded("cut_transcription", "Open Nolm to dictate."),
      forwarded("transcription_level", "Open Nolm to dictate."),
      forwarded("cancel_transcription", "Open Nolm to dictate."),
      forwarded("retry_transcription", "Open Nolm to dictate."),
      forwarded("show_session", "Nolm's window is closed."),
      forwarded("extend_boat", "Nolm's window is closed."),
      forwarded("selected_session", "Nolm's window is closed."),
  };
}

// The remote-access handler answers through the same encoder as the bodies.
ServerHandler remote_access_fixture(const bool& fail) {
  // Holds a reference to the caller's flag and not a copy, so the test can switch to failure after
  // the handler is installed. The flag must therefore outlive every call to the handler, and a
  // temporary must not be passed.
  return [&fail](std::string name, json::Value, events::EventSink&) -> asio::awaitable<Answer> {
    // Must encode to the same text as access_text in shapes(), which two rows expect from this
    // handler.
    relay_bridge::RemoteAccessState state{true, false, "https://box", std::nullopt, std::nullopt};
    // Comes before the failure check and encodes the bare state, as this command has no failure
    // form in the table.
    if (name == "get_remote_access") co_return encode_answer(state);
    // One line serves all the remaining commands, because the text of a failed Result depends on
    // its message and not on the value type it would have carried.
    if (fail) co_return encode_answer(Result<>{std::unexpected(kFailure)});
    if (name == "set_remote_access") co_return encode_answer(Result<decltype(state)>{state});
    // An empty initialiser gives a success that holds an empty optional, not a failure, and that
    // encodes as null.
    if (name == "remote_access_fix") co_return encode_answer(Result<std::optional<std::string>>{});
    if (name == "remote_access_token") co_return encode_answer(Result<std::string>{"tok"});
    // What is left over lands here; among the rows that is remote_access_qr. The markup is
    // answered as a JSON string, quotes included.
    co_return encode_answer(Result<std::string>{"<svg/>"});
  };
}

// Bodies and handlers are registered through free functions and not on this object, so they would
// carry over from one test to the next. Set-up and tear-down therefore both clear them.
class AnswerShapes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rows come first and the unbinding second, so a body that is bound by then is removed and
    // cannot answer in place of a fixture.
    nolm::testing::install_every_row();
    unbind_bodies_for_tests();  // each shape binds its own
  }
  // Runs after a fatal assertion as well. The remote-access handler refers to a local flag of the
  // test body, which no longer exists at this point, so the handler must be taken out before
  // anything can call it.
  void TearDown() override {
    unbind_bodies_for_tests();
    set_remote_access_handler(nullptr);
    set_restart_when_idle_handler(nullptr);
  }
  // Takes the path of a real request: text to JSON value, then through the dispatcher, waiting
  // until the coroutine is done. The result can be compared at once, with no call left running in
  // the background of the loop.
  Answer call(const std::string& command, const std::string& args) {
    auto value = json::from_str<json::Value>(args);
    EXPECT_TRUE(value) << command << ": " << args;
    // Arguments that do not parse have been reported above but not stopped, so an empty value
    // stands in for them and the missing one is not dereferenced.
    return runtime::block_on(dispatch_command(command, value ? *value : json::Value(), sink_));
  }
  // Handed to each dispatched command as the place for its events. The test looks at answers only
  // and does not inspect what arrives here.
  events::EventSink sink_;
};

// Checks first that the table and the dispatcher know the same commands, then runs each row: the
// success text, and after it either the failure text or the refusal of malformed arguments.
TEST_F(AnswerShapes, EveryCommandAnswersItsShape) {
  // Declared ahead of the handler that refers to it. Bodies get their own copy through bind, so
  // this variable steers just the remote-access commands.
  bool fail = false;
  set_remote_access_handler(remote_access_fixture(fail));
  set_restart_when_idle_handler(
      [](std::string, json::Value, events::EventSink&) -> asio::awaitable<Answer> {
        // The text is already JSON and is not encoded again, so null stays the bare word and does
        // not become a quoted string.
        co_return Answer::success("null");
      });
  std::vector<Shape> all = shapes();

  std::set<std::string> listed;
  // Inserting a name that is already in the set reports false, which catches a command listed
  // twice. The set comparison below could not see this.
  for (const auto& s : all) EXPECT_TRUE(listed.insert(s.command).second) << s.command;
  std::set<std::string> known;
  for (auto name : command_names()) known.emplace(name);
  // Pins the number of commands. Adding or removing one means changing this figure as well as the
  // table, so the change cannot slip through when both sets happen to agree.
  EXPECT_EQ(known.size(), 180u);
  // Works in both directions: a command without a row fails, and so does a row for a name the
  // dispatcher does not have.
  EXPECT_EQ(listed, known);

  for (const auto& s : all) {
    // Adds the command's name to each failure reported in this round, including those raised
    // inside call and bind_checked.
    SCOPED_TRACE(s.command);
    // An earlier row may have left the flag set. Without the reset, remote_access_fix would still
    // see the true left behind by set_remote_access and fail where its success is expected.
    fail = false;
    if (s.bind) s.bind(false);
    // The forwarded commands have no success text, so they go straight to their failure.
    if (!s.ok.empty()) {
      Answer ok = call(s.command, s.args);
      EXPECT_TRUE(ok.ok) << ok.text;
      if (s.unordered) {
        // Both sides are parsed, which removes differences in member order but still compares
        // every key and value.
        EXPECT_EQ(nlohmann::json::parse(ok.text), nlohmann::json::parse(s.ok));
      } else {
        EXPECT_EQ(ok.text, s.ok);
      }
    }
    if (!s.err.empty()) {
      // Has to be set before the call. It reaches the remote-access handler through its reference;
      // rows with a body are switched by the new bind on the next line.
      fail = true;
      // Replaces the succeeding body bound a moment ago with one that fails.
      if (s.bind) s.bind(true);
      // Compares the whole answer, so a right text that is marked as a success does not pass.
      EXPECT_EQ(call(s.command, s.args), Answer::failure(s.err));
      continue;
    }
    // A command that cannot fail still refuses an argument record it cannot
    // read, before its body runs.
    if (!s.bind) continue;
    // A bare 5 is valid JSON but not an object, so it gets past the parser and must be turned down
    // when the argument record is read. This holds for commands with an empty record too.
    Answer refused = call(s.command, "5");
    EXPECT_FALSE(refused.ok);
    // The answer is a JSON string, so it begins with a quote; for recheck_agent the start is
    // "invalid arguments to recheck_agent: with that quote included. Only this prefix is checked,
    // which leaves the reader free to word the reason after it.
    EXPECT_TRUE(refused.text.starts_with("\"invalid arguments to " + s.command + ": "))
        << refused.text;
  }
}

}  // namespace
}  // namespace nolm::dispatch
