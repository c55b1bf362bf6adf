// The answer union and the summary records it carries: tags, defaults,
// omissions and nulls, and the reading failures.

#include <gtest/gtest.h>

#include "outcome.h"

namespace nolm::protocol {
namespace {

using testing::answer_outcome;
using testing::Case;
using testing::record_outcome;
using testing::run;

// A session exactly as it is written: ten keys in order, with absent texts as null and without
// machine and held. It serves as input and as expected output, so a change in key order or spacing
// breaks the cases built on it. Some of them cut off its last character, which has to stay the
// closing brace.
const std::string S =
    R"({"sessionId":"s","title":"t","cwd":"/c","projectPath":"/p","branch":null,"worktreeName":null,"status":"idle","modified":"m","parentSessionId":null,"hidden":false})";
// A bot in its written form, used like S on both sides of a case. The keys role and tasks are
// missing because a bot without them is written without them.
const std::string B =
    R"({"id":"b","name":"n","path":"/b","sessionId":null,"shape":null,"hue":null,"working":false})";
// The end of the unknown-variant text for answers, with the words in declared order. A new answer
// has to be added here at its declared place, or the case with Error in capitals fails.
const std::string kAllStatus =
    "one of `created`, `listed`, `draft`, `drafts`, `linked`, `sent`, `browser`, `video`, "
    "`merge_card`, `reacted`, `issue_card`, `secret_requested`, `secret_cancelled`, "
    "`secret_path`, `secrets`, `model`, `shared`, `session`, `server`, `servers`, "
    "`remote_access`, `machines_shared`, `assistant_pairing`, `assistants`, `link_pending`, "
    "`link_status`, `unlinked`, `bot`, `bots`, `bot_sent`, `routine`, `routines`, "
    "`library_item`, `library_items`, `transcription`, `error`";

// An answer is told apart by its status key alone, which may stand anywhere when read and comes
// first when written. Unlike the cmd of a request, status can't be given as a number: error is at
// position 35 counted from 0, yet 35 is refused.
TEST(Response, TagRules) {
  // Keys that belong to other answers are dropped before their meaning matters, as on and v are
  // here. The message of an error is required but may be empty, so a missing text and an empty one
  // are different cases.
  run(
      {
          {"status anywhere", R"({"message":"m","status":"error"})",
           R"({"status":"error","message":"m"})"},
          {"no status", R"({"message":"m"})", "error: missing field `status`"},
          {"status twice", R"({"status":"error","message":"m","status":"error"})",
           "error: duplicate field `status`"},
          {"status as a number", R"({"status":35,"message":"m"})",
           "error: invalid type: integer `35`, expected variant identifier"},
          {"status in other case", R"({"status":"Error","message":"m"})",
           "error: unknown variant `Error`, expected " + kAllStatus},
          {"not an answer", R"("error")",
           "error: invalid type: string \"error\", expected internally tagged enum Response"},
          {"keys of other answers ignored", R"({"status":"error","message":"m","on":true,"v":33})",
           R"({"status":"error","message":"m"})"},
          {"error with an empty message", R"({"status":"error","message":""})",
           R"({"status":"error","message":""})"},
          {"error without message", R"({"status":"error"})", "error: missing field `message`"},
      },
      &answer_outcome);
}

// A missing key and a null one are not the same. A list or a boolean with a default may be missing
// but not null, as unanswered and bot show, while an optional text such as path takes both. On
// writing, base_ref and effort appear as null when absent, but an absent path, an empty unanswered
// and a false bot are left out.
TEST(Response, SessionDraftCardAndSecretAnswers) {
  // Counts are u64, so 18446744073709551615 still reads. A -1 is a number out of range and is told
  // as an invalid value, while 12.0 is told as the wrong type though its value is whole. Browser
  // data has to be present even if it is null, and it keeps its own key order, b before a. In the
  // array form the tag isn't counted: the session and two more make length 3 where 1 is expected.
  run(
      {
          {"created without base and warning", R"({"status":"created","session":)" + S + "}",
           R"({"status":"created","session":)" + S + R"(,"base_ref":null})"},
          {"created, session wrong kind", R"({"status":"created","session":true})",
           "error: invalid type: boolean `true`, expected struct SessionSummary"},
          {"listed without unanswered", R"({"status":"listed","sessions":[]})",
           R"({"status":"listed","sessions":[]})"},
          {"listed with one unanswered",
           R"({"status":"listed","sessions":[],"unanswered":["m: gone"]})",
           R"({"status":"listed","sessions":[],"unanswered":["m: gone"]})"},
          {"unanswered null", R"({"status":"listed","sessions":[],"unanswered":null})",
           "error: invalid type: unit value, expected a sequence"},
          {"sessions null", R"({"status":"listed","sessions":null})",
           "error: invalid type: unit value, expected a sequence"},
          {"a bad element fails the whole",
           R"({"status":"listed","sessions":[)" + S + R"(,{"sessionId":"x"}]})",
           "error: missing field `title`"},
          {"secret_requested with request id and name",
           R"({"status":"secret_requested","request_id":"q","name":"K"})",
           R"({"status":"secret_requested","request_id":"q","name":"K","replaced":false})"},
          {"secret_requested without request id", R"({"status":"secret_requested","name":"K"})",
           "error: missing field `request_id`"},
          {"bot null", R"({"status":"secret_requested","request_id":"q","name":"K","bot":null})",
           "error: invalid type: unit value, expected a boolean"},
          {"path null", R"({"status":"secret_requested","request_id":"q","name":"K","path":null})",
           R"({"status":"secret_requested","request_id":"q","name":"K","replaced":false})"},
          {"model without effort",
           R"({"status":"model","session":)" + S + R"(,"model":"m","changed":false})",
           R"({"status":"model","session":)" + S +
               R"(,"model":"m","effort":null,"changed":false})"},
          {"number -1", R"({"status":"merge_card","number":-1,"url":"u","title":"t"})",
           "error: invalid value: integer `-1`, expected u64"},
          {"number 12.0", R"({"status":"merge_card","number":12.0,"url":"u","title":"t"})",
           "error: invalid type: floating point `12.0`, expected u64"},
          {"number at u64 max",
           R"({"status":"merge_card","number":18446744073709551615,"url":"u","title":"t"})",
           R"({"status":"merge_card","number":18446744073709551615,"url":"u","title":"t"})"},
          {"browser data null", R"({"status":"browser","output":"o","data":null})",
           R"({"status":"browser","output":"o","data":null})"},
          {"browser data kept as received",
           R"({"status":"browser","data":{"b":1,"a":[true,"x"]},"output":"o"})",
           R"({"status":"browser","output":"o","data":{"b":1,"a":[true,"x"]}})"},
          {"browser without data", R"({"status":"browser","output":"o"})",
           "error: missing field `data`"},
          {"queued as a string", R"({"status":"sent","queued":"true"})",
           "error: invalid type: string \"true\", expected a boolean"},
          {"a created answer also carrying another's keys",
           R"({"status":"session","session":)" + S + R"(,"queued":1,"base_ref":2})",
           R"({"status":"session","session":)" + S + "}"},
          {"session as array, too long", R"(["session",)" + S + ",1,2]",
           "error: invalid length 3, expected 1 element in sequence"},
          {"first missing in order", R"({"status":"merge_card"})", "error: missing field `number`"},
          {"duplicate defaulted key",
           R"({"status":"secret_requested","request_id":"q","name":"K","bot":true,"bot":true})",
           "error: duplicate field `bot`"},
      },
      &answer_outcome);
}

// Which keys may be missing differs by answer and by key: link_status fills linked and error with
// null but insists on pending, and unlinked fills warning but insists on org. When several
// required keys are missing, the first in declared order is named, so machines_shared alone
// reports on and bot_sent alone reports bot.
TEST(Response, ServerAccessLinkBotRoutineLibraryAndTranscriptionAnswers) {
  // An expiry of 0 is accepted and written back, -1 is out of range and 600.5 is the wrong type.
  // In the case with two servers the missing status is that of the second server, not the tag of
  // the answer; the text is the same for both, and one bad element fails the whole list.
  run(
      {
          {"link_status with pending only", R"({"status":"link_status","pending":true})",
           R"({"status":"link_status","linked":null,"pending":true,"error":null})"},
          {"link_status without pending", R"({"status":"link_status","linked":null,"error":null})",
           "error: missing field `pending`"},
          {"linked org without site",
           R"({"status":"link_status","linked":{"name":"n","slug":"s"},"pending":false})",
           "error: missing field `site`"},
          {"unlinked without warning",
           R"({"status":"unlinked","org":{"name":"n","slug":"s","site":"u"}})",
           R"({"status":"unlinked","org":{"name":"n","slug":"s","site":"u"},"warning":null})"},
          {"unlinked without org", R"({"status":"unlinked"})", "error: missing field `org`"},
          {"transcription with no models", R"({"status":"transcription","models":[]})",
           R"({"status":"transcription","models":[],"unsupported":null})"},
          {"on as a string", R"({"status":"remote_access","on":"true"})",
           "error: invalid type: string \"true\", expected a boolean"},
          {"on null", R"({"status":"remote_access","on":null})",
           "error: invalid type: unit value, expected a boolean"},
          {"sharing off, no machines", R"({"status":"machines_shared","on":false,"machines":[]})",
           R"({"status":"machines_shared","on":false,"machines":[]})"},
          {"machines missing", R"({"status":"machines_shared","on":false})",
           "error: missing field `machines`"},
          {"on told before machines", R"({"status":"machines_shared"})",
           "error: missing field `on`"},
          {"pairing without read_only",
           R"({"status":"assistant_pairing","url":"u","code":"c","expires_in_secs":600})",
           "error: missing field `read_only`"},
          {"expires -1",
           R"({"status":"assistant_pairing","url":"u","code":"c","expires_in_secs":-1,"read_only":true})",
           "error: invalid value: integer `-1`, expected u64"},
          {"expires 600.5",
           R"({"status":"assistant_pairing","url":"u","code":"c","expires_in_secs":600.5,"read_only":true})",
           "error: invalid type: floating point `600.5`, expected u64"},
          {"expires 0",
           R"({"status":"link_pending","url":"u","short_url":"s","code":"c","expires_in_secs":0})",
           R"({"status":"link_pending","url":"u","short_url":"s","code":"c","expires_in_secs":0})"},
          {"bots empty", R"({"status":"bots","bots":[]})", R"({"status":"bots","bots":[]})"},
          {"bots null", R"({"status":"bots","bots":null})",
           "error: invalid type: unit value, expected a sequence"},
          {"bot told before queued", R"({"status":"bot_sent"})", "error: missing field `bot`"},
          {"servers, second element without status",
           R"({"status":"servers","servers":[{"id":"i","name":"n","address":"a","status":"on"},{"id":"j","name":"m","address":"b"}]})",
           "error: missing field `status`"},
          {"items as an object", R"({"status":"library_items","items":{}})",
           "error: invalid type: map, expected a sequence"},
      },
      &answer_outcome);
}

// Beyond the tables, this checks the exact line that is written, then the way back from it, and
// the two ways of reading an answer: from a parsed value and from a line of text.
TEST(Response, WritesTheTagFirstAndTheKeysInOrder) {
  Response unlinked_status = response::LinkStatus{};
  EXPECT_EQ(write_response(unlinked_status),
            "{\"status\":\"link_status\",\"linked\":null,\"pending\":false,\"error\":null}\n");
  // The written line ends in a newline, which the parser takes as white space, so it can be parsed
  // again without trimming. The value is then turned into json::Value before it is read.
  auto back =
      read_response(json::Value::from_json(nlohmann::json::parse(write_response(unlinked_status))));
  // The check has to stop the test here, because the next line looks into the result, which holds
  // an answer only when reading succeeded.
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == unlinked_status);
  // Of the last three members only replaced shows up in the line, although it is false. The empty
  // path and the false bot after it are left out.
  Response secret = response::SecretRequested{"q", "K", false, std::nullopt, false};
  EXPECT_EQ(
      write_response(secret),
      "{\"status\":\"secret_requested\",\"request_id\":\"q\",\"name\":\"K\",\"replaced\":false}\n");
  EXPECT_EQ(response_tag(secret), "secret_requested");
  // Another machine's answer arrives as a parsed value with sorted keys.
  auto parsed = read_response(nlohmann::json::parse(R"({"status":"bots","bots":[]})"));
  // This time the parsed value went in directly, without json::Value::from_json, and gives the
  // same kind of result.
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(*parsed == Response{response::Bots{}});
  auto line = read_response_line(R"({"status":"sent"})");
  ASSERT_FALSE(line);
  // Reading from a line adds the position to the text, which the tables above don't have. Column
  // 17 is the length of the whole line, since a missing key is known only once the object has
  // closed.
  EXPECT_EQ(line.error(), "missing field `queued` at line 1 column 17");
}

// A machine that is null and a held that is false are left out on writing, so such a session comes
// back as plain S. When both are set, held follows machine even if it was read first.
TEST(SummaryRecords, SessionsAndIssueLinks) {
  // The longer inputs are made by cutting the closing brace off S and adding keys with a new
  // brace. Missing branch, worktreeName and parentSessionId become null and a missing hidden
  // becomes false, but a null hidden is refused. The status is kept as any text, so asleep passes
  // through, and empty texts are fine where a missing key is not.
  run(
      {
          {"without machine and held, ten keys", S, S},
          {"machine null left out", S.substr(0, S.size() - 1) + R"(,"machine":null,"held":false})",
           S},
          {"held true last", S.substr(0, S.size() - 1) + R"(,"held":true,"machine":"m"})",
           S.substr(0, S.size() - 1) + R"(,"machine":"m","held":true})"},
          {"branch missing written as null",
           R"({"sessionId":"s","title":"t","cwd":"/c","projectPath":"/p","status":"idle","modified":"m"})",
           S},
          {"hidden null",
           R"({"sessionId":"s","title":"t","cwd":"/c","projectPath":"/p","status":"idle","modified":"m","hidden":null})",
           "error: invalid type: unit value, expected a boolean"},
          {"without status",
           R"({"sessionId":"s","title":"t","cwd":"/c","projectPath":"/p","modified":"m"})",
           "error: missing field `status`"},
          {"without modified",
           R"({"sessionId":"s","title":"t","cwd":"/c","projectPath":"/p","status":"idle"})",
           "error: missing field `modified`"},
          {"session id under another case",
           R"({"SessionId":"s","title":"t","cwd":"/c","projectPath":"/p","status":"idle","modified":"m"})",
           "error: missing field `sessionId`"},
          {"any status word",
           R"({"sessionId":"s","title":"","cwd":"","projectPath":"","status":"asleep","modified":"?"})",
           R"({"sessionId":"s","title":"","cwd":"","projectPath":"","branch":null,"worktreeName":null,"status":"asleep","modified":"?","parentSessionId":null,"hidden":false})"},
      },
      &record_outcome<SessionSummary>);
  // The identifier alone doesn't make a link: url has to be present, and a null title is refused
  // instead of being read as an empty text.
  run(
      {
          {"without url", R"({"identifier":"NOL-1","title":"t"})", "error: missing field `url`"},
          {"title null", R"({"identifier":"NOL-1","title":null,"url":"u"})",
           "error: invalid type: unit value, expected a string"},
      },
      &record_outcome<IssueLink>);
}

// Each table goes through record_outcome for one record type, so a record is read and written on
// its own, without an answer and its status tag around it.
TEST(SummaryRecords, DraftsPortsServersBotsRoutinesLibraryAndSecrets) {
  // A missing effort becomes null, but useWorktree has no default: a draft that doesn't say is
  // refused and not read as false.
  run(
      {
          {"draft without effort",
           R"({"id":"d","prompt":"p","projectPath":"/p","harness":"codex","model":"m","useWorktree":true,"created":"c"})",
           R"({"id":"d","prompt":"p","projectPath":"/p","harness":"codex","model":"m","effort":null,"useWorktree":true,"created":"c"})"},
          {"draft without useWorktree",
           R"({"id":"d","prompt":"p","projectPath":"/p","harness":"codex","model":"m","created":"c"})",
           "error: missing field `useWorktree`"},
      },
      &record_outcome<DraftSummary>);
  // A port without a session gets an empty text for sessionId, where most optional texts in these
  // records become null. Code that looks for a null here would not find one.
  run({{"port without session", R"({"port":1,"url":"u"})",
        R"({"port":1,"url":"u","sessionId":""})"}},
      &record_outcome<SharedPort>);
  // An absent error is written as null, while an absent unfinished is left out of the line. A null
  // in place of the unfinished list is refused. The old listedAs key is read past like an unknown
  // one and is gone when the server is written again.
  run(
      {
          {"server without error and unfinished",
           R"({"id":"i","name":"n","address":"a","status":"off"})",
           R"({"id":"i","name":"n","address":"a","status":"off","error":null})"},
          {"unfinished null",
           R"({"id":"i","name":"n","address":"a","status":"off","unfinished":null})",
           "error: invalid type: unit value, expected a sequence"},
          // An older app's answer to an add names what the machine was listed as.
          {"listedAs of an older app",
           R"({"id":"i","name":"n","address":"a","status":"off","listedAs":"old"})",
           R"({"id":"i","name":"n","address":"a","status":"off","error":null})"},
      },
      &record_outcome<ServerSummary>);
  // The hue is a floating point number: an integer 200 is accepted and comes back as 200.0, so the
  // text changes though the value doesn't. A null role counts as absent and gives plain B, but
  // null tasks are refused. A task's working is checked as strictly as the bot's own, and a fault
  // in one task fails the bot.
  run(
      {
          {"bot without role and tasks", B, B},
          {"hue integer", R"({"id":"b","name":"n","path":"/b","hue":200})",
           R"({"id":"b","name":"n","path":"/b","sessionId":null,"shape":null,"hue":200.0,"working":false})"},
          {"tasks null", R"({"id":"b","name":"n","path":"/b","tasks":null})",
           "error: invalid type: unit value, expected a sequence"},
          {"role null", R"({"id":"b","name":"n","path":"/b","role":null})", B},
          {"working as a string", R"({"id":"b","name":"n","path":"/b","working":"yes"})",
           "error: invalid type: string \"yes\", expected a boolean"},
          {"task working as a string",
           R"({"id":"b","name":"n","path":"/b","tasks":[{"sessionId":"s","title":"t","projectPath":"/p","working":"no"}]})",
           "error: invalid type: string \"no\", expected a boolean"},
          {"neither id nor name", R"({"path":"/b"})", "error: missing field `id`"},
      },
      &record_outcome<BotSummary>);
  // The absent texts check, nextRun, lastResult and lastRun are written as null, with check in its
  // place between schedule and paused. The paused key must be given, since there is no default to
  // tell a running routine from a paused one.
  run(
      {
          {"routine without the optional texts",
           R"({"id":"i","bot":"b","name":"n","prompt":"p","schedule":"Every 2h","paused":true})",
           R"({"id":"i","bot":"b","name":"n","prompt":"p","schedule":"Every 2h","check":null,"paused":true,"nextRun":null,"lastResult":null,"lastRun":null})"},
          {"routine without paused",
           R"({"id":"i","bot":"b","name":"n","prompt":"p","schedule":"s"})",
           "error: missing field `paused`"},
      },
      &record_outcome<RoutineSummary>);
  // An item may lack id and title, which are then written as null, with id still the first key.
  // The added text must be there and can't be null.
  run(
      {
          {"doc without id and title", R"({"bot":"b","kind":"doc","target":"/d","added":"a"})",
           R"({"id":null,"bot":"b","kind":"doc","target":"/d","title":null,"added":"a"})"},
          {"without added", R"({"bot":"b","kind":"doc","target":"/d"})",
           "error: missing field `added`"},
          {"added null", R"({"bot":"b","kind":"doc","target":"/d","added":null})",
           "error: invalid type: unit value, expected a string"},
      },
      &record_outcome<LibraryItemSummary>);
  // A missing always reads as false and is written out, unlike held of a session, which is left
  // out when false. A null always is refused, and modified may be empty.
  run(
      {
          {"secret without always", R"({"name":"K","modified":""})",
           R"({"name":"K","modified":"","always":false})"},
          {"always null", R"({"name":"K","modified":"","always":null})",
           "error: invalid type: unit value, expected a boolean"},
      },
      &record_outcome<SecretSummary>);
  // The members the size cases have in common, without braces and without sizeBytes, so that each
  // case can add its own size and close the object.
  const std::string model =
      R"("id":"i","name":"n","languages":"English","installed":true,"selected":false,"recommended":false)";
  // The size comes last in the input but is written third, after name, because the written order
  // is the declared one. Only integers from 0 up count as u64: 1e9 is read as floating point and
  // refused, and the text shows it as 1000000000.0. An object with just languages names id, the
  // first required key it lacks.
  run(
      {
          {"no download, no failure", "{" + model + R"(,"sizeBytes":5})",
           R"({"id":"i","name":"n","sizeBytes":5,"languages":"English","installed":true,"selected":false,"recommended":false,"downloading":null,"failed":null})"},
          {"size -1", "{" + model + R"(,"sizeBytes":-1})",
           "error: invalid value: integer `-1`, expected u64"},
          {"size 1.5", "{" + model + R"(,"sizeBytes":1.5})",
           "error: invalid type: floating point `1.5`, expected u64"},
          {"size 1e9", "{" + model + R"(,"sizeBytes":1e9})",
           "error: invalid type: floating point `1000000000.0`, expected u64"},
          {"size as text", "{" + model + R"(,"sizeBytes":"5"})",
           "error: invalid type: string \"5\", expected u64"},
          {"first missing in order", R"({"languages":"English"})", "error: missing field `id`"},
      },
      &record_outcome<TranscriptionModelSummary>);
}

}  // namespace
}  // namespace nolm::protocol
