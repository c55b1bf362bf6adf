// The session index entry: required keys, defaults, what writing leaves out,
// unknown keys kept, value forms and failures; and the session detail answer
// that spreads an entry into itself.

#include "records/session_index_item.h"

#include <gtest/gtest.h>

#include "records/session_detail.h"
#include "support.h"

namespace nolm::records::testing {
namespace {

// Reads index entries from JSON and compares what is written back with exact text, building both
// sides from small pieces. The required keys stand here without braces; entry() turns them into an
// input and may add keys, and written() gives the full text expected for it. Table rows and
// outcome() pair the two, with failures shown as text starting with `error: `. Later tests take
// one entry through its text form, its JSON value form and the session detail, which must all
// agree.
constexpr std::string_view kRequired =
    R"("sessionId":"s1","harness":"codex","cwd":"/w","projectPath":"/p","title":"T","created":"c","modified":"m","archived":false,"pinned":true)";

// `more` is one or more key and value pairs without a leading comma. Naming a required key again
// gives a duplicate, which the `title twice` row relies on.
std::string entry(std::string_view more = {}) {
  std::string s = "{" + std::string(kRequired);
  // The comma is added just when something follows, since a trailing comma is not valid JSON.
  if (!more.empty()) s += "," + std::string(more);
  return s + "}";
}

// The written form of an entry holding only the required keys, then `tail`.
std::string written(std::string_view tail = {}) {
  // The closing brace is held back so that `tail` lands after `continueOff`. Unlike `more` in
  // entry(), `tail` brings its own leading comma. A key written earlier in the row, such as
  // `branch`, can't be added this way, so those cases spell out the whole text.
  std::string s =
      R"({"sessionId":"s1","harness":"codex","cwd":"/w","projectPath":"/p","branch":null,"worktreeName":null,"worktreeRemoved":false,"title":"T","titleLocked":false,"model":"","effort":null,"permissionMode":"auto","fast":false,"status":"idle","forkFrom":null,"threadId":null,"issues":[],"parentSessionId":null,"created":"c","modified":"m","archived":false,"pinned":true,"hidden":false,"aside":false,"continueOff":false)";
  return s + std::string(tail) + "}";
}

TEST(SessionIndexItem, RequiredKeysEachFailNamedInOrder) {
  // The same nine keys as in kRequired; a key that becomes required has to be added to both.
  const std::vector<std::string> required = {"sessionId",   "harness",  "cwd",
                                             "projectPath", "title",    "created",
                                             "modified",    "archived", "pinned"};
  for (const auto& key : required) {
    SCOPED_TRACE(key);
    // Parsed afresh for each key, so exactly one is missing at a time and the error can name no
    // other.
    auto value = nlohmann::json::parse(entry());
    value.erase(key);
    // Reads from a JSON value instead of text, and the whole message is compared: it has no line
    // or column at its end.
    auto r = session_record_from_value(value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "missing field `" + key + "`");
  }
  // This is the check of the order. Seven keys are missing and the two present are given back to
  // front, yet the first one in field order is named.
  EXPECT_EQ(outcome<SessionIndexItem>(R"({"pinned":true,"title":"T"})"),
            "error: missing field `sessionId`");
  // The base case for the table below: the required keys alone come out with every default filled
  // in.
  EXPECT_EQ(outcome<SessionIndexItem>(entry()), written());
}

// Covers three kinds of rule: what a null means for a key, which old or unknown values are changed
// on reading, and which keys are left out when they hold nothing.
TEST(SessionIndexItem, KeysFieldByField) {
  // Being optional does not mean that null is allowed. `branch`, `effort`, `effortAbove`, `need`
  // and `adoptedBy` read null as none, but `worktreeRemoved`, `model`, `issues` and `otherAgents`
  // may be absent and still fail on null. Some values do not come back as they were: model
  // `unknown` becomes empty, `acceptEdits` is written as `auto` and status `error` as `completed`.
  // A wrong type fails when it is met, so `{"title":1}` reports the number and not the missing
  // keys. A known key given twice fails, while an unknown one keeps its last value.
  const std::vector<Case> cases = {
      {"branch null reads as none", entry(R"("branch":null)"), written()},
      {"branch set", entry(R"("branch":"nolm/x")"),
       R"({"sessionId":"s1","harness":"codex","cwd":"/w","projectPath":"/p","branch":"nolm/x","worktreeName":null,"worktreeRemoved":false,"title":"T","titleLocked":false,"model":"","effort":null,"permissionMode":"auto","fast":false,"status":"idle","forkFrom":null,"threadId":null,"issues":[],"parentSessionId":null,"created":"c","modified":"m","archived":false,"pinned":true,"hidden":false,"aside":false,"continueOff":false})"},
      {"worktreeRemoved null", entry(R"("worktreeRemoved":null)"),
       "error: invalid type: unit value, expected a boolean"},
      {"archived a string",
       R"({"sessionId":"s1","harness":"codex","cwd":"/w","projectPath":"/p","title":"T","created":"c","modified":"m","archived":"no","pinned":true})",
       "error: invalid type: string \"no\", expected a boolean"},
      {"title a number", R"({"title":1})", "error: invalid type: integer `1`, expected a string"},
      {"title twice", entry(R"("title":"U")"), "error: duplicate field `title`"},
      {"model unknown reads as empty", entry(R"("model":"unknown")"), written()},
      {"model kept", entry(R"("model":"opus")"),
       R"({"sessionId":"s1","harness":"codex","cwd":"/w","projectPath":"/p","branch":null,"worktreeName":null,"worktreeRemoved":false,"title":"T","titleLocked":false,"model":"opus","effort":null,"permissionMode":"auto","fast":false,"status":"idle","forkFrom":null,"threadId":null,"issues":[],"parentSessionId":null,"created":"c","modified":"m","archived":false,"pinned":true,"hidden":false,"aside":false,"continueOff":false})"},
      {"model null", entry(R"("model":null)"),
       "error: invalid type: unit value, expected a string"},
      {"effort null", entry(R"("effort":null)"), written()},
      {"effort ultra, effortAbove written when set", entry(R"("effort":"ultra","effortAbove":"x")"),
       R"({"sessionId":"s1","harness":"codex","cwd":"/w","projectPath":"/p","branch":null,"worktreeName":null,"worktreeRemoved":false,"title":"T","titleLocked":false,"model":"","effort":"ultra","effortAbove":"x","permissionMode":"auto","fast":false,"status":"idle","forkFrom":null,"threadId":null,"issues":[],"parentSessionId":null,"created":"c","modified":"m","archived":false,"pinned":true,"hidden":false,"aside":false,"continueOff":false})"},
      {"effortAbove null left out", entry(R"("effortAbove":null)"), written()},
      {"permission mode acceptEdits written as auto", entry(R"("permissionMode":"acceptEdits")"),
       written()},
      {"permission mode default", entry(R"("permissionMode":"default")"),
       "error: unknown variant `default`, expected one of `plan`, `manual`, `acceptEdits`, "
       "`auto`, `dontAsk`, `bypassPermissions`"},
      {"status unknown", entry(R"("status":"busy")"),
       "error: unknown variant `busy`, expected one of `idle`, `in_progress`, `completed`"},
      {"status in another letter case", entry(R"("status":"Completed")"),
       "error: unknown variant `Completed`, expected one of `idle`, `in_progress`, `completed`"},
      {"status error of an earlier build reads as completed", entry(R"("status":"error")"), R"({"sessionId":"s1","harness":"codex","cwd":"/w","projectPath":"/p","branch":null,"worktreeName":null,"worktreeRemoved":false,"title":"T","titleLocked":false,"model":"","effort":null,"permissionMode":"auto","fast":false,"status":"completed","forkFrom":null,"threadId":null,"issues":[],"parentSessionId":null,"created":"c","modified":"m","archived":false,"pinned":true,"hidden":false,"aside":false,"continueOff":false})"},
      {"status as a one-key object", entry(R"("status":{"completed":null})"),
       R"({"sessionId":"s1","harness":"codex","cwd":"/w","projectPath":"/p","branch":null,"worktreeName":null,"worktreeRemoved":false,"title":"T","titleLocked":false,"model":"","effort":null,"permissionMode":"auto","fast":false,"status":"completed","forkFrom":null,"threadId":null,"issues":[],"parentSessionId":null,"created":"c","modified":"m","archived":false,"pinned":true,"hidden":false,"aside":false,"continueOff":false})"},
      {"status as a one-key object holding {}", entry(R"("status":{"completed":{}})"),
       "error: invalid type: map, expected unit variant"},
      {"issue as an array of five", entry(R"("issues":[["github","1","#1","t","u"]])"),
       R"({"sessionId":"s1","harness":"codex","cwd":"/w","projectPath":"/p","branch":null,"worktreeName":null,"worktreeRemoved":false,"title":"T","titleLocked":false,"model":"","effort":null,"permissionMode":"auto","fast":false,"status":"idle","forkFrom":null,"threadId":null,"issues":[{"tracker":"github","id":"1","identifier":"#1","title":"t","url":"u"}],"parentSessionId":null,"created":"c","modified":"m","archived":false,"pinned":true,"hidden":false,"aside":false,"continueOff":false})"},
      {"issue as an array of six", entry(R"("issues":[["github","1","#1","t","u","x"]])"),
       "error: invalid length 6, expected 5 elements in sequence"},
      {"issues null", entry(R"("issues":null)"),
       "error: invalid type: unit value, expected a sequence"},
      {"issue tracker in other letter case",
       entry(R"("issues":[{"tracker":"GitHub","id":"1","identifier":"#1","title":"t","url":"u"}])"),
       "error: unknown variant `GitHub`, expected `linear` or `github`"},
      {"need null", entry(R"("need":null)"), written()},
      {"need as a two-element array, written last of its row",
       entry(R"("need":["Review","2026-01-01T00:00:00.000Z"])"),
       written(R"(,"need":{"text":"Review","at":"2026-01-01T00:00:00.000Z"})")},
      {"need as a three-element array", entry(R"("need":["a","b","c"])"),
       "error: invalid length 3, expected fewer elements in array"},
      {"need as a one-element array", entry(R"("need":["a"])"),
       "error: invalid length 1, expected struct TaskNeed with 2 elements"},
      {"need drops unknown keys", entry(R"("need":{"at":"t","text":"x","by":"bot"})"),
       written(R"(,"need":{"text":"x","at":"t"})")},
      {"need without at", entry(R"("need":{"text":"x"})"), "error: missing field `at`"},
      {"set-only keys written when set",
       entry(
           R"("continueAt":"2026-01-01T10:00:00Z","adoptedBy":"s0","routineRun":"r1","otherAgents":["claude_code","aider"],"switched":true)"),
       R"({"sessionId":"s1","harness":"codex","cwd":"/w","projectPath":"/p","branch":null,"worktreeName":null,"worktreeRemoved":false,"title":"T","titleLocked":false,"model":"","effort":null,"permissionMode":"auto","fast":false,"status":"idle","forkFrom":null,"threadId":null,"issues":[],"parentSessionId":null,"created":"c","modified":"m","archived":false,"pinned":true,"hidden":false,"aside":false,"continueAt":"2026-01-01T10:00:00Z","continueOff":false,"adoptedBy":"s0","routineRun":"r1","otherAgents":["claude_code","aider"],"switched":true})"},
      {"empty otherAgents and false switched left out",
       entry(R"("otherAgents":[],"switched":false,"adoptedBy":null)"), written()},
      {"otherAgents null", entry(R"("otherAgents":null)"),
       "error: invalid type: unit value, expected a sequence"},
      {"harness unknown kept", R"({"sessionId":"s1","harness":"aider","cwd":"/w","projectPath":"/p","title":"T","created":"c","modified":"m","archived":false,"pinned":true})", R"({"sessionId":"s1","harness":"aider","cwd":"/w","projectPath":"/p","branch":null,"worktreeName":null,"worktreeRemoved":false,"title":"T","titleLocked":false,"model":"","effort":null,"permissionMode":"auto","fast":false,"status":"idle","forkFrom":null,"threadId":null,"issues":[],"parentSessionId":null,"created":"c","modified":"m","archived":false,"pinned":true,"hidden":false,"aside":false,"continueOff":false})"},
      {"unknown keys after switched, ascending", entry(R"("zeta":{"b":[1],"a":null},"alpha":7)"),
       written(R"(,"alpha":7,"zeta":{"a":null,"b":[1]})")},
      {"unknown key twice keeps the last", entry(R"("q":1,"q":2)"), written(R"(,"q":2)")},
      {"no array form", R"(["s1","codex"])",
       "error: invalid type: sequence, expected struct SessionIndexItem"},
      {"not an object", "3", "error: invalid type: integer `3`, expected struct SessionIndexItem"},
  };
  // Unknown keys are written after the known ones in ascending order, and objects inside them are
  // sorted too: `zeta` before `alpha` in the input comes out as `alpha`, then `zeta` with its own
  // `a` before `b`.
  run_cases<SessionIndexItem>(cases);
}

TEST(SessionIndexItem, LeastEntryDefaultsAndTheThreeWrittenForms) {
  // The two unknown keys are given in descending order, so the checks below can tell sorting from
  // keeping the input order.
  auto item = read_session_index_item(entry(R"("zz":1,"aa":{"k":true})"));
  ASSERT_TRUE(item) << item.error();
  // One check for all the optional fields: a single one that got a value from the least entry
  // makes it fail.
  EXPECT_FALSE(item->branch || item->worktree_name || item->fork_from || item->thread_id ||
               item->parent_session_id || item->continue_at || item->need || item->adopted_by ||
               item->routine_run || item->effort || item->effort_above);
  EXPECT_EQ(item->permission_mode, ApprovalPolicy::Auto);
  EXPECT_EQ(item->status, SessionStatus::Idle);
  EXPECT_EQ(item->harness, HarnessKind(HarnessKind::Kind::Codex));
  // The model is a plain string, so a missing one is empty text and not an absent value.
  EXPECT_EQ(item->model, "");

  // The pushed value holds the same keys and values.
  nlohmann::json value = write_session_index_item(as_value, *item);
  // Compared as parsed values, because the two forms order their keys differently: the text
  // follows the field order and the JSON value sorts them.
  EXPECT_EQ(value, nlohmann::json::parse(write_session_index_item(*item)));
  EXPECT_EQ(value.begin().key(), "aa");  // sorted, not in table order
  // Reading the value form must give an equal entry even though its keys arrive sorted, with the
  // unknown `aa` ahead of all required keys.
  auto back = session_record_from_value(value);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *item);

  // The members are the entry, its events, the offset and the lite flag. With no events and no
  // offset, the answer must still write an empty array and a null.
  SessionDetail detail{*item, {}, std::nullopt, true};
  std::string text = write_session_detail(detail);
  std::string entry_text = write_session_index_item(*item);
  // The detail is the entry's own text with its closing brace taken off and three more keys added,
  // so the entry is not nested under a key. A change in how an entry is written shows up in the
  // detail as well.
  EXPECT_EQ(text, entry_text.substr(0, entry_text.size() - 1) +
                      R"(,"events":[],"olderBefore":null,"lite":true})");
  // Fixes where the unknown keys land: after the entry's last known key and before those of the
  // detail.
  EXPECT_NE(text.find(R"("continueOff":false,"aa":{"k":true},"zz":1,"events":[])"),
            std::string::npos);
}

TEST(SessionDetail, EventsAndOffset) {
  auto item = read_session_index_item(entry(R"("need":{"text":"x","at":"t"})"));
  ASSERT_TRUE(item);
  AgentEvent event = new_agent_event("s1", HarnessKind::Kind::Codex, 0, std::nullopt, std::nullopt,
                                     RepoChanged{true});
  // The same event is used twice to check the comma between array elements. The offset is set
  // here, so `olderBefore` must be a number where the test above expects null.
  SessionDetail detail{*item, {event, event}, 4096, false};
  std::string text = write_session_detail(detail);
  // An event inside the detail must have the same bytes as its log line, so the expected text is
  // built from the event writer.
  const std::string line = write_agent_event(event);
  // `need` is written after `continueOff`, which makes it the last key of this entry, directly
  // before `events`.
  EXPECT_NE(text.find(R"("need":{"text":"x","at":"t"},"events":[)" + line + "," + line +
                      R"(],"olderBefore":4096,"lite":false})"),
            std::string::npos)
      << text;
  // The entry has no unknown keys, and nothing named `extra` may appear in its place.
  EXPECT_EQ(text.find("\"extra\""), std::string::npos);
}

// These are the three names that the reader lists in its error for an unknown status. The older
// `error` is accepted on reading but has no value of its own here, as it reads as Completed.
TEST(SessionStatus, WireStrings) {
  EXPECT_EQ(serialize_session_status(SessionStatus::Idle), "idle");
  EXPECT_EQ(serialize_session_status(SessionStatus::InProgress), "in_progress");
  EXPECT_EQ(serialize_session_status(SessionStatus::Completed), "completed");
}

}  // namespace
}  // namespace nolm::records::testing
