// The array form of every record: the shortest array each reads, the text
// of an array too short (counting the position of the first missing field
// that has no default), and an array too long.

#include <gtest/gtest.h>

#include "outcome.h"

namespace nolm::protocol {
namespace {

using testing::answer_outcome;
using testing::Case;
using testing::nested_outcome;
using testing::record_outcome;
using testing::run;

// Builds the text expected when an array ends too early. The position is zero-based and leaves out
// a command tag, while the field count covers every field, defaulted or not. So too_short(1,
// "SendMessage", 3) gives "error: invalid length 1, expected struct SendMessage with 3 elements":
// sessionId was given, prompt is missing at position 1, and the optional fromSessionId still
// counts among the 3.
std::string too_short(size_t at, std::string_view record, size_t fields) {
  // The view is copied into a std::string because, before C++26, operator+ does not join a string
  // and a string_view. The parentheses around the conditional are needed too: + binds tighter than
  // == and ?:, so without them the joined text would become part of the condition.
  return "error: invalid length " + std::to_string(at) + ", expected struct " +
         std::string(record) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

// Builds the text expected when an array has extra elements. It takes no record name because this
// message does not carry one, which lets requests, answers and bare records share the helper. The
// first argument is the number of elements given, not the position of the first extra one.
std::string too_long(size_t given, size_t fields) {
  // Only a count of exactly 1 takes the singular: too_long(2, 1) ends in "expected 1 element in
  // sequence", too_long(4, 3) in "expected 3 elements in sequence".
  return "error: invalid length " + std::to_string(given) + ", expected " + std::to_string(fields) +
         (fields == 1 ? " element in sequence" : " elements in sequence");
}

// Requests are arrays whose first element is the command tag and whose remaining elements are the
// payload fields in order. The tag is never counted: ["create_session"] fails at 0, and the long
// CreateSession case has 16 elements but reports 15. Errors name the payload record and not the
// command, so commands that share a record share its text, as stop_session and detach_session do
// with SessionRef.
TEST(ArrayForm, RequestPayloads) {
  // Each case holds a label, the array to read and the exact text expected back, either the
  // request in object form or an error line. An inner array is judged as its own record: [[]]
  // under link_issues fails as IssueInput at 0, with no mention of LinkIssues. Leading fields with
  // defaults move the reported position, so an empty add_routine fails at 2, past bot and
  // fromSessionId. The written object can have fewer keys than the record has fields:
  // CreateSession counts 14 fields but shows 13 keys besides cmd, so do not derive the counts from
  // the JSON.
  run(
      {
          {"CreateSession", R"(["create_session","p"])",
           R"({"cmd":"create_session","prompt":"p","projectPath":null,"model":null,"effort":null,"harness":null,"parentSessionId":null,"base":null,"title":null,"issues":[],"fast":null,"hidden":false,"noWorktree":false,"permissionMode":null})"},
          {"CreateSession short", R"(["create_session"])", too_short(0, "CreateSession", 14)},
          {"CreateSession long",
           R"(["create_session","p",null,null,null,null,null,null,false,null,[],null,false,false,null,1])",
           too_long(15, 14)},
          {"ListSessions", R"(["list_sessions"])",
           R"({"cmd":"list_sessions","all":false,"projectPath":null,"parentSessionId":null})"},
          {"ListSessions long", R"(["list_drafts",true,null,null,1])", too_long(4, 3)},
          {"SendMessage", R"(["send_message","s","p"])",
           R"({"cmd":"send_message","sessionId":"s","prompt":"p","fromSessionId":null})"},
          {"SendMessage short", R"(["send_message","s"])", too_short(1, "SendMessage", 3)},
          {"RenameSession short", R"(["rename_session","s"])", too_short(1, "RenameSession", 2)},
          {"SessionRef", R"(["stop_session","s"])", R"({"cmd":"stop_session","sessionId":"s"})"},
          {"SessionRef short", R"(["detach_session"])", too_short(0, "SessionRef", 1)},
          {"SessionRef long", R"(["stop_session","s","t"])", too_long(2, 1)},
          {"SettleSession", R"(["settle_session","s",true])",
           R"({"cmd":"settle_session","sessionId":"s","settled":true,"deleteWorktree":false})"},
          {"SettleSession short", R"(["settle_session","s"])", too_short(1, "SettleSession", 3)},
          {"SetAside short", R"(["set_aside","s"])", too_short(1, "SetAside", 2)},
          {"SetModel", R"(["set_model","s"])",
           R"({"cmd":"set_model","sessionId":"s","model":null,"effort":null})"},
          {"SetModel short", R"(["set_model"])", too_short(0, "SetModel", 3)},
          {"AttachSession short", R"(["attach_session","s"])", too_short(1, "AttachSession", 2)},
          {"LinkIssues with an IssueInput array", R"(["link_issues","s",[["NOL-1"]]])",
           R"({"cmd":"link_issues","sessionId":"s","issues":[{"identifier":"NOL-1","title":null,"url":null}],"unlink":false})"},
          {"LinkIssues short", R"(["link_issues","s"])", too_short(1, "LinkIssues", 3)},
          {"IssueInput short", R"(["link_issues","s",[[]]])", too_short(0, "IssueInput", 3)},
          {"IssueInput long", R"(["link_issues","s",[["a",null,null,1]]])", too_long(4, 3)},
          {"React short", R"(["react","s"])", too_short(1, "React", 2)},
          {"MergeCard short", R"(["merge_card","s"])", too_short(1, "MergeCard", 2)},
          {"SetNeed short", R"(["set_need","s"])", too_short(1, "SetNeed", 2)},
          {"IssueCard", R"(["issue_card","s","o/r",[1]])",
           R"({"cmd":"issue_card","sessionId":"s","repo":"o/r","numbers":[1]})"},
          {"IssueCard short", R"(["issue_card","s","o/r"])", too_short(2, "IssueCard", 4)},
          {"AddVideo", R"(["add_image","s","/p"])",
           R"({"cmd":"add_image","sessionId":"s","path":"/p"})"},
          {"AddVideo short", R"(["add_video","s"])", too_short(1, "AddVideo", 3)},
          {"BrowserRequest", R"(["browser","s",["back"]])",
           R"({"cmd":"browser","sessionId":"s","action":{"action":"back"}})"},
          {"BrowserRequest short", R"(["browser","s"])", too_short(1, "BrowserRequest", 2)},
          {"ShareRequest", R"(["share","s",["list"]])",
           R"({"cmd":"share","sessionId":"s","action":{"verb":"list"}})"},
          {"ShareRequest short", R"(["share","s"])", too_short(1, "ShareRequest", 2)},
          {"CreateDraft short", R"(["create_draft"])", too_short(0, "CreateDraft", 10)},
          {"DraftId short", R"(["remove_draft"])", too_short(0, "DraftId", 1)},
          {"StartDraft", R"(["start_draft","d"])",
           R"({"cmd":"start_draft","id":"d","parentSessionId":null})"},
          {"StartDraft short", R"(["start_draft"])", too_short(0, "StartDraft", 2)},
          {"AddServer", R"(["add_server","n","a"])",
           R"({"cmd":"add_server","name":"n","address":"a","token":null})"},
          {"AddServer short", R"(["add_server","n"])", too_short(1, "AddServer", 3)},
          {"ServerRef short", R"(["remove_server"])", too_short(0, "ServerRef", 1)},
          {"RenameServer short", R"(["rename_server","n"])", too_short(1, "RenameServer", 2)},
          {"SetServerOn short", R"(["set_server_on","n"])", too_short(1, "SetServerOn", 2)},
          {"SetRemoteAccess", R"(["set_remote_access",true])",
           R"({"cmd":"set_remote_access","on":true})"},
          {"SetRemoteAccess short", R"(["set_remote_access"])", too_short(0, "SetRemoteAccess", 2)},
          {"OnMachine", R"(["on_machine","m",["list_bots"]])",
           R"({"cmd":"on_machine","machine":"m","request":{"cmd":"list_bots"}})"},
          {"OnMachine short", R"(["on_machine","m"])", too_short(1, "OnMachine", 2)},
          {"ShareMachines short", R"(["share_machines"])", too_short(0, "ShareMachines", 1)},
          {"PairAssistant", R"(["pair_assistant"])",
           R"({"cmd":"pair_assistant","readOnly":false})"},
          {"PairAssistant long", R"(["pair_assistant",true,1])", too_long(2, 1)},
          {"AssistantRef short", R"(["revoke_assistant"])", too_short(0, "AssistantRef", 1)},
          {"CreateBot", R"(["create_bot","Scout"])",
           R"({"cmd":"create_bot","name":"Scout","shape":null,"hue":null})"},
          {"CreateBot short", R"(["create_bot"])", too_short(0, "CreateBot", 3)},
          {"BotRef short", R"(["remove_bot"])", too_short(0, "BotRef", 1)},
          {"RenameBot short", R"(["rename_bot","b"])", too_short(1, "RenameBot", 2)},
          {"SendToBot", R"(["send_to_bot","b","p"])",
           R"({"cmd":"send_to_bot","bot":"b","prompt":"p","fromSessionId":null})"},
          {"SendToBot short", R"(["send_to_bot","b"])", too_short(1, "SendToBot", 4)},
          {"AddRoutine", R"(["add_routine",null,null,"n","p"])",
           R"({"cmd":"add_routine","bot":null,"fromSessionId":null,"name":"n","prompt":"p","every":null,"at":null,"days":null,"check":null})"},
          {"AddRoutine empty", R"(["add_routine"])", too_short(2, "AddRoutine", 8)},
          {"AddRoutine short", R"(["add_routine","b","s","n"])", too_short(3, "AddRoutine", 8)},
          {"RoutineScope", R"(["list_routines"])",
           R"({"cmd":"list_routines","bot":null,"fromSessionId":null})"},
          {"RoutineScope long", R"(["list_library",null,null,1])", too_long(3, 2)},
          {"RoutineRef short", R"(["run_routine"])", too_short(0, "RoutineRef", 2)},
          {"SetRoutinePaused short", R"(["set_routine_paused","r"])",
           too_short(1, "SetRoutinePaused", 3)},
          {"AddLibraryItem", R"(["add_library_item",null,null,"t"])",
           R"({"cmd":"add_library_item","bot":null,"fromSessionId":null,"target":"t","title":null})"},
          {"AddLibraryItem empty", R"(["add_library_item"])", too_short(2, "AddLibraryItem", 4)},
          {"LibraryItemRef short", R"(["remove_library_item"])", too_short(0, "LibraryItemRef", 3)},
          {"RequestSecret", R"(["request_secret","s","K",null,"r"])",
           R"({"cmd":"request_secret","sessionId":"s","name":"K","reason":"r"})"},
          {"RequestSecret short", R"(["request_secret","s","K"])",
           too_short(3, "RequestSecret", 5)},
          {"SecretName long", R"(["secret_path","K","x"])", too_long(2, 1)},
          {"CancelSecret short", R"(["cancel_secret","s"])", too_short(1, "CancelSecret", 2)},
          {"CancelSecret long", R"(["cancel_secret","s","K",1])", too_long(3, 2)},
          {"TranscriptionModelRef short", R"(["select_transcription"])",
           too_short(0, "TranscriptionModelRef", 1)},
      },
      &nested_outcome);
}

// A session in object form, pasted into answer arrays as one element, which also shows that an
// array may hold records in object form. The same string is spliced into the expected output, so
// it must match the written form exactly: key order, explicit nulls and no spaces. Changing how a
// session is written means changing this text and the matching SessionSummary expectation below.
const std::string kSession =
    R"({"sessionId":"s","title":"t","cwd":"/c","projectPath":"/p","branch":null,"worktreeName":null,"status":"idle","modified":"m","parentSessionId":null,"hidden":false})";
// Used on both sides of the Draft case, so it too must be spelled just as a draft is written,
// including the null effort.
const std::string kDraft =
    R"({"id":"d","prompt":"p","projectPath":"/p","harness":"codex","model":"m","effort":null,"useWorktree":true,"created":"c"})";
// Serves as input and expected output in the BotSent case. It shows 7 keys although BotSummary
// counts 9 fields, so a field added to the record need not appear here.
const std::string kBot =
    R"({"id":"b","name":"n","path":"/b","sessionId":null,"shape":null,"hue":null,"working":false})";
// Only fills the first element of the short Unlinked array. It has to be a readable organisation,
// so that the failure comes from the missing second element and not from this one.
const std::string kOrg = R"({"name":"n","slug":"s","site":"u"})";

// The counterpart of too_short for answers, whose errors name a variant of Response instead of a
// standalone struct. The position again leaves out the leading status tag: variant_short(2,
// "Model", 4) gives "error: invalid length 2, expected struct variant Response::Model with 4
// elements".
std::string variant_short(size_t at, std::string_view name, size_t fields) {
  // The wording must stay apart from too_short: "struct variant Response::" comes before the name
  // here, where the other helper has plain "struct ". The singular rule is the same, so a
  // one-field variant such as Sent ends in "with 1 element".
  return "error: invalid length " + std::to_string(at) +
         ", expected struct variant Response::" + std::string(name) + " with " +
         std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

// Answers carry their status tag first and the variant's fields after it. A nullable field is not
// always optional here: Created may leave off base_ref and gets null, but Model's effort,
// Browser's data, Transcription's unsupported and LinkStatus's error must be present even when
// null. Giving one of these a default would make its short case read successfully or report a
// later position.
TEST(ArrayForm, Answers) {
  // Elements are matched by position alone. With effort left out, the true meant for changed lands
  // on effort and fails as a type error before the length matters; with nothing after "m", the
  // same record fails at 2. The long Session case passes two extras to show that the whole array
  // is counted, 3 and not 2. An array with no elements has no tag to pick a variant, so it reports
  // the missing status field instead of a length.
  run(
      {
          {"Created", R"(["created",)" + kSession + "]",
           R"({"status":"created","session":)" + kSession + R"(,"base_ref":null})"},
          {"Created short", R"(["created"])", variant_short(0, "Created", 3)},
          {"Created long", R"(["created",)" + kSession + ",null,null,1]", too_long(4, 3)},
          {"Listed", R"(["listed",[]])", R"({"status":"listed","sessions":[]})"},
          {"Listed short", R"(["listed"])", variant_short(0, "Listed", 2)},
          {"Draft", R"(["draft",)" + kDraft + "]", R"({"status":"draft","draft":)" + kDraft + "}"},
          {"Draft short", R"(["draft"])", variant_short(0, "Draft", 2)},
          {"Drafts short", R"(["drafts"])", variant_short(0, "Drafts", 1)},
          {"Linked short", R"(["linked"])", variant_short(0, "Linked", 1)},
          {"Sent", R"(["sent",true])", R"({"status":"sent","queued":true})"},
          {"Sent short", R"(["sent"])", variant_short(0, "Sent", 1)},
          {"Browser", R"(["browser","o",null])",
           R"({"status":"browser","output":"o","data":null})"},
          {"Browser short", R"(["browser","o"])", variant_short(1, "Browser", 2)},
          {"Video short", R"(["video"])", variant_short(0, "Video", 1)},
          {"MergeCard short", R"(["merge_card",1,"u"])", variant_short(2, "MergeCard", 3)},
          {"Reacted short", R"(["reacted"])", variant_short(0, "Reacted", 1)},
          {"IssueCard short", R"(["issue_card"])", variant_short(0, "IssueCard", 1)},
          {"SecretRequested", R"(["secret_requested","q","K"])",
           R"({"status":"secret_requested","request_id":"q","name":"K","replaced":false})"},
          {"SecretRequested short", R"(["secret_requested","q"])",
           variant_short(1, "SecretRequested", 5)},
          {"SecretCancelled short", R"(["secret_cancelled","K"])",
           variant_short(1, "SecretCancelled", 2)},
          {"SecretPath short", R"(["secret_path","K"])", variant_short(1, "SecretPath", 2)},
          {"Secrets short", R"(["secrets"])", variant_short(0, "Secrets", 1)},
          {"Model with a null effort", R"(["model",)" + kSession + R"(,"m",null,true])",
           R"({"status":"model","session":)" + kSession +
               R"(,"model":"m","effort":null,"changed":true})"},
          {"Model needs its effort element", R"(["model",)" + kSession + R"(,"m"])",
           variant_short(2, "Model", 4)},
          {"Model, a boolean where the effort stands", R"(["model",)" + kSession + R"(,"m",true])",
           "error: invalid type: boolean `true`, expected a string"},
          {"Shared short", R"(["shared"])", variant_short(0, "Shared", 1)},
          {"Session short", R"(["session"])", variant_short(0, "Session", 1)},
          {"Session long", R"(["session",)" + kSession + ",1,2]", too_long(3, 1)},
          {"Server short", R"(["server"])", variant_short(0, "Server", 1)},
          {"Servers short", R"(["servers"])", variant_short(0, "Servers", 1)},
          {"RemoteAccess short", R"(["remote_access"])", variant_short(0, "RemoteAccess", 1)},
          {"MachinesShared short", R"(["machines_shared",true])",
           variant_short(1, "MachinesShared", 2)},
          {"AssistantPairing short", R"(["assistant_pairing","u","c",600])",
           variant_short(3, "AssistantPairing", 4)},
          {"Assistants short", R"(["assistants"])", variant_short(0, "Assistants", 1)},
          {"LinkPending short", R"(["link_pending","u","s","c"])",
           variant_short(3, "LinkPending", 4)},
          {"LinkStatus", R"(["link_status",null,true,null])",
           R"({"status":"link_status","linked":null,"pending":true,"error":null})"},
          {"LinkStatus needs its last element", R"(["link_status",null,true])",
           variant_short(2, "LinkStatus", 3)},
          {"Unlinked short", R"(["unlinked",)" + kOrg + "]", variant_short(1, "Unlinked", 2)},
          {"Bot short", R"(["bot"])", variant_short(0, "Bot", 1)},
          {"Bots short", R"(["bots"])", variant_short(0, "Bots", 1)},
          {"BotSent", R"(["bot_sent",)" + kBot + ",true]",
           R"({"status":"bot_sent","bot":)" + kBot + R"(,"queued":true})"},
          {"BotSent short", R"(["bot_sent",)" + kBot + "]", variant_short(1, "BotSent", 2)},
          {"Routine short", R"(["routine"])", variant_short(0, "Routine", 1)},
          {"Routines short", R"(["routines"])", variant_short(0, "Routines", 1)},
          {"LibraryItem short", R"(["library_item"])", variant_short(0, "LibraryItem", 1)},
          {"LibraryItems short", R"(["library_items"])", variant_short(0, "LibraryItems", 1)},
          {"Transcription", R"(["transcription",[],null])",
           R"({"status":"transcription","models":[],"unsupported":null})"},
          {"Transcription short", R"(["transcription",[]])", variant_short(1, "Transcription", 2)},
          {"Error", R"(["error","boom"])", R"({"status":"error","message":"boom"})"},
          {"Error short", R"(["error"])", variant_short(0, "Error", 1)},
          {"empty array", "[]", "error: missing field `status`"},
      },
      &answer_outcome);
}

// These records are read on their own, without a tag, so the first element is field 0 and the
// position equals the number of elements given unless defaulted fields come next. The record type
// is a template argument of record_outcome, which is why each type needs its own run call.
TEST(ArrayForm, SummaryRecords) {
  // The two short cases differ in what follows the end of the array. Seven elements stop right
  // before modified, which is required, so the position is 7. Four elements stop before branch and
  // worktreeName, at 4 and 5; both have defaults, so the first real gap is status at 6. The
  // shortest array still needs nulls in those two places to reach the fields behind them.
  run(
      {
          {"SessionSummary", R"(["s","t","/c","/p",null,null,"idle","m"])",
           R"({"sessionId":"s","title":"t","cwd":"/c","projectPath":"/p","branch":null,"worktreeName":null,"status":"idle","modified":"m","parentSessionId":null,"hidden":false})"},
          {"SessionSummary without modified", R"(["s","t","/c","/p",null,null,"idle"])",
           too_short(7, "SessionSummary", 12)},
          {"SessionSummary counts past the defaulted branch", R"(["s","t","/c","/p"])",
           too_short(6, "SessionSummary", 12)},
      },
      &record_outcome<SessionSummary>);
  // The last of the three fields is required, so two elements fail at 2.
  run({{"IssueLink short", R"(["a","b"])", too_short(2, "IssueLink", 3)}},
      &record_outcome<IssueLink>);
  // Five elements end before effort at position 5, which may be absent, so the error names
  // position 6, useWorktree.
  run({{"DraftSummary past the effort", R"(["d","p","/p","codex","m"])",
        too_short(6, "DraftSummary", 8)}},
      &record_outcome<DraftSummary>);
  // Only the trailing sessionId may be left off, and it is still written out. With the port alone,
  // url is the first gap, at 1.
  run(
      {
          {"SharedPort", R"([5173,"u"])", R"({"port":5173,"url":"u","sessionId":""})"},
          {"SharedPort short", "[5173]", too_short(1, "SharedPort", 3)},
      },
      &record_outcome<SharedPort>);
  // A missing always flag reads as false and is written as such, while modified at position 1 has
  // no default.
  run(
      {
          {"SecretSummary", R"(["K","t"])", R"({"name":"K","modified":"t","always":false})"},
          {"SecretSummary short", R"(["K"])", too_short(1, "SecretSummary", 3)},
      },
      &record_outcome<SecretSummary>);
  // Four elements are enough because error falls back to null. The count of 6 is one more than the
  // keys written, so one field stays out of the output here.
  run(
      {
          {"ServerSummary", R"(["i","n","a","off"])",
           R"({"id":"i","name":"n","address":"a","status":"off","error":null})"},
          {"ServerSummary short", R"(["i","n","a"])", too_short(3, "ServerSummary", 6)},
      },
      &record_outcome<ServerSummary>);
  // The fifth and last field is required, so no shorter array can be read.
  run({{"AssistantSummary short", R"(["i","n","read","c"])", too_short(4, "AssistantSummary", 5)}},
      &record_outcome<AssistantSummary>);
  // The same shape as the organisation inside the Unlinked answer, but named here as a plain
  // struct because it is read directly.
  run({{"LinkedOrg short", R"(["n","s"])", too_short(2, "LinkedOrg", 3)}},
      &record_outcome<LinkedOrg>);
  // Both trailing fields have defaults, branch as null and working as false, so three elements
  // make a full task; two stop at projectPath, position 2.
  run(
      {
          {"BotTask", R"(["s","t","/p"])",
           R"({"sessionId":"s","title":"t","projectPath":"/p","branch":null,"working":false})"},
          {"BotTask short", R"(["s","t"])", too_short(2, "BotTask", 5)},
      },
      &record_outcome<BotTask>);
  // Everything after path is optional. The error counts 9 fields although 7 keys are written, the
  // same gap as in the bot text used for the answers.
  run(
      {
          {"BotSummary", R"(["i","n","/b"])",
           R"({"id":"i","name":"n","path":"/b","sessionId":null,"shape":null,"hue":null,"working":false})"},
          {"BotSummary short", R"(["i","n"])", too_short(2, "BotSummary", 9)},
      },
      &record_outcome<BotSummary>);
  // A defaulted field in the middle still needs a placeholder when a later one is required: the
  // null for check holds position 5 so that false reaches paused at 6. Five elements leave both
  // out, and the error skips check and reports 6. The three fields after paused come back as null.
  run(
      {
          {"RoutineSummary", R"(["i","b","n","p","s",null,false])",
           R"({"id":"i","bot":"b","name":"n","prompt":"p","schedule":"s","check":null,"paused":false,"nextRun":null,"lastResult":null,"lastRun":null})"},
          {"RoutineSummary past the check", R"(["i","b","n","p","s"])",
           too_short(6, "RoutineSummary", 10)},
      },
      &record_outcome<RoutineSummary>);
  // The first field has a default, so even an array with no elements reports 1, for bot, and not
  // 0. As added is required and comes last, the shortest readable array has all six elements, with
  // null standing in for id.
  run(
      {
          {"LibraryItemSummary", R"([null,"b","doc","/d",null,"a"])",
           R"({"id":null,"bot":"b","kind":"doc","target":"/d","title":null,"added":"a"})"},
          {"LibraryItemSummary empty", "[]", too_short(1, "LibraryItemSummary", 6)},
      },
      &record_outcome<LibraryItemSummary>);
  // The fields up to recommended are required, so six elements fail at 6, while downloading and
  // failed become null. The long case fills all nine places and adds one; with no tag to leave
  // out, the reported 10 is the full length of the array.
  run(
      {
          {"TranscriptionModelSummary", R"(["i","n",1,"English",false,false,true])",
           R"({"id":"i","name":"n","sizeBytes":1,"languages":"English","installed":false,"selected":false,"recommended":true,"downloading":null,"failed":null})"},
          {"TranscriptionModelSummary short", R"(["i","n",1,"English",false,false])",
           too_short(6, "TranscriptionModelSummary", 9)},
          {"TranscriptionModelSummary long", R"(["i","n",1,"E",false,false,true,null,null,1])",
           too_long(10, 9)},
      },
      &record_outcome<TranscriptionModelSummary>);
}

}  // namespace
}  // namespace nolm::protocol
