// The payload records of the requests: defaults, omissions, null rules and
// failures, read from a request object (no position) and written back.

#include <gtest/gtest.h>

#include "outcome.h"

namespace nolm::protocol {
namespace {

using testing::Case;
using testing::nested_outcome;
using testing::run;

// Each case is parsed into a held value, read as a nested request and written again, so the
// expected text is either the full canonical request or an error without a position. Text that is
// not JSON would come back as "bad fixture: " instead, which keeps a typing slip in a case apart
// from a refusal by the reader. Neither an empty prompt nor the harness `nobody` is refused:
// reading checks shape here, not meaning.
TEST(SessionRequests, DefaultsNullsAndOmissions) {
  // Absent and null are not the same for every field. `projectPath` takes null, while `hidden`,
  // `all` and `issues` have defaults for a missing key yet refuse an explicit null. `settled` and
  // `aside` have no default, but `deleteWorktree` falls back to false. `fast` has three states, so
  // false must not collapse into null. `from` is a second spelling of `base`: either alone fills
  // it, and both together fail under the name `base` in either order. Other spellings, such as
  // `session_id`, are skipped, which leaves `sessionId` missing.
  run(
      {
          {"create_session with a prompt only", R"({"cmd":"create_session","prompt":"p"})",
           R"({"cmd":"create_session","prompt":"p","projectPath":null,"model":null,"effort":null,"harness":null,"parentSessionId":null,"base":null,"title":null,"issues":[],"fast":null,"hidden":false,"noWorktree":false,"permissionMode":null})"},
          {"from fills base, written as base",
           R"({"cmd":"create_session","prompt":"p","from":"s-2"})",
           R"({"cmd":"create_session","prompt":"p","projectPath":null,"model":null,"effort":null,"harness":null,"parentSessionId":null,"base":"s-2","title":null,"issues":[],"fast":null,"hidden":false,"noWorktree":false,"permissionMode":null})"},
          {"base and from together",
           R"({"cmd":"create_session","prompt":"p","base":"a","from":"b"})",
           "error: duplicate field `base`"},
          {"from then base", R"({"cmd":"create_session","prompt":"p","from":"a","base":"b"})",
           "error: duplicate field `base`"},
          {"baseAsBranch true is written",
           R"({"cmd":"create_session","prompt":"p","baseAsBranch":true})",
           R"({"cmd":"create_session","prompt":"p","projectPath":null,"model":null,"effort":null,"harness":null,"parentSessionId":null,"base":null,"baseAsBranch":true,"title":null,"issues":[],"fast":null,"hidden":false,"noWorktree":false,"permissionMode":null})"},
          {"baseAsBranch false is left out",
           R"({"cmd":"create_session","prompt":"p","baseAsBranch":false})",
           R"({"cmd":"create_session","prompt":"p","projectPath":null,"model":null,"effort":null,"harness":null,"parentSessionId":null,"base":null,"title":null,"issues":[],"fast":null,"hidden":false,"noWorktree":false,"permissionMode":null})"},
          {"issues null", R"({"cmd":"create_session","prompt":"p","issues":null})",
           "error: invalid type: unit value, expected a sequence"},
          {"hidden null", R"({"cmd":"create_session","prompt":"p","hidden":null})",
           "error: invalid type: unit value, expected a boolean"},
          {"fast false kept",
           R"({"cmd":"create_session","prompt":"","fast":false,"harness":"nobody"})",
           R"({"cmd":"create_session","prompt":"","projectPath":null,"model":null,"effort":null,"harness":"nobody","parentSessionId":null,"base":null,"title":null,"issues":[],"fast":false,"hidden":false,"noWorktree":false,"permissionMode":null})"},
          {"list_sessions all null", R"({"cmd":"list_sessions","all":null})",
           "error: invalid type: unit value, expected a boolean"},
          {"list_shares without payload keys", R"({"cmd":"list_shares"})",
           R"({"cmd":"list_shares","all":false,"projectPath":null,"parentSessionId":null})"},
          {"projectPath null", R"({"cmd":"list_sessions","projectPath":null})",
           R"({"cmd":"list_sessions","all":false,"projectPath":null,"parentSessionId":null})"},
          {"settle without settled", R"({"cmd":"settle_session","sessionId":"s"})",
           "error: missing field `settled`"},
          {"settle without deleteWorktree",
           R"({"cmd":"settle_session","sessionId":"s","settled":false})",
           R"({"cmd":"settle_session","sessionId":"s","settled":false,"deleteWorktree":false})"},
          {"set_aside without aside", R"({"cmd":"set_aside","sessionId":"s"})",
           "error: missing field `aside`"},
          {"set_model with a session only", R"({"cmd":"set_model","sessionId":"s"})",
           R"({"cmd":"set_model","sessionId":"s","model":null,"effort":null})"},
          {"numeric session id", R"({"cmd":"rename_session","sessionId":5,"title":"t"})",
           "error: invalid type: integer `5`, expected a string"},
          {"session id in other spellings",
           R"({"cmd":"attach_session","SessionId":"s","session_id":"s","bot":"b"})",
           "error: missing field `sessionId`"},
          {"send_message", R"({"cmd":"send_message","prompt":"p","sessionId":"s"})",
           R"({"cmd":"send_message","sessionId":"s","prompt":"p","fromSessionId":null})"},
      },
      &nested_outcome);
}

// Two ways of writing an empty optional meet here and must not be mixed up. A linked issue with no
// title or url writes both as null, whereas `name` on images and videos and `title` on an issue
// card vanish from the output, even when the input gave them as null. Blank text is still text: a
// need of two spaces and an empty emoji both read and come back unchanged.
TEST(CardMediaBrowserAndShareRequests, DefaultsNullsAndOmissions) {
  // Numbers fail in two ways: -1 is an integer outside u64 and so an invalid value, while 1.5 and
  // "12" are the wrong type. For ports 65535 is the last that fits. A verb may be a name or a
  // position from 0 to 2, so 1 means `stop` and 3 is refused. In array form the first element is
  // the verb and the rest are its fields: `["stop",8080]` reads, but `["start"]` leaves 0 elements
  // where 1 is needed. A browser request and its action's tag share the key `action`, so an empty
  // action and an absent one give the same error.
  run(
      {
          {"link_issues without unlink",
           R"({"cmd":"link_issues","sessionId":"s","issues":[{"identifier":"NOL-53"}]})",
           R"({"cmd":"link_issues","sessionId":"s","issues":[{"identifier":"NOL-53","title":null,"url":null}],"unlink":false})"},
          {"unlink null", R"({"cmd":"link_issues","sessionId":"s","issues":[],"unlink":null})",
           "error: invalid type: unit value, expected a boolean"},
          {"issue without identifier",
           R"({"cmd":"link_issues","sessionId":"s","issues":[{"title":"t"}]})",
           "error: missing field `identifier`"},
          {"issues not a list", R"({"cmd":"link_issues","sessionId":"s","issues":{}})",
           "error: invalid type: map, expected a sequence"},
          {"add_image without name", R"({"cmd":"add_image","sessionId":"s","path":"/p.png"})",
           R"({"cmd":"add_image","sessionId":"s","path":"/p.png"})"},
          {"add_video name null left out",
           R"({"cmd":"add_video","sessionId":"s","path":"/v","name":null})",
           R"({"cmd":"add_video","sessionId":"s","path":"/v"})"},
          {"issue_card title null left out",
           R"({"cmd":"issue_card","sessionId":"s","repo":"o/r","numbers":[12,15,18],"title":null})",
           R"({"cmd":"issue_card","sessionId":"s","repo":"o/r","numbers":[12,15,18]})"},
          {"numbers negative",
           R"({"cmd":"issue_card","sessionId":"s","repo":"o/r","numbers":[-1]})",
           "error: invalid value: integer `-1`, expected u64"},
          {"numbers as texts",
           R"({"cmd":"issue_card","sessionId":"s","repo":"o/r","numbers":["12"]})",
           "error: invalid type: string \"12\", expected u64"},
          {"numbers fractional",
           R"({"cmd":"issue_card","sessionId":"s","repo":"o/r","numbers":[1.5]})",
           "error: invalid type: floating point `1.5`, expected u64"},
          {"empty need reads", R"({"cmd":"set_need","sessionId":"s","need":"  "})",
           R"({"cmd":"set_need","sessionId":"s","need":"  "})"},
          {"merge_card", R"({"cmd":"merge_card","taskSessionId":"t","sessionId":"s"})",
           R"({"cmd":"merge_card","sessionId":"s","taskSessionId":"t"})"},
          {"react empty emoji", R"({"cmd":"react","sessionId":"s","emoji":""})",
           R"({"cmd":"react","sessionId":"s","emoji":""})"},
          {"share start without port",
           R"({"cmd":"share","sessionId":"s","action":{"verb":"start"}})",
           "error: missing field `port`"},
          {"port 65535",
           R"({"cmd":"share","sessionId":"s","action":{"verb":"start","port":65535}})",
           R"({"cmd":"share","sessionId":"s","action":{"verb":"start","port":65535}})"},
          {"port 70000",
           R"({"cmd":"share","sessionId":"s","action":{"verb":"start","port":70000}})",
           "error: invalid value: integer `70000`, expected u16"},
          {"port -1", R"({"cmd":"share","sessionId":"s","action":{"verb":"stop","port":-1}})",
           "error: invalid value: integer `-1`, expected u16"},
          {"port as text",
           R"({"cmd":"share","sessionId":"s","action":{"verb":"stop","port":"3000"}})",
           "error: invalid type: string \"3000\", expected u16"},
          {"list ignores port",
           R"({"cmd":"share","sessionId":"s","action":{"verb":"list","port":1}})",
           R"({"cmd":"share","sessionId":"s","action":{"verb":"list"}})"},
          {"share without verb", R"({"cmd":"share","sessionId":"s","action":{"port":1}})",
           "error: missing field `verb`"},
          {"unknown verb", R"({"cmd":"share","sessionId":"s","action":{"verb":"ls"}})",
           "error: unknown variant `ls`, expected one of `start`, `stop`, `list`"},
          {"verb by position", R"({"cmd":"share","sessionId":"s","action":{"verb":1,"port":8080}})",
           R"({"cmd":"share","sessionId":"s","action":{"verb":"stop","port":8080}})"},
          {"verb position 3", R"({"cmd":"share","sessionId":"s","action":{"verb":3}})",
           "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
          {"share action as array", R"({"cmd":"share","sessionId":"s","action":["stop",8080]})",
           R"({"cmd":"share","sessionId":"s","action":{"verb":"stop","port":8080}})"},
          {"start alone as array", R"({"cmd":"share","sessionId":"s","action":["start"]})",
           "error: invalid length 0, expected struct variant ShareAction::Start with 1 element"},
          {"stop alone as array", R"({"cmd":"share","sessionId":"s","action":["stop"]})",
           "error: invalid length 0, expected struct variant ShareAction::Stop with 1 element"},
          {"action a text", R"({"cmd":"share","sessionId":"s","action":"list"})",
           "error: invalid type: string \"list\", expected internally tagged enum ShareAction"},
          {"browser without the action's own tag",
           R"({"cmd":"browser","sessionId":"s","action":{}})", "error: missing field `action`"},
          {"browser without action", R"({"cmd":"browser","sessionId":"s"})",
           "error: missing field `action`"},
          {"browser action keys in order",
           R"({"cmd":"browser","action":{"url":"u","action":"open"},"sessionId":"s"})",
           R"({"cmd":"browser","sessionId":"s","action":{"action":"open","url":"u"}})"},
      },
      &nested_outcome);
}

// Drafts resemble sessions but keep their own field table, so a change to one does not carry over
// to the other. `from` is no second name for `base` here: it is skipped like an unknown key and
// `base` stays null. The written order differs as well, with `fast` directly after
// `parentSessionId` instead of after `issues`.
TEST(DraftRequests, DefaultsNullsAndOmissions) {
  // Skipped keys are not checked for type: `issues` holding a number and `noWorktree` given as 1
  // pass without an error, because a draft has no such fields. Known keys stay strict, so a null
  // `baseAsBranch` fails, and so does the number 7 as an `id`. Removing and starting both require
  // the `id`; starting also writes a `parentSessionId`, null when none was given.
  run(
      {
          {"prompt only", R"({"cmd":"create_draft","prompt":"p"})",
           R"({"cmd":"create_draft","prompt":"p","projectPath":null,"model":null,"effort":null,"harness":null,"parentSessionId":null,"fast":null,"base":null,"permissionMode":null})"},
          {"from names no field here", R"({"cmd":"create_draft","prompt":"p","from":"s"})",
           R"({"cmd":"create_draft","prompt":"p","projectPath":null,"model":null,"effort":null,"harness":null,"parentSessionId":null,"fast":null,"base":null,"permissionMode":null})"},
          {"session-only keys skipped",
           R"({"cmd":"create_draft","prompt":"p","title":"t","issues":[1],"hidden":true,"noWorktree":1})",
           R"({"cmd":"create_draft","prompt":"p","projectPath":null,"model":null,"effort":null,"harness":null,"parentSessionId":null,"fast":null,"base":null,"permissionMode":null})"},
          {"fast false kept, baseAsBranch written",
           R"({"cmd":"create_draft","prompt":"p","fast":false,"baseAsBranch":true})",
           R"({"cmd":"create_draft","prompt":"p","projectPath":null,"model":null,"effort":null,"harness":null,"parentSessionId":null,"fast":false,"base":null,"baseAsBranch":true,"permissionMode":null})"},
          {"baseAsBranch null", R"({"cmd":"create_draft","prompt":"p","baseAsBranch":null})",
           "error: invalid type: unit value, expected a boolean"},
          {"remove without id", R"({"cmd":"remove_draft"})", "error: missing field `id`"},
          {"start without id", R"({"cmd":"start_draft"})", "error: missing field `id`"},
          {"numeric id", R"({"cmd":"remove_draft","id":7})",
           "error: invalid type: integer `7`, expected a string"},
          {"start with id only", R"({"cmd":"start_draft","id":"d"})",
           R"({"cmd":"start_draft","id":"d","parentSessionId":null})"},
      },
      &nested_outcome);
}

// Switches that change something have no default: leaving out `on` is an error for remote access
// and for a single server, and null does not count as false when sharing machines. `readOnly` is
// the milder kind, false when the key is missing, yet it refuses null too.
TEST(MachineServerAndAssistantRequests, DefaultsNullsAndOmissions) {
  // `token` and `tailscale` are both optional but are written differently. A missing token and a
  // null one both come out as `"token":null`, so the key is present either way. `tailscale` is
  // left out when null and kept when false, which lets the receiver tell "not mentioned" from
  // "turned off". An `address` sent with `remove_server` is dropped on writing because that
  // request has only a name, and an empty `newName` passes through unchanged.
  run(
      {
          {"token absent", R"({"cmd":"add_server","name":"n","address":"a"})",
           R"({"cmd":"add_server","name":"n","address":"a","token":null})"},
          {"token null", R"({"cmd":"add_server","name":"n","address":"a","token":null})",
           R"({"cmd":"add_server","name":"n","address":"a","token":null})"},
          {"tailscale null left out", R"({"cmd":"set_remote_access","on":true,"tailscale":null})",
           R"({"cmd":"set_remote_access","on":true})"},
          {"tailscale false kept", R"({"cmd":"set_remote_access","on":false,"tailscale":false})",
           R"({"cmd":"set_remote_access","on":false,"tailscale":false})"},
          {"remote access without on", R"({"cmd":"set_remote_access"})",
           "error: missing field `on`"},
          {"pair with no keys", R"({"cmd":"pair_assistant"})",
           R"({"cmd":"pair_assistant","readOnly":false})"},
          {"readOnly null", R"({"cmd":"pair_assistant","readOnly":null})",
           "error: invalid type: unit value, expected a boolean"},
          {"set_server_on without on", R"({"cmd":"set_server_on","name":"n"})",
           "error: missing field `on`"},
          {"share_machines on null", R"({"cmd":"share_machines","on":null})",
           "error: invalid type: unit value, expected a boolean"},
          {"other keys skipped", R"({"cmd":"remove_server","name":"n","address":"a"})",
           R"({"cmd":"remove_server","name":"n"})"},
          {"rename to the empty name", R"({"cmd":"rename_server","name":"n","newName":""})",
           R"({"cmd":"rename_server","name":"n","newName":""})"},
      },
      &nested_outcome);
}

// The closing check builds its request in code instead of reading one, because JSON text has no
// way to spell a NaN. It goes through `json::to_string`, and the expected null is the same text an
// absent hue gives, so the two cannot be told apart once written.
TEST(BotRequests, DefaultsNullsAndOmissions) {
  // A hue is a double, so the integer 200 reads and comes back as `200.0`, whereas the text "200"
  // is not converted. `ask` is written only when true and then last, wherever it stood in the
  // input; `fromSessionId` is written even when null. The repeated `bot` shows that a held value
  // keeps both entries of a doubled key: the text parses, and the request reader is the one to
  // refuse it, so neither value silently wins.
  run(
      {
          {"name only", R"({"cmd":"create_bot","name":"Scout"})",
           R"({"cmd":"create_bot","name":"Scout","shape":null,"hue":null})"},
          {"hue integer written as a float", R"({"cmd":"create_bot","name":"S","hue":200})",
           R"({"cmd":"create_bot","name":"S","shape":null,"hue":200.0})"},
          {"hue as text", R"({"cmd":"create_bot","name":"S","hue":"200"})",
           "error: invalid type: string \"200\", expected f64"},
          {"unknown key ignored", R"({"cmd":"create_bot","name":"S","colour":"red","shape":null})",
           R"({"cmd":"create_bot","name":"S","shape":null,"hue":null})"},
          {"ask false left out", R"({"cmd":"send_to_bot","bot":"b","prompt":"p","ask":false})",
           R"({"cmd":"send_to_bot","bot":"b","prompt":"p","fromSessionId":null})"},
          {"ask true last", R"({"cmd":"send_to_bot","ask":true,"bot":"b","prompt":"p"})",
           R"({"cmd":"send_to_bot","bot":"b","prompt":"p","fromSessionId":null,"ask":true})"},
          {"ask null", R"({"cmd":"send_to_bot","bot":"b","prompt":"p","ask":null})",
           "error: invalid type: unit value, expected a boolean"},
          {"bot twice", R"({"cmd":"remove_bot","bot":"a","bot":"b"})",
           "error: duplicate field `bot`"},
      },
      &nested_outcome);
  // A hue that is not a finite number is written as null.
  EXPECT_EQ(json::to_string(
                Request{CreateBot{"S", std::nullopt, std::numeric_limits<double>::quiet_NaN()}}),
            R"({"cmd":"create_bot","name":"S","shape":null,"hue":null})");
}

// Schedules pass through as plain text at this level. `every` given as "30" is kept exactly as
// sent, with no unit demanded, but the number 30 is refused because the field is a string. In the
// same way the text "true" does not stand in for the boolean `paused`, which must be given.
TEST(RoutineAndLibraryRequests, DefaultsNullsAndOmissions) {
  // Optional fields in this group are written as null when empty, so a bare `list_library` comes
  // back with both `bot` and `fromSessionId`. Where that pair stands depends on the request:
  // before `target` when an item is added, after `item` when one is removed. Keys match only in
  // their wire spelling, so `from_session_id` is skipped and the written `fromSessionId` is null.
  // A null `target` and an absent one fail with different messages, the first as a wrong type and
  // the second as a missing field.
  run(
      {
          {"add_routine with name and prompt", R"({"cmd":"add_routine","prompt":"p","name":"n"})",
           R"({"cmd":"add_routine","bot":null,"fromSessionId":null,"name":"n","prompt":"p","every":null,"at":null,"days":null,"check":null})"},
          {"every as a number", R"({"cmd":"add_routine","name":"n","prompt":"p","every":30})",
           "error: invalid type: integer `30`, expected a string"},
          {"every as digits reads", R"({"cmd":"add_routine","name":"n","prompt":"p","every":"30"})",
           R"({"cmd":"add_routine","bot":null,"fromSessionId":null,"name":"n","prompt":"p","every":"30","at":null,"days":null,"check":null})"},
          {"empty scope", R"({"cmd":"list_library"})",
           R"({"cmd":"list_library","bot":null,"fromSessionId":null})"},
          {"paused missing", R"({"cmd":"set_routine_paused","routine":"r"})",
           "error: missing field `paused`"},
          {"paused as text", R"({"cmd":"set_routine_paused","routine":"r","paused":"true"})",
           "error: invalid type: string \"true\", expected a boolean"},
          {"run without routine", R"({"cmd":"run_routine"})", "error: missing field `routine`"},
          {"internal key name skipped",
           R"({"cmd":"remove_routine","routine":"r","from_session_id":"s"})",
           R"({"cmd":"remove_routine","routine":"r","fromSessionId":null})"},
          {"library item with target only", R"({"cmd":"add_library_item","target":"https://x"})",
           R"({"cmd":"add_library_item","bot":null,"fromSessionId":null,"target":"https://x","title":null})"},
          {"target null", R"({"cmd":"add_library_item","target":null})",
           "error: invalid type: unit value, expected a string"},
          {"target missing", R"({"cmd":"add_library_item"})", "error: missing field `target`"},
          {"remove item only", R"({"cmd":"remove_library_item","item":"l"})",
           R"({"cmd":"remove_library_item","item":"l","bot":null,"fromSessionId":null})"},
          {"remove without item", R"({"cmd":"remove_library_item","bot":"b"})",
           "error: missing field `item`"},
      },
      &nested_outcome);
}

// Missing fields are reported one at a time, in the order of the request's own fields and not of
// the input. With nothing given the error names `sessionId`; with `sessionId` and `name` present
// it passes over the optional `label` and names `reason`. Reordering the fields would therefore
// change error texts as well as output.
TEST(SecretAndTranscriptionRequests, DefaultsNullsAndOmissions) {
  // An empty label is a value and is written back, while a null label and an absent url disappear
  // from the output. The shuffled case starts with `url` and ends with `sessionId`, yet is written
  // as `sessionId`, `name`, `label`, `reason`, `url`, so output order does not depend on the
  // sender. Selecting and deleting a transcription model both carry just a `model`; the `cmd` tag
  // is all that separates them, and it has to survive the round trip.
  run(
      {
          {"label null and no url left out",
           R"({"cmd":"request_secret","sessionId":"s","name":"K","label":null,"reason":"r"})",
           R"({"cmd":"request_secret","sessionId":"s","name":"K","reason":"r"})"},
          {"empty label kept",
           R"({"cmd":"request_secret","sessionId":"s","name":"K","label":"","reason":"r"})",
           R"({"cmd":"request_secret","sessionId":"s","name":"K","label":"","reason":"r"})"},
          {"keys in table order",
           R"({"url":"u","reason":"r","cmd":"request_secret","label":"l","name":"K","sessionId":"s"})",
           R"({"cmd":"request_secret","sessionId":"s","name":"K","label":"l","reason":"r","url":"u"})"},
          {"first missing in order", R"({"cmd":"request_secret"})",
           "error: missing field `sessionId`"},
          {"reason missing", R"({"cmd":"request_secret","sessionId":"s","name":"K"})",
           "error: missing field `reason`"},
          {"model requests differ by tag only", R"({"cmd":"select_transcription","model":"m"})",
           R"({"cmd":"select_transcription","model":"m"})"},
          {"model missing", R"({"cmd":"delete_transcription"})", "error: missing field `model`"},
      },
      &nested_outcome);
}

}  // namespace
}  // namespace nolm::protocol
