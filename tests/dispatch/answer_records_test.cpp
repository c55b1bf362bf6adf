// The answer records and data-file records: each in its key order with its
// omit and null rules, the enumerations by their wire names, and the pretty
// files read back equal.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/account.h"
#include "analytics/analytics_records.h"
#include "bots/bot_list.h"
#include "bots/bot_previews.h"
#include "bots/library.h"
#include "engine/send_message.h"
#include "git/git_json.h"
#include "git/pr_records.h"
#include "harness/agent_availability.h"
#include "harness/agent_updates.h"
#include "issues/issue_records.h"
#include "issues/unavailable.h"
#include "machines/ssh_target.h"
#include "recording/transcription.h"
#include "relay_bridge/tailscale_need.h"
#include "remote/parent_reports.h"
#include "remote/remote_asks.h"
#include "routines/routine.h"
#include "stalls/held_flags.h"
#include "store/subagent_runs.h"

namespace nolm {
namespace {

// One row of a table: a label for failures, the text the writer produced and the exact text
// expected.
struct Case {
  std::string name;
  std::string written;
  std::string want;
};

// Writes the value at once and keeps only the text, which lets one table mix records of unrelated
// types.
template <class T>
Case row(std::string name, const T& value, std::string want) {
  return {std::move(name), json::to_string(value), std::move(want)};
}

// Compares whole strings, so key order, left-out keys, nulls and spacing all count. A mismatch is
// reported under the row's name and the remaining rows still run.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.written, c.want) << c.name;
}

// In these records an absent value is sometimes left out and sometimes written as null, and which
// one applies is fixed per key. The rows therefore come in pairs, one with the value and one
// without.
TEST(AnswerRecords, SessionSide) {
  using stalls::Held;
  // Sets only machine, session_id and at; the unset flags and head must then leave no key at all.
  Held bare{.machine = "m", .session_id = "s", .at = "t"};
  // The values stand in member order: aside, pinned, archived, remove_worktree, head. A false
  // pinned or archived is still written, because set to false differs from unset.
  Held full{"m", "s", true, false, false, true, "abc", "t"};
  Held unset_worktree = full;
  // Unlike pinned and archived, a false remove_worktree is left out, just as when it was never
  // set.
  unset_worktree.remove_worktree = false;
  remote::KeptAct act{"a", "c", "k", "T", "x", std::nullopt};
  remote::KeptAct merged_at_zero = act;
  // Zero is a real value for merged: the key is dropped only when merged is empty, not when it is
  // 0.
  merged_at_zero.merged = 0;
  remote::Report report{"r", "c", "p", "T", "done"};
  remote::RemoteSecretAsk bare_ask{"q",       "s",          "c",   "T",
                                   "API_KEY", std::nullopt, "why", std::nullopt};
  // Starts as a copy, so the two rows differ only in label and url, each of which must turn up at
  // its own place in the key order.
  remote::RemoteSecretAsk full_ask = bare_ask;
  full_ask.label = "Key";
  full_ask.url = "https://x";
  // With nothing set, reports and gone are still written as empty lists, while facts, acts and
  // secrets are left out.
  remote::Taken taken_empty;
  // The third member is a vector that is present but empty. It must come out as "facts":[], which
  // is different from the missing key in the empty record.
  remote::Taken taken_full{{report}, {"g"}, std::vector<nlohmann::json>{}, {act}, {bare_ask}};
  // Two rules in one record: the missing machine is written as null, the missing answer drops its
  // key.
  remote::Question asked{"q", "b", "me", std::nullopt, 17, std::nullopt};
  remote::Question answered{"q", "b", "me", "box", 17, remote::Answer{"s", "T", "b", "yes"}};
  // Each end is a pair and is written as a two-element array, giving [["sub","t1"]], not an object
  // keyed by "sub". The empty before stays as null.
  store::SubagentCursor cursor{2, std::nullopt, {{"sub", "t1"}}};
  check({
      row("Held bare", bare, R"({"machine":"m","sessionId":"s","at":"t"})"),
      row("Held full", full,
          R"({"machine":"m","sessionId":"s","aside":true,"pinned":false,"archived":false,)"
          R"("removeWorktree":true,"head":"abc","at":"t"})"),
      row("Held removeWorktree false", unset_worktree,
          R"({"machine":"m","sessionId":"s","aside":true,"pinned":false,"archived":false,)"
          R"("head":"abc","at":"t"})"),
      row("HeldStatus",
          std::vector<stalls::HeldStatus>{stalls::HeldStatus::Held, stalls::HeldStatus::Landed,
                                          stalls::HeldStatus::Newer, stalls::HeldStatus::Gone},
          R"(["held","landed","newer","gone"])"),
      row("Question without machine", asked,
          R"({"id":"q","botId":"b","asker":"me","machine":null,"at":17})"),
      row("Question answered", answered,
          R"({"id":"q","botId":"b","asker":"me","machine":"box","at":17,)"
          R"("answer":{"sessionId":"s","title":"T","botId":"b","text":"yes"}})"),
      row("Report", report, R"({"id":"r","child":"c","parent":"p","title":"T","text":"done"})"),
      row("KeptAct unmerged", act, R"({"id":"a","child":"c","task":"k","title":"T","text":"x"})"),
      row("KeptAct merged at 0", merged_at_zero,
          R"({"id":"a","child":"c","task":"k","title":"T","text":"x","merged":0})"),
      row("RemoteSecretAsk bare", bare_ask,
          R"({"requestId":"q","sessionId":"s","child":"c","title":"T","name":"API_KEY",)"
          R"("reason":"why"})"),
      row("RemoteSecretAsk full", full_ask,
          R"({"requestId":"q","sessionId":"s","child":"c","title":"T","name":"API_KEY",)"
          R"("label":"Key","reason":"why","url":"https://x"})"),
      row("Taken empty", taken_empty, R"({"reports":[],"gone":[]})"),
      row("Taken full", taken_full,
          R"({"reports":[{"id":"r","child":"c","parent":"p","title":"T","text":"done"}],)"
          R"("gone":["g"],"facts":[],)"
          R"("acts":[{"id":"a","child":"c","task":"k","title":"T","text":"x"}],)"
          R"("secrets":[{"requestId":"q","sessionId":"s","child":"c","title":"T",)"
          R"("name":"API_KEY","reason":"why"}]})"),
      row("ParentReports empty", remote::ParentReports{}, R"({"owed":[],"pending":[]})"),
      row("SubagentRun running",
          store::SubagentRun{"sub", "s", std::nullopt, "L", std::nullopt, "t0", std::nullopt},
          R"({"id":"sub","sessionId":"s","taskId":null,"label":"L","description":null,)"
          R"("startedAt":"t0","endedAt":null})"),
      row("SubagentCursor", cursor, R"({"session":2,"before":null,"ends":[["sub","t1"]]})"),
      row("SubagentRunPage last", store::SubagentRunPage{}, R"({"runs":[],"next":null})"),
      row("Collected",
          remote::Collected{{{"k", remote::Answer{"s", "Bea", "bot-b", "yes"}}}, {"x"}},
          R"({"answers":[["k",{"sessionId":"s","title":"Bea","botId":"bot-b","text":"yes"}]],)"
          R"("gone":["x"]})"),
  });
}

// In contrast to the session records, absent values in these rows are written as null, so the set
// of keys stays the same whether or not a value is known.
TEST(AnswerRecords, GitAndWorktrees) {
  // The three files cover an addition, a deletion and a binary rename; only the rename has an old
  // path. The totals are members of their own, given here to agree with the files: 2+0+0 added and
  // 0+3+0 removed.
  git::Changes changes{"b",
                       "h",
                       {{"new.txt", std::nullopt, git::FileStatus::Added, 2, 0, false},
                        {"gone.txt", std::nullopt, git::FileStatus::Deleted, 0, 3, false},
                        {"to.bin", "from.bin", git::FileStatus::Renamed, 0, 0, true}},
                       2,
                       3};
  // Enumerations appear by wire name, both alone and inside records: TooLarge becomes "too_large",
  // with an underscore. The root commit has no parent and an empty body, which shows null and ""
  // side by side as different answers.
  check({
      row("BranchList", git::BranchList{std::nullopt, {"main"}, {}, std::nullopt, 0},
          R"({"current":null,"branches":["main"],"remoteBranches":[],"defaultBase":null,)"
          R"("dirty":0})"),
      row("Changes", changes,
          R"({"base":"b","head":"h","files":[)"
          R"({"path":"new.txt","oldPath":null,"status":"added","added":2,"removed":0,"binary":false},)"
          R"({"path":"gone.txt","oldPath":null,"status":"deleted","added":0,"removed":3,"binary":false},)"
          R"({"path":"to.bin","oldPath":"from.bin","status":"renamed","added":0,"removed":0,"binary":true}],)"
          R"("added":2,"removed":3})"),
      row("FileStatus modified", git::FileStatus::Modified, R"("modified")"),
      row("FileChange binary", git::FileChange{std::nullopt, std::nullopt, git::Unreadable::Binary},
          R"({"oldText":null,"newText":null,"unreadable":"binary"})"),
      row("FileChange shown", git::FileChange{"a", "b", std::nullopt},
          R"({"oldText":"a","newText":"b","unreadable":null})"),
      row("Unreadable too large", git::Unreadable::TooLarge, R"("too_large")"),
      row("Commit root",
          git::Commit{"abc", std::nullopt, "s", "", "A", "a@x", "2026-01-01T00:00:00Z"},
          R"({"sha":"abc","parent":null,"subject":"s","body":"","author":"A",)"
          R"("authorEmail":"a@x","authoredAt":"2026-01-01T00:00:00Z"})"),
      row("WorkStatus", git::WorkStatus{1, "w", std::nullopt, 0, "main", std::nullopt},
          R"({"dirty":1,"branch":"w","upstream":null,"ahead":0,"defaultBranch":"main",)"
          R"("aheadOfBase":null})"),
      row("WorktreeDisposition", git::WorktreeDisposition{true, 2, 1, std::nullopt},
          R"({"exists":true,"changedFiles":2,"unpushedCommits":1,"lockedBy":null})"),
  });
}

// Covers the issue records, the connected accounts and the reasons why issues cannot be had.
TEST(AnswerRecords, Issues) {
  issues::IssueState started{"st", "In Progress", issues::IssueStateKind::Started, "#f00"};
  // Leaves everything optional alone, so the row also pins the defaults: priority "none", null
  // people, team and project, and empty lists.
  issues::IssueDetail bare;
  bare.issue.tracker = records::IssueTracker::Github;
  bare.issue.id = "1";
  bare.issue.identifier = "#1";
  bare.issue.title = "T";
  bare.issue.url = "u";
  bare.issue.state = started;
  bare.issue.updated_at = "t1";
  bare.issue.created_at = "t0";
  // Copies the bare detail and changes three things, so that any other difference between the two
  // rows is a failure.
  issues::IssueDetail linked = bare;
  linked.issue.pull_requests = {12, 40};
  linked.issue.priority = issues::IssuePriority::Urgent;
  // The inner braces are the comment's author, a name without an avatar; the last value is the
  // comment's missing url, written as null.
  linked.comments = {{{"ann", std::nullopt}, "hi", "t2", std::nullopt}};
  // Five groups in key order: teams, projects, labels, issue types and the states of each team.
  // The last is keyed by team, so empty it is written as {} where the others give [].
  issues::IssueFilters filters{{{"t", "Team"}}, {}, {{"bug", "red"}}, {}, {}};
  // The tracker is not set here, yet the written entry starts with "tracker":"linear".
  settings::TrackerAccount account;
  account.userId = "u";
  account.userName = "Ann";
  account.orgName = "Org";
  // The detail writes the issue's own keys at its top level, not under an "issue" key, and then
  // adds description, comments and states. An unavailable reason is one object whose "kind" names
  // the case, with that case's detail beside it.
  check({
      row("IssueRef", records::IssueRef{records::IssueTracker::Linear, "i", "NOL-1", "T", "u"},
          R"({"tracker":"linear","id":"i","identifier":"NOL-1","title":"T","url":"u"})"),
      row("IssueDetail bare", bare,
          R"({"tracker":"github","id":"1","identifier":"#1","title":"T","url":"u",)"
          R"("state":{"id":"st","name":"In Progress","kind":"started","color":"#f00"},)"
          R"("priority":"none","assignee":null,"author":null,"labels":[],"team":null,)"
          R"("project":null,"updatedAt":"t1","createdAt":"t0","pullRequests":[],)"
          R"("issueType":null,"description":null,"comments":[],"states":[]})"),
      row("IssueDetail linked", linked,
          R"({"tracker":"github","id":"1","identifier":"#1","title":"T","url":"u",)"
          R"("state":{"id":"st","name":"In Progress","kind":"started","color":"#f00"},)"
          R"("priority":"urgent","assignee":null,"author":null,"labels":[],"team":null,)"
          R"("project":null,"updatedAt":"t1","createdAt":"t0","pullRequests":[12,40],)"
          R"("issueType":null,"description":null,)"
          R"("comments":[{"author":{"name":"ann","avatar":null},"body":"hi","createdAt":"t2",)"
          R"("url":null}],"states":[]})"),
      row("IssueFilters without teams' states", filters,
          R"({"teams":[{"id":"t","name":"Team"}],"projects":[],)"
          R"("labels":[{"name":"bug","color":"red"}],"issueTypes":[],"teamStates":{}})"),
      row("IssueAsset", issues::IssueAsset{"image/png", "data:image/png;base64,AA==", 1},
          R"({"mime":"image/png","dataUrl":"data:image/png;base64,AA==","bytes":1})"),
      row("Integrations none", issues::Integrations{}, R"({"linear":null,"github":null})"),
      // The settings entry's other keys (a credential among them) stay out.
      row("Integrations linear", issues::Integrations{account, std::nullopt},
          R"({"linear":{"tracker":"linear","userId":"u","userName":"Ann","orgName":"Org"},)"
          R"("github":null})"),
      row("IssueUnavailable not_connected",
          issues::IssueUnavailable{issues::unavailable::NotConnected{}},
          R"({"kind":"not_connected"})"),
      row("IssueUnavailable offline",
          issues::IssueUnavailable{issues::unavailable::Offline{"down"}},
          R"({"kind":"offline","detail":"down"})"),
  });
}

TEST(AnswerRecords, BotsLibraryRoutinesMachines) {
  // An empty greeting list is left out like the unset optionals, so a plain bot is written with
  // four keys.
  bots::Bot bare{"b", "Bot", "/p", "t", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt};
  // Order -1 and autoMerge false are set values and must be written; dropping them for looking
  // like defaults would lose the choice.
  bots::Bot full{"b", "Bot", "/p", "t", bots::BotAvatar{"dot", 0.5}, "hi", {"a"}, -1, false};
  // JSON has no NaN, so such a hue becomes null, while a whole hue keeps its fraction as 1.0. A
  // schedule leaves out an unset time or interval but always writes days, even empty. A routine
  // without a next run writes null, whereas a run result without text drops the key, so the rule
  // differs even between a record and the one nested in it.
  check({
      row("Bot bare", bare, R"({"id":"b","name":"Bot","path":"/p","created":"t"})"),
      row("Bot full", full,
          R"({"id":"b","name":"Bot","path":"/p","created":"t","avatar":{"shape":"dot","hue":0.5},)"
          R"("welcome":"hi","greeting":["a"],"order":-1,"autoMerge":false})"),
      row("BotAvatar hue not a number",
          bots::BotAvatar{"dot", std::numeric_limits<double>::quiet_NaN()},
          R"({"shape":"dot","hue":null})"),
      row("BotAvatar hue one", bots::BotAvatar{"dot", 1.0}, R"({"shape":"dot","hue":1.0})"),
      row("BotPreview", bots::BotPreview{std::nullopt, 3, true},
          R"({"text":null,"replies":3,"plain":true})"),
      row("LibraryItem untitled", bots::LibraryItem{"i", "link", "https://x", std::nullopt, "t"},
          R"({"id":"i","kind":"link","target":"https://x","added":"t"})"),
      row("LibraryListing",
          bots::LibraryListing{{{"/b/docs/n.md", "n.md", "N", "t"}}, {}, {"item:i"}},
          R"({"docs":[{"path":"/b/docs/n.md","rel":"n.md","title":"N","modified":"t"}],)"
          R"("items":[],"pinned":["item:i"]})"),
      row("Schedule days only", routines::Schedule{}, R"({"days":[]})"),
      row("Schedule daily", routines::Schedule{std::nullopt, "09:00", {1, 5}},
          R"({"at":"09:00","days":[1,5]})"),
      row("RunResult without text", routines::RunResult{"ok", std::nullopt, "t"},
          R"({"outcome":"ok","at":"t"})"),
      row("Routine",
          routines::Routine{.id = "r",
                            .bot_id = "b",
                            .name = "N",
                            .prompt = "P",
                            .schedule = {60, std::nullopt, {}},
                            .paused = true,
                            .created = "c",
                            .last_result = routines::RunResult{"ok", "fine", "t"}},
          R"({"id":"r","botId":"b","name":"N","prompt":"P","schedule":{"everyMinutes":60,"days":[]},)"
          R"("paused":true,"created":"c","nextRun":null,)"
          R"("lastResult":{"outcome":"ok","text":"fine","at":"t"}})"),
      row("Target without port", machines::Target{"host", std::nullopt}, R"({"dest":"host"})"),
      row("Target", machines::Target{"host", 2222}, R"({"dest":"host","port":2222})"),
      row("ConnectionPhase",
          std::vector<machines::ConnectionPhase>{machines::ConnectionPhase::Connecting,
                                                 machines::ConnectionPhase::Finding,
                                                 machines::ConnectionPhase::Starting},
          R"(["connecting","finding","starting"])"),
  });
}

// The same link exists in two forms: the stored one holds the token, the shown one must not. Both
// are written here from one value.
TEST(AnswerRecords, AccountAndOrganisationLink) {
  account::NolmUser user{"u", "Ann", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}};
  account::org_link::LinkedOrg org{"o", "Org", "org"};
  // The first member is the token. Its text, "credential", appears nowhere else in the record, so
  // searching for it is conclusive.
  account::org_link::Held stored{"credential", "srv", "Desk", org, "https://site"};
  // Writes the state as a client would get it, after shown_link has reduced the stored link. The
  // text is kept because a row below reads it back.
  std::string shown = json::to_string(
      account::OrgLinkState{account::shown_link(stored), std::nullopt, std::nullopt});
  // Looks for the key and then for its value, so the token would be noticed even if it were
  // written under another name.
  EXPECT_EQ(shown.find("token"), std::string::npos);
  EXPECT_EQ(shown.find("credential"), std::string::npos);
  // The linked row parses the shown text and writes it again, which tests the reader along with
  // the writer. Its expected text has serverName but neither serverId nor token, while the stored
  // form in the last row has all three.
  check({
      row("SignInState nobody", account::AccountState{},
          R"({"user":null,"signingIn":null,"finishing":false,"error":null,"emailOff":false})"),
      row("SignInState signing in",
          account::AccountState{user, account::SignInMethod::email, true, "x", true},
          R"({"user":{"id":"u","name":"Ann","email":null,"username":null,"githubLogin":null,)"
          R"("image":null,"providers":[]},"signingIn":"email","finishing":true,"error":"x",)"
          R"("emailOff":true})"),
      row("OrgLinkState unlinked", account::OrgLinkState{},
          R"({"linked":null,"pending":null,"error":null})"),
      row("OrgLinkState linked", json::from_str<account::OrgLinkState>(shown).value(),
          R"({"linked":{"serverName":"Desk","org":{"id":"o","name":"Org","slug":"org"},)"
          R"("site":"https://site"},"pending":null,"error":null})"),
      row("PendingLinkView", account::PendingLinkView{"https://l", "l.s/x", "ABCD", 600},
          R"({"url":"https://l","shortUrl":"l.s/x","code":"ABCD","expiresInSecs":600})"),
      row("OrgUnlinkResult", account::OrgUnlinkResult{org, "https://site", std::nullopt},
          R"({"org":{"id":"o","name":"Org","slug":"org"},"site":"https://site","warning":null})"),
      row("org_link::Held", stored,
          R"({"token":"credential","serverId":"srv","serverName":"Desk",)"
          R"("org":{"id":"o","name":"Org","slug":"org"},"site":"https://site"})"),
  });
}

// Covers the agents found on a machine and the outcomes, models and devices of dictation.
TEST(AnswerRecords, AgentsAndDictation) {
  namespace o = recording::outcome;
  // Only the recommended model is set, so the row pins the default of each other key: empty lists,
  // nulls and false flags.
  recording::TranscriptionStatus status;
  status.recommended = "base";
  // An outcome carries its content under "value", unlike the unavailable reasons, which put it
  // beside "kind". The value is a bare string for text, an object for needsModel and failed, and
  // missing altogether for noAudio and empty. In the model row 1 << 20 is written out as 1048576,
  // and accuracy 255 must appear as a number, not as a character.
  check({
      row("Agent without install command",
          harness::AgentAvailability{records::HarnessKind::from_id("codex"), false, "Codex",
                                     "missing", std::nullopt, std::nullopt, "codex login",
                                     std::nullopt},
          R"({"harness":"codex","available":false,"label":"Codex","reason":"missing",)"
          R"("installCommand":null,"docsUrl":null,"loginCommand":"codex login","loginHint":null})"),
      row("Agent of another program",
          harness::AgentAvailability{records::HarnessKind::from_id("aider"), true, "Aider \"x\"\n",
                                     "", std::nullopt, std::nullopt, "", "é"},
          R"({"harness":"aider","available":true,"label":"Aider \"x\"\n","reason":"",)"
          R"("installCommand":null,"docsUrl":null,"loginCommand":"","loginHint":"é"})"),
      row("AgentUpdateCheck without update",
          harness::AgentUpdateCheck{records::HarnessKind::from_id("pi"), std::nullopt},
          R"({"harness":"pi","update":null})"),
      row("TranscribeOutcome text", recording::TranscribeOutcome{o::Text{"hi"}},
          R"({"kind":"text","value":"hi"})"),
      row("TranscribeOutcome noAudio", recording::TranscribeOutcome{o::NoAudio{}},
          R"({"kind":"noAudio"})"),
      row("TranscribeOutcome empty", recording::TranscribeOutcome{o::Empty{}},
          R"({"kind":"empty"})"),
      row("TranscribeOutcome needsModel", recording::TranscribeOutcome{o::NeedsModel{"/a.wav"}},
          R"({"kind":"needsModel","value":{"audioPath":"/a.wav"}})"),
      row("TranscribeOutcome failed unsaved",
          recording::TranscribeOutcome{o::Failed{"boom", std::nullopt}},
          R"({"kind":"failed","value":{"message":"boom","audioPath":null}})"),
      row("TranscriptionStatus without devices", status,
          R"({"models":[],"installed":[],"selectedModel":null,"recommended":"base","devices":[],)"
          R"("selectedDevice":null,"muteWhileRecording":false,"ready":false,"downloads":[],)"
          R"("unsupported":null,"transcribeOn":null})"),
      row("SpeechModelInfo",
          recording::SpeechModelInfo{"base", "Base", "d", "r", "v", "f.bin", 1 << 20, "ab", "en", 3,
                                     255},
          R"({"id":"base","name":"Base","description":"d","repo":"r","revision":"v",)"
          R"("filename":"f.bin","sizeBytes":1048576,"sha256":"ab","languages":"en","speed":3,)"
          R"("accuracy":255})"),
      row("SpeechModelDownload", recording::SpeechModelDownload{"base", 5, 10, std::nullopt, false},
          R"({"modelId":"base","received":5,"total":10,"error":null,"cancelled":false})"),
      row("InputDevice", recording::InputDevice{"Mic", true}, R"({"name":"Mic","isDefault":true})"),
  });
}

TEST(AnswerRecords, MessagesRemoteAccessAnalytics) {
  // Nine values are given but six keys are written: the flags and the optional after issues do not
  // show in this row.
  engine::QueuedMessage shown{"q", "s", "hi", {}, std::nullopt, {}, false, std::nullopt, false};
  // Differs from the first message in one flag, so the two rows prove that "hidden" is written
  // when true and left out when false.
  engine::QueuedMessage hidden = shown;
  hidden.hidden = true;
  relay_bridge::RemoteAccessState off;
  // Remote access is on but still waits for a sign-in: the address is null, and the need is an
  // object of its own whose url is null because no link is known yet.
  relay_bridge::RemoteAccessState signing{true, true, std::nullopt, "e",
                                          relay_bridge::need::SignIn{true, std::nullopt}};
  // The properties are given as b, then a, and are expected as a, then b: keys come out sorted,
  // whatever order they went in. A null property is kept as null, not dropped.
  analytics::AnalyticsIdentity identity{"k", "h", "d", {{"b", 1}, {"a", nullptr}}};
  // A default SendResult has neither snapshot nor queued message and writes both as null, so a
  // reader finds the same three keys after each send.
  check({
      row("QueuedMessage", shown,
          R"({"id":"q","sessionId":"s","text":"hi","attachmentPaths":[],"from":null,"issues":[]})"),
      row("QueuedMessage hidden", hidden,
          R"({"id":"q","sessionId":"s","text":"hi","attachmentPaths":[],"from":null,"issues":[],)"
          R"("hidden":true})"),
      row("SendResult queued nothing", engine::SendResult{},
          R"({"snapshot":null,"queued":null,"issues":[]})"),
      row("RemoteAccessStatus off", off,
          R"({"on":false,"tailscale":false,"address":null,"error":null,"need":null})"),
      row("RemoteAccessStatus sign-in without link", signing,
          R"({"on":true,"tailscale":true,"address":null,"error":"e",)"
          R"("need":{"kind":"sign_in","fix":true,"url":null}})"),
      row("RemoteAccessNeed https",
          relay_bridge::TailscaleNeed{relay_bridge::need::Https{"https://x"}},
          R"({"kind":"https","url":"https://x"})"),
      row("RemoteAccessNeed taken", relay_bridge::TailscaleNeed{relay_bridge::need::Taken{"t"}},
          R"({"kind":"taken","target":"t"})"),
      row("AnalyticsSetting", analytics::AnalyticsSetting{true, false},
          R"({"enabled":true,"locked":false})"),
      row("AnalyticsIdentity", identity,
          R"({"key":"k","host":"h","distinctId":"d","personProperties":{"a":null,"b":1}})"),
  });
}

// Covers pull requests as shown for a branch, as found by a search and as refused, with the types
// they contain.
TEST(AnswerRecords, PullRequests) {
  // A reply has the same type as the entry it answers. It has no path of its own and an empty
  // reply list, which ends the nesting.
  git::PrTimelineEntry reply{
      "c2",  "bo", std::nullopt, "ok", "t", "u2", git::CommentKind::Comment, std::nullopt,
      false, {}};
  // Holds the reply by value, so the expected text contains the whole reply object inside
  // "replies", with the same keys as its parent.
  git::PrTimelineEntry review{
      "c1",    "ann", "av",   "looks", "t", "u1", git::CommentKind::ChangesRequested,
      "a.cpp", true,  {reply}};
  // Additions, deletions and changed files are 1, 2 and 3, all different, so that two swapped
  // members would show. The missing review decision is written as null.
  git::BranchPr bare{7,   "T",  "u",   "OPEN",      false,   "ann",        "main",
                     "w", true, false, "MERGEABLE", "CLEAN", std::nullopt, {},
                     {},  1,    2,     3,           "t"};
  // Uses member names because several neighbours are strings that could be swapped unnoticed. The
  // review decision is left unset and must appear as null.
  github::PrMark mark{.number = 7,
                      .url = "u",
                      .head_ref_name = "w",
                      .head_oid = "abc",
                      .is_draft = true,
                      .state = github::PrMarkState::Merged,
                      .checks_state = github::PrChecksState::Failing,
                      .check_count = 2,
                      .mergeable = "MERGEABLE",
                      .merge_state_status = "CLEAN"};
  // Case matters in the wire names: a mark's states are in capitals, "MERGED" and "FAILING", while
  // check outcomes, reviewer states and comment kinds are in lower case. In MergeAccess null means
  // not known, which a reader must keep apart from false.
  check({
      row("BranchPr without checks or comments", bare,
          R"({"number":7,"title":"T","url":"u","state":"OPEN","isDraft":false,"author":"ann",)"
          R"("baseRefName":"main","headRefName":"w","headRefExists":true,)"
          R"("isCrossRepository":false,"mergeable":"MERGEABLE","mergeStateStatus":"CLEAN",)"
          R"("reviewDecision":null,"checks":[],"comments":[],"additions":1,"deletions":2,)"
          R"("changedFiles":3,"updatedAt":"t"})"),
      row("PrTimelineEntry with a reply", review,
          R"({"id":"c1","author":"ann","avatar":"av","body":"looks","createdAt":"t","url":"u1",)"
          R"("kind":"changes_requested","path":"a.cpp","resolved":true,"replies":[)"
          R"({"id":"c2","author":"bo","avatar":null,"body":"ok","createdAt":"t","url":"u2",)"
          R"("kind":"comment","path":null,"resolved":false,"replies":[]}]})"),
      row("PrCheck cancelled",
          git::PrCheck{"ci", git::CheckOutcome::Cancelled, std::nullopt, "wf", std::nullopt},
          R"({"name":"ci","state":"cancelled","url":null,"workflow":"wf","avatar":null})"),
      row("PrDetail",
          git::PrDetail{"b",
                        "t",
                        std::nullopt,
                        {{"bug", "red"}},
                        {{"bo", std::nullopt, git::ReviewerState::Requested}}},
          R"({"body":"b","createdAt":"t","authorAvatar":null,)"
          R"("labels":[{"name":"bug","color":"red"}],)"
          R"("reviewers":[{"name":"bo","avatar":null,"state":"requested"}]})"),
      row("PrSearchResult", git::PrSearchResult{"me", {"org"}, {{"o/r", true, mark}}},
          R"({"viewer":"me","orgs":["org"],"prs":[{"repo":"o/r","ownerIsOrg":true,"mark":)"
          R"({"number":7,"url":"u","headRefName":"w","headOid":"abc","isDraft":true,)"
          R"("state":"MERGED","checksState":"FAILING","checkCount":2,"mergeable":"MERGEABLE",)"
          R"("mergeStateStatus":"CLEAN","reviewDecision":null}}]})"),
      row("MergeAccess unknown", git::MergeAccess{}, R"({"login":null,"canMerge":null})"),
      row("PrUnavailable no_cli", issues::PrUnavailable{issues::unavailable::NoCli{}},
          R"({"kind":"no_cli"})"),
      row("PrUnavailable other", issues::PrUnavailable{issues::unavailable::Other{"x"}},
          R"({"kind":"other","detail":"x"})"),
  });
}

// Runs each escape rule over one string and expects the exact bytes back.
TEST(AnswerRecords, StringsAreEscapedOnce) {
  EXPECT_EQ(json::to_string(std::string("a\tb\x01"
                                        "c\"\\\b\f\n\r é")),
            "\"a\\tb\\u0001c\\\"\\\\\\b\\f\\n\\r é\"");
}

// Enumerations are read by their exact names, or as a one-key object with
// null; anything else names the enumeration or its names.
TEST(AnswerRecords, EnumerationReaders) {
  // One text to read, with one expectation that serves for success and failure alike.
  struct ReadCase {
    std::string text;
    std::string want;  // the name read back, or the error
  };
  // Turns both results into text: a value that was read is written again, a failure gives its
  // message. A table can then compare either with a single string.
  auto scope = [](const std::string& text) -> std::string {
    auto r = json::from_str<issues::IssueScope>(text);
    return r ? json::to_string(*r) : r.error().to_string();
  };
  // The same for the sign-in methods, which are another enumeration with its own names.
  auto method = [](const std::string& text) -> std::string {
    auto r = json::from_str<account::SignInMethod>(text);
    return r ? json::to_string(*r) : r.error().to_string();
  };
  // The object form is accepted but written back as a plain string, so "all" is the expected text.
  // In the failing case the capital A is enough to be refused, and column 10 is the closing quote:
  // eight letters and two quotes.
  for (const auto& c : std::vector<ReadCase>{
           {R"("created")", R"("created")"},
           {R"({"all":null})", R"("all")"},
           {R"("Assigned")",
            "unknown variant `Assigned`, expected one of `assigned`, `created`, `all` at line 1 "
            "column 10"},
       })
    EXPECT_EQ(scope(c.text), c.want) << c.text;
  EXPECT_EQ(method(R"("github")"), R"("github")");
  // Searches for part of the message only, so the list of accepted names that follows may change
  // without breaking this.
  EXPECT_NE(method(R"("GitHub")").find("unknown variant `GitHub`"), std::string::npos);
  // Pins the names through a list, since a renamed or reordered enumerator would otherwise change
  // what clients read without any error. Canceled is spelled with one l.
  std::vector<issues::IssueStateKind> kinds = {
      issues::IssueStateKind::Triage,    issues::IssueStateKind::Backlog,
      issues::IssueStateKind::Unstarted, issues::IssueStateKind::Started,
      issues::IssueStateKind::Completed, issues::IssueStateKind::Canceled,
      issues::IssueStateKind::Other};
  EXPECT_EQ(json::to_string(kinds),
            R"(["triage","backlog","unstarted","started","completed","canceled","other"])");
  // None has a name like the others and is written as "none", never as null.
  std::vector<issues::IssuePriority> priorities = {
      issues::IssuePriority::Urgent, issues::IssuePriority::High, issues::IssuePriority::Medium,
      issues::IssuePriority::Low, issues::IssuePriority::None};
  EXPECT_EQ(json::to_string(priorities), R"(["urgent","high","medium","low","none"])");
}

// Writes a value in the pretty form, reads it back and compares with ==, so T needs a writer, a
// reader and equality. No file is touched: the name only labels a failure.
template <class T>
void reads_back(const std::string& name, const T& value) {
  std::string pretty = json::to_pretty_string(value);
  auto back = json::from_str<T>(pretty);
  // A failed ASSERT leaves this helper before back is dereferenced, but not the calling test, so
  // the values after it are still checked.
  ASSERT_TRUE(back) << name << ": " << back.error().to_string();
  // Uses EXPECT_TRUE with == so that a mismatch prints the JSON text, which says more than a dump
  // of the record.
  EXPECT_TRUE(*back == value) << name << "\n" << pretty;
}

// Fixes the layout first, with two spaces for each level and empty lists kept on one line, and
// then checks that reading loses nothing, above all the difference between unset and zero or
// false.
TEST(AnswerRecords, PrettyFilesReadBackEqual) {
  // Nothing owed, nothing pending, no acts: four lines, and no "acts".
  EXPECT_EQ(json::to_pretty_string(remote::ParentReports{}),
            "{\n  \"owed\": [],\n  \"pending\": []\n}");
  // Of the optional flags only pinned is set, and to false: it keeps its line, while aside and
  // archived have none.
  EXPECT_EQ(json::to_pretty_string(std::vector<stalls::Held>{
                {.machine = "m", .session_id = "s", .pinned = false, .at = "t"}}),
            "[\n  {\n    \"machine\": \"m\",\n    \"sessionId\": \"s\",\n    \"pinned\": false,\n"
            "    \"at\": \"t\"\n  }\n]");
  EXPECT_EQ(json::to_pretty_string(machines::Target{"h", 22}),
            "{\n  \"dest\": \"h\",\n  \"port\": 22\n}");

  // In the first entry pinned is unset and archived is false. Both must come back as they were,
  // which works only because one is left out and the other written.
  reads_back("held-flags.json",
             std::vector<stalls::Held>{{"m", "s", true, std::nullopt, false, true, "abc", "t"},
                                       {.machine = "n", .session_id = "s2", .at = "t2"}});
  // One question without machine or answer and one with both; the newline in the answer has to
  // survive being escaped and read again.
  reads_back("bot-answers.json",
             std::vector<remote::Question>{
                 {"q", "b", "me", std::nullopt, 1, std::nullopt},
                 {"r", "b", "me", "box", 2, remote::Answer{"s", "T", "b", "yes\n"}}});
  // The two entries differ in whether the sixth value is present and in their state, so both forms
  // of each are read.
  reads_back("remote-asks.json",
             std::vector<remote::Asked>{
                 {"q", "m", "box", "Bea", "s", std::nullopt, remote::AskState::Waiting},
                 {"r", "m", "box", "Bea", "s", "b", remote::AskState::Undelivered}});
  // Fills all three lists, because empty ones would not exercise the readers of the records inside
  // them.
  remote::ParentReports reports;
  reports.owed = {"s"};
  reports.pending = {{"r", "c", "p", "T", "x\ty"}};
  // Merged is 0 here, so a reader that took zero for unset would return a different act and fail
  // the comparison.
  reports.acts = {{"a", "c", "k", "T", "x", 0}};
  reads_back("parent-reports.json", reports);
  // Mixes present and missing profile values, so that a value read into its neighbour would be
  // noticed.
  reads_back("account.json",
             account::Held{"tok",
                           "https://site",
                           {"u", "Ann", "a@x", std::nullopt, "ann", std::nullopt, {"github"}}});
  reads_back("org-link.json",
             account::org_link::Held{"cred", "srv", "Desk", {"o", "Org", "org"}, "https://site"});
  // Without a port the key is absent from the text, and the reader must accept that and leave the
  // port empty. The next call covers the other form.
  reads_back("servers.json target", machines::Target{"host", std::nullopt});
  reads_back("servers.json target with port", machines::Target{"host", 2222});
}

// The link's server is only ever "serverId" and "serverName".
TEST(AnswerRecords, AnOrgLinkReadsTheServerFromItsOwnKeysOnly) {
  // The shared tail of both texts, closing brace included. The organisation has an "id" and a
  // "name" itself, which must not be taken for the server's.
  const std::string org = R"("org":{"id":"o","name":"Org","slug":"org"},"site":"s"})";
  auto held = json::from_str<account::org_link::Held>(
      R"({"token":"c","serverId":"srv","serverName":"Desk",)" + org);
  // ASSERT, because the lines below dereference held and must not run if the reading failed.
  ASSERT_TRUE(held) << held.error().to_string();
  EXPECT_EQ(held->server_id, "srv");
  EXPECT_EQ(held->server_name, "Desk");
  // The same values under plain "id" and "name" have to be refused: the server's keys count as
  // missing, not as spelled differently.
  EXPECT_FALSE(
      json::from_str<account::org_link::Held>(R"({"token":"c","id":"srv","name":"Desk",)" + org));
}

// A reading failure names the record as these records are called.
TEST(AnswerRecords, ReadingErrorsNameTheRecord) {
  // The 3 stands where a secret ask should be an object; the two lists before it are valid, so the
  // failure can only come from there.
  auto taken = json::from_str<remote::Taken>(R"({"reports":[],"gone":[],"secrets":[3]})");
  // Must stop the test if reading succeeded, since there would be no error to ask for below.
  ASSERT_FALSE(taken);
  // Looks for the record's name alone, which leaves the rest of the message free, such as the
  // position.
  EXPECT_NE(taken.error().to_string().find("expected struct RemoteSecretAsk"), std::string::npos)
      << taken.error().to_string();
  // Here the whole text is the wrong type, so the outermost record is named. The expected name
  // keeps its org_link:: prefix, which tells it from the other records called Held.
  auto link = json::from_str<account::org_link::Held>("3");
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().to_string().find("expected struct org_link::Held"), std::string::npos)
      << link.error().to_string();
}

}  // namespace
}  // namespace nolm
