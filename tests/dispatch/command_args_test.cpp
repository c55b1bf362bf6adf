// Every command name with its arguments, as the dispatcher answers them. The
// rows answer the record they read, so a success shows what was read (keys
// in declaration order, none as null).

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispatch/bodies.h"
#include "dispatch/dispatch.h"
#include "events/event_sink.h"
#include "every_row.h"
#include "orchestration/machine_command_args.h"
#include "runtime/runtime.h"

namespace nolm::dispatch {
namespace {

// Turns the text of a request into the dispatcher's Answer. The text goes through the program's
// own json reader and not through nlohmann, whose objects hold a key only once: the row that gives
// sessionId twice expects "duplicate field", which can be found only if the value still carries
// the repetition. Apart from the text being JSON the helper judges nothing, so a refusal seen by a
// test comes out of dispatch_command. The two tables and the single-command tests below all go
// through here.
Answer call(const std::string& command, const std::string& args_text) {
  // Left as it is, this value means that no arguments came. The rows expect it to be read like
  // null: live_state without text succeeds just as agent_availability does with the text null,
  // while interrupt_session without text is told of the missing sessionId and not of a wrong type.
  json::Value args;
  // Empty text is no JSON document, so parsing it would fail the test instead of asking the
  // dispatcher. Absent arguments and [] have to stay apart as well: interrupt_session answers the
  // first with "missing field" and the second with "invalid length 0".
  if (!args_text.empty()) {
    auto parsed = json::from_str<json::Value>(args_text);
    // A fatal ASSERT is not possible in a function that returns a value. A row with broken JSON is
    // therefore reported here, and the call goes on with unset arguments; a mismatch reported for
    // the same row afterwards may be no more than a result of this.
    EXPECT_TRUE(parsed) << args_text;
    if (parsed) args = std::move(*parsed);
  }
  // The dispatcher is a coroutine, so block_on holds the test until the Answer is there and the
  // rows run one after another. The process-wide sink will do because these tests compare answers
  // and look at no event; a test of events needs a sink of its own with a capture on it, as
  // BotBodies has.
  return runtime::block_on(dispatch_command(command, std::move(args), events::EventSink::global()));
}

// One row: a call and the answer it must get. A row fixes the whole message and not just the
// failure, because the wording says what was wrong with the argument: "missing field", "invalid
// type" for the wrong kind of value, "invalid value" for, say, a number out of range, "invalid
// length" for an array of the wrong size, "unknown variant" for a name outside a fixed set. The
// tables fill the members by position, so their order is part of each row.
struct Case {
  // Sent exactly as written, without trimming or a change of case. List_bots and MCP_pair are
  // therefore unknown, and so is release_held_flags, which is one letter longer than the command
  // release_held_flag. The name also comes back inside the refusals, as in "invalid arguments to
  // stop_task: missing field".
  std::string command;
  // Kept as text, since the rows turn on how a request is written: a repeated key, 12.0 where 12
  // is wanted, or ["a"] in place of {"sessionId":"a"}.
  std::string args;  // JSON text; empty for no arguments at all
  // Also decides how expected is read: as JSON to be compared unchanged when true, as a bare
  // message that answer_text still has to quote when false. A wrong flag therefore breaks both
  // comparisons of its row.
  bool ok;
  // A success's JSON text, or a failure's message.
  std::string expected;
};

// Brings a row into the form of Answer::text. A failure travels as a JSON string, so the bare
// message gets its surrounding quotes and its escapes here; the quotes around x in the
// transcription_status message, for example, each gain a backslash. A success is JSON already, and
// quoting it too would turn the object {} into a string of two characters. The rows can thus hold
// each message the way a person would read it.
std::string answer_text(const Case& c) {
  // The read_attachments row with the control characters goes through two rounds of escaping. Its
  // message already holds a backslash followed by the letter n, because the reader escapes the
  // string it quotes, and dump then doubles that backslash.
  return c.ok ? c.expected : nlohmann::json(c.expected).dump();
}

// A send_msg call with ten fields, leaving out the seven that may be absent: effort, branch,
// worktreeName, baseRef, issueIds, device and sentAt. AnUnknownDeviceReadsAsOther builds on this
// text by inserting a device just before the last character. So it has to end in the closing brace
// with nothing behind it, and it must not name a device itself, or the key would be there twice.
const std::string kSendMsg =
    R"({"sessionId":"s","prompt":"p","attachmentPaths":["a.png"],"harness":"codex","model":"unknown","permissionMode":"auto","fast":false,"cwd":"/w","useWorktree":false,"isNewSession":true})";
// The echo of kSendMsg: the ten given fields, and the seven absent ones as null, in the order of
// the record, which puts effort before permissionMode and not at the end. The model shows that the
// record is echoed and not the request: "unknown" goes in and does not come back as such. A field
// added to the record changes this text.
const std::string kSendMsgEcho =
    R"({"sessionId":"s","prompt":"p","attachmentPaths":["a.png"],"harness":"codex","model":"","effort":null,"permissionMode":"auto","fast":false,"cwd":"/w","branch":null,"useWorktree":false,"worktreeName":null,"baseRef":null,"isNewSession":true,"issueIds":null,"device":null,"sentAt":null})";

// Builds the table anew on each call; no row relies on an earlier one. Rows differ in who answers.
// A name that is no command is refused whatever its arguments. A command handed to the local
// server or the desktop app is refused because nothing is there to take it, again without a look
// at the arguments: transcription_level gets [1,2] and still answers "Open Nolm to dictate." The
// others are read into their record, and the row shows that record or the error. A new command
// needs a row here, or TheTableCoversEveryCommand fails.
std::vector<Case> cases() {
  // Number rows look alike but fall into two kinds. A whole number outside the range is an
  // "invalid value", while one written with a decimal point is an "invalid type" even if it is
  // whole: for a port, 70000 gives the first and 8080.0 the second. The upper ends themselves are
  // taken, 65535 for u16 and 4294967295 for u32, and 4294967296 is refused. A floating point field
  // is less strict: a hue of 200 is accepted and echoed as 200.0, so the expected text has to
  // carry the .0.
  return {
      // The name tests.
      {"mcp_pair", R"({"code":"1"})", false, "unknown command mcp_pair"},
      {"mcp_", "", false, "unknown command mcp_"},
      {"mcp", "", false, "unknown command mcp"},
      {"MCP_pair", "", false, "unknown command MCP_pair"},
      {"", "", false, "unknown command "},
      {"release_held_flags", "", false, "unknown command release_held_flags"},
      {"List_bots", "", false, "unknown command List_bots"},

      // Handed to the local server, which registers nothing in this test.
      {"get_remote_access", "", false, "remote access is not available in this build yet."},
      {"set_remote_access", R"({"on":true})", false,
       "remote access is not available in this build yet."},
      {"remote_access_fix", "", false, "remote access is not available in this build yet."},
      {"remote_access_token", "", false, "remote access is not available in this build yet."},
      {"remote_access_qr", "", false, "remote access is not available in this build yet."},
      {"restart_when_idle", "", false, "restarting when idle is not available in this build yet."},

      // Forwarded to the desktop app, which is not connected.
      {"start_transcription", "", false, "Open Nolm to dictate."},
      {"stop_transcription", "{}", false, "Open Nolm to dictate."},
      {"cut_transcription", "", false, "Open Nolm to dictate."},
      {"transcription_level", "[1,2]", false, "Open Nolm to dictate."},
      {"cancel_transcription", "", false, "Open Nolm to dictate."},
      {"retry_transcription", "", false, "Open Nolm to dictate."},
      {"show_session", R"({"sessionId":"s"})", false, "Nolm's window is closed."},
      {"extend_boat", "", false, "Nolm's window is closed."},
      {"selected_session", "", false, "Nolm's window is closed."},

      // Re-emitted untouched (see dispatch_test for the event).
      {"boat_alerts", "", true, "null"},

      // Commands without arguments: null, any object and [] pass.
      {"live_state", "", true, "{}"},
      {"reachable_sessions", "{}", true, "{}"},
      {"held_session_flags", R"({"anything":[1,{"x":null}]})", true, "{}"},
      {"refresh_models", "[]", true, "{}"},
      {"agent_availability", "null", true, "{}"},
      {"check_agent_updates", "", true, "{}"},
      {"list_secrets", "[1]", false,
       "invalid arguments to list_secrets: invalid length 1, expected fewer elements in array"},
      {"transcription_status", R"("x")", false,
       R"(invalid arguments to transcription_status: invalid type: string "x", expected struct Args)"},
      {"share_machines", "5", false,
       "invalid arguments to share_machines: invalid type: integer `5`, expected struct Args"},
      {"share_ready", "-5", false,
       "invalid arguments to share_ready: invalid type: integer `-5`, expected struct Args"},
      {"devaze_opened", "1.5", false,
       "invalid arguments to devaze_opened: invalid type: floating point `1.5`, expected struct "
       "Args"},
      {"list_projects", "", true, "{}"},
      {"github_repos", "", true, "{}"},
      {"list_drafts", "", true, "{}"},
      {"list_bots", R"({"unknown":"key"})", true, "{}"},
      {"bot_stalls", "", true, "{}"},
      {"recheck_gh", "", true, "{}"},
      {"install_gh", "", true, "{}"},
      {"get_integrations", "", true, "{}"},
      {"disconnect_linear", "", true, "{}"},
      {"account_state", "true", false,
       "invalid arguments to account_state: invalid type: boolean `true`, expected struct Args"},
      {"account_reachable", "", true, "{}"},
      {"account_sign_out", "", true, "{}"},
      {"account_sign_in_cancel", "", true, "{}"},
      {"analytics_identity", "", true, "{}"},
      {"analytics_setting", "", true, "{}"},
      {"track_active_day", "[null,null]", false,
       "invalid arguments to track_active_day: invalid length 2, expected fewer elements in array"},
      {"org_link_state", "", true, "{}"},
      {"org_link_start", "", true, "{}"},
      {"org_link_cancel", "", true, "{}"},
      {"org_unlink", "", true, "{}"},

      // One string: object form, array form, null and absent arguments.
      {"interrupt_session", R"({"sessionId":"a","extra":[1,2]})", true, R"({"sessionId":"a"})"},
      {"interrupt_session", "{}", false,
       "invalid arguments to interrupt_session: missing field `sessionId`"},
      {"interrupt_session", "", false,
       "invalid arguments to interrupt_session: missing field `sessionId`"},
      {"interrupt_session", R"({"session_id":"a"})", false,
       "invalid arguments to interrupt_session: missing field `sessionId`"},
      {"interrupt_session", R"({"SessionId":"a"})", false,
       "invalid arguments to interrupt_session: missing field `sessionId`"},
      {"interrupt_session", R"(["a"])", true, R"({"sessionId":"a"})"},
      {"interrupt_session", "[]", false,
       "invalid arguments to interrupt_session: invalid length 0, expected struct Args with 1 "
       "element"},
      {"interrupt_session", R"(["a","b"])", false,
       "invalid arguments to interrupt_session: invalid length 2, expected fewer elements in "
       "array"},
      {"interrupt_session", R"({"sessionId":5})", false,
       "invalid arguments to interrupt_session: invalid type: integer `5`, expected a string"},
      {"interrupt_session", R"({"sessionId":null})", false,
       "invalid arguments to interrupt_session: invalid type: null, expected a string"},
      {"interrupt_session", R"({"sessionId":"a","sessionId":"b"})", false,
       "invalid arguments to interrupt_session: duplicate field `sessionId`"},
      {"cancel_queued", R"({"sessionId":"q"})", true, R"({"sessionId":"q"})"},
      {"delete_session", R"({"sessionId":"q"})", true, R"({"sessionId":"q"})"},
      {"detach_session", R"({"sessionId":"q"})", true, R"({"sessionId":"q"})"},
      {"list_local_servers", R"({"sessionId":"q"})", true, R"({"sessionId":"q"})"},
      {"remove_session_worktree", R"(["q"])", true, R"({"sessionId":"q"})"},
      {"session_index_item", R"({"sessionId":"q"})", true, R"({"sessionId":"q"})"},
      {"session_keeps_children", R"({"sessionId":"q"})", true, R"({"sessionId":"q"})"},
      {"unhold_session_flags", R"({"sessionId":"q"})", true, R"({"sessionId":"q"})"},
      {"worktree_disposition", R"({"sessionId":"q"})", true, R"({"sessionId":"q"})"},
      {"delete_secret", R"("name")", false,
       R"(invalid arguments to delete_secret: invalid type: string "name", expected struct Args)"},
      {"delete_secret", R"({"name":"k"})", true, R"({"name":"k"})"},
      {"flush_held_flags", R"({"machine":"m"})", true, R"({"machine":"m"})"},
      {"push_unregister", R"({"handle":"h"})", true, R"({"handle":"h"})"},
      {"set_fx_provider", R"({"provider":"p"})", true, R"({"provider":"p"})"},
      {"agent_accounts", R"({"cwd":"/w"})", true, R"({"cwd":"/w"})"},
      {"list_branches", R"({"cwd":"/w"})", true, R"({"cwd":"/w"})"},
      {"head_tree", R"({"cwd":"/w"})", true, R"({"cwd":"/w"})"},
      {"work_status", R"({"cwd":"/w"})", true, R"({"cwd":"/w"})"},
      {"warm_file_index", R"({"cwd":"/w"})", true, R"({"cwd":"/w"})"},
      {"merge_access", R"({"cwd":"/w"})", true, R"({"cwd":"/w"})"},
      {"github_repo", R"({"cwd":"/w"})", true, R"({"cwd":"/w"})"},
      {"add_project", R"({"path":"/p"})", true, R"({"path":"/p"})"},
      {"remove_project", R"({"path":"/p"})", true, R"({"path":"/p"})"},
      {"set_last_selected_project", R"({"path":"/p"})", true, R"({"path":"/p"})"},
      {"read_file", "[]", false,
       "invalid arguments to read_file: invalid length 0, expected struct Args with 1 element"},
      {"read_doc", R"({"path":"/p"})", true, R"({"path":"/p"})"},
      {"clone_github_repo", R"({"slug":"o/r"})", true, R"({"slug":"o/r"})"},
      {"connect_linear", R"({"key":"lin_k"})", true, R"({"key":"lin_k"})"},
      {"fetch_issue_asset", R"({"url":"https://x"})", true, R"({"url":"https://x"})"},
      {"delete_bot", R"({"id":"b"})", true, R"({"id":"b"})"},
      {"delete_routine", R"({"id":"r"})", true, R"({"id":"r"})"},
      {"delete_draft", R"({"id":"d"})", true, R"({"id":"d"})"},
      {"list_routines", R"({"botId":"b"})", true, R"({"botId":"b"})"},
      {"list_library", R"({"botId":"b"})", true, R"({"botId":"b"})"},
      {"download_transcription_model", R"({"modelId":"m"})", true, R"({"modelId":"m"})"},
      {"delete_transcription_model", R"({"modelId":"m"})", true, R"({"modelId":"m"})"},
      {"cancel_transcription_download", R"({"modelId":"m"})", true, R"({"modelId":"m"})"},

      // Two or more fields: byte order of keys decides the reported error,
      // type errors win over missing fields, and the array form by position.
      {"stop_task", R"({"sessionId":"s"})", false,
       "invalid arguments to stop_task: missing field `taskId`"},
      {"stop_task", R"({"sessionId":1})", false,
       "invalid arguments to stop_task: invalid type: integer `1`, expected a string"},
      {"bot_task_reply", R"({"taskId":"t","sessionId":"s"})", true,
       R"({"sessionId":"s","taskId":"t"})"},
      {"checkout_branch", R"({"cwd":1,"branch":2})", false,
       "invalid arguments to checkout_branch: invalid type: integer `2`, expected a string"},
      {"checkout_branch", R"(["/w","main",true])", true,
       R"({"cwd":"/w","branch":"main","stash":true})"},
      {"set_auto_continue", R"({"sessionId":"s","on":1})", false,
       "invalid arguments to set_auto_continue: invalid type: integer `1`, expected a boolean"},
      {"set_auto_continue", R"({"sessionid":"s","on":true})", false,
       "invalid arguments to set_auto_continue: missing field `sessionId`"},
      {"set_auto_continue", R"(["s",true])", true, R"({"sessionId":"s","on":true})"},
      {"set_auto_continue", R"(["s"])", false,
       "invalid arguments to set_auto_continue: invalid length 1, expected struct Args with 2 "
       "elements"},
      {"set_auto_continue", R"(["s",true,1])", false,
       "invalid arguments to set_auto_continue: invalid length 3, expected fewer elements in "
       "array"},
      {"set_auto_continue", "[]", false,
       "invalid arguments to set_auto_continue: invalid length 0, expected struct Args with 2 "
       "elements"},
      {"set_auto_continue", R"([7,true])", false,
       "invalid arguments to set_auto_continue: invalid type: integer `7`, expected a string"},
      {"share_port", R"({"sessionId":"s","port":65535})", true,
       R"({"sessionId":"s","port":65535})"},
      {"share_port", R"({"sessionId":"s","port":70000})", false,
       "invalid arguments to share_port: invalid value: integer `70000`, expected u16"},
      {"share_port", R"({"sessionId":"s","port":1.5})", false,
       "invalid arguments to share_port: invalid type: floating point `1.5`, expected u16"},
      {"stop_share", R"(["s",-1])", false,
       "invalid arguments to stop_share: invalid value: integer `-1`, expected u16"},
      {"stop_share", R"(["s",8080.0])", false,
       "invalid arguments to stop_share: invalid type: floating point `8080.0`, expected u16"},
      {"auto_merge_card", R"({"sessionId":"s","taskId":"t","number":-3,"url":"u","branch":"b"})",
       false, "invalid arguments to auto_merge_card: invalid value: integer `-3`, expected u64"},
      {"auto_merge_card", R"(["s","t",12,"u","b"])", true,
       R"({"sessionId":"s","taskId":"t","number":12,"url":"u","branch":"b"})"},
      {"set_share_machines", R"({"on":true})", true, R"({"on":true})"},
      {"set_analytics_enabled", R"({"on":"true"})", false,
       R"(invalid arguments to set_analytics_enabled: invalid type: string "true", expected a boolean)"},
      {"list_attachments", R"({"sessionId":"s","before":0,"limit":4294967296})", false,
       "invalid arguments to list_attachments: invalid value: integer `4294967296`, expected u32"},
      {"list_attachments", R"({"sessionId":"s","before":0,"limit":20.0})", false,
       "invalid arguments to list_attachments: invalid type: floating point `20.0`, expected u32"},
      {"list_attachments", R"({"sessionId":"s","before":-1,"limit":2})", false,
       "invalid arguments to list_attachments: invalid value: integer `-1`, expected u64"},
      {"list_attachments", R"({"sessionId":"s","before":18446744073709551615,"limit":5e0})", false,
       "invalid arguments to list_attachments: invalid type: floating point `5.0`, expected u32"},
      {"list_attachments", R"(["s",18446744073709551615,4294967295])", true,
       R"({"sessionId":"s","before":18446744073709551615,"limit":4294967295})"},
      {"search_files", R"({"cwd":"/w","query":"","limit":-1})", false,
       "invalid arguments to search_files: invalid value: integer `-1`, expected usize"},
      {"search_files", R"({"cwd":"/w","query":"","limit":2.5})", false,
       "invalid arguments to search_files: invalid type: floating point `2.5`, expected usize"},
      {"search_files", R"({"cwd":"/w","query":"","limit":10})", true,
       R"({"cwd":"/w","query":"","limit":10})"},
      {"move_project", R"(["/p",-3])", true, R"({"path":"/p","delta":-3})"},
      {"move_project", R"({"path":"/p","delta":"1"})", false,
       R"(invalid arguments to move_project: invalid type: string "1", expected isize)"},
      {"move_project", R"({"path":"/p","delta":9223372036854775808})", false,
       "invalid arguments to move_project: invalid value: integer `9223372036854775808`, expected "
       "isize"},
      {"set_bot_order", R"({"places":{"b":-2,"a":1}})", true, R"({"places":{"a":1,"b":-2}})"},
      {"set_bot_order", R"({"places":{}})", true, R"({"places":{}})"},
      {"set_bot_order", R"({"places":{"a":1.5}})", false,
       "invalid arguments to set_bot_order: invalid type: floating point `1.5`, expected i64"},
      {"set_bot_order", R"({"places":[]})", false,
       "invalid arguments to set_bot_order: invalid type: sequence, expected a map"},
      {"answer_questions", R"({"sessionId":"s","requestId":"r","answers":{"q":"a"}})", true,
       R"({"sessionId":"s","requestId":"r","answers":{"q":"a"}})"},
      {"answer_questions", R"({"sessionId":"s","requestId":"r","answers":{"q":true}})", false,
       "invalid arguments to answer_questions: invalid type: boolean `true`, expected a string"},
      {"answer_questions", R"({"sessionId":"s","requestId":"r","answers":"q"})", false,
       R"(invalid arguments to answer_questions: invalid type: string "q", expected a map)"},
      {"read_attachments", R"({"paths":["a",{}]})", false,
       "invalid arguments to read_attachments: invalid type: map, expected a string"},
      {"read_attachments", R"({"paths":"a\"b\n\t\u0001"})", false,
       R"(invalid arguments to read_attachments: invalid type: string "a\"b\n\t\u{1}", expected a sequence)"},
      {"read_attachments", R"({"paths":[]})", true, R"({"paths":[]})"},
      {"bot_previews", R"({"sessionIds":["a","b"]})", true, R"({"sessionIds":["a","b"]})"},
      {"repo_checkouts", R"({"paths":[],"repos":[]})", true, R"({"paths":[],"repos":[]})"},
      {"repo_checkouts", R"({"paths":[1],"repos":{}})", false,
       "invalid arguments to repo_checkouts: invalid type: integer `1`, expected a string"},
      {"watch_docs", R"(["docs",["a.md"]])", true, R"({"scope":"docs","paths":["a.md"]})"},
      {"watch_docs", R"(["docs"])", false,
       "invalid arguments to watch_docs: invalid length 1, expected struct Args with 2 elements"},
      {"get_session_calls", R"({"sessionId":"s","callIds":["c"]})", true,
       R"({"sessionId":"s","callIds":["c"]})"},
      {"get_session_since", R"({"sessionId":"s","after":[]})", true,
       R"({"sessionId":"s","after":[]})"},
      {"get_session_by_id", R"({"sessionId":"s"})", true,
       R"({"sessionId":"s","turns":null,"lite":null,"bot":null})"},
      {"get_session_by_id", R"(["s",null,null,null])", true,
       R"({"sessionId":"s","turns":null,"lite":null,"bot":null})"},
      {"get_session_by_id", R"(["s"])", false,
       "invalid arguments to get_session_by_id: invalid length 1, expected struct Args with 4 "
       "elements"},
      {"get_session_page", R"({"sessionId":"s","before":3})", false,
       "invalid arguments to get_session_page: missing field `turns`"},
      {"get_session_page", R"({"before":"x","sessionId":5})", false,
       R"(invalid arguments to get_session_page: invalid type: string "x", expected u64)"},
      {"get_session_page", R"({"turns":1})", false,
       "invalid arguments to get_session_page: missing field `sessionId`"},
      {"get_session_page", R"({"sessionId":"s","before":3,"turns":2,"lite":true})", true,
       R"({"sessionId":"s","before":3,"turns":2,"bot":null,"lite":true})"},
      {"list_session_index_items", "", false,
       "invalid arguments to list_session_index_items: missing field `archived`"},
      {"list_session_index_items", R"({"archived":false})", true, R"({"archived":false})"},
      {"list_models", "", true, R"({"harness":null})"},
      {"list_models", R"({"harness":null})", true, R"({"harness":null})"},
      {"list_models", R"({"harness":"claude-code"})", true, R"({"harness":"claude-code"})"},
      {"list_models", R"({"harness":7})", false,
       "invalid arguments to list_models: invalid type: integer `7`, expected a string"},
      {"list_slash_commands", R"({"cwd":"/w","harness":"pi"})", true,
       R"({"cwd":"/w","harness":"pi"})"},
      {"install_agent", R"({"harness":"opencode"})", true, R"({"harness":"opencode"})"},
      {"update_agent", R"({"harness":"grok"})", true, R"({"harness":"grok"})"},
      {"recheck_agent", R"({"harness":"fx"})", true, R"({"harness":"fx"})"},
      {"agent_auth_options", R"({"harness":"codex"})", true,
       R"({"harness":"codex","provider":null})"},
      {"sign_out_agent", R"(["codex","openai"])", true,
       R"({"harness":"codex","provider":"openai"})"},
      {"add_agent_account", R"({"harness":"codex","auth":"key","key":"sk"})", true,
       R"({"harness":"codex","provider":null,"auth":"key","key":"sk"})"},
      {"fork_session", R"({"sessionId":"s","forkId":"f","worktree":false})", true,
       R"({"sessionId":"s","forkId":"f","worktree":false})"},
      {"respond_permission", R"({"sessionId":"s","requestId":"r","optionId":"o"})", true,
       R"({"sessionId":"s","requestId":"r","optionId":"o"})"},
      {"react_to_message", R"({"sessionId":"s","messageId":"m","emoji":"👍"})", true,
       R"({"sessionId":"s","messageId":"m","emoji":"👍"})"},
      {"rename_session", R"({"sessionId":"s","title":"T"})", true,
       R"({"sessionId":"s","title":"T"})"},
      {"mark_session_read", R"({"sessionId":"s","read":true})", true,
       R"({"sessionId":"s","read":true})"},
      {"attach_session", R"({"sessionId":"s","bot":"b"})", true, R"({"sessionId":"s","bot":"b"})"},
      {"release_held_flag", R"({"sessionId":"s","at":"t"})", true, R"({"sessionId":"s","at":"t"})"},
      {"save_secret", R"({"name":"n","value":"v"})", true, R"({"name":"n","value":"v"})"},
      {"set_secret_always", R"({"name":"n","on":false})", true, R"({"name":"n","on":false})"},
      {"answer_secret_request", R"({"sessionId":"s","requestId":"r","keep":true})", true,
       R"({"sessionId":"s","requestId":"r","value":null,"keep":true,"useSaved":null,"always":null,"from":null})"},
      {"secret_deliver", R"({"sessionId":"s","requestId":"r"})", true,
       R"({"sessionId":"s","requestId":"r","value":null})"},
      {"secret_deliver", R"({"sessionId":"s","requestId":"r","value":""})", true,
       R"({"sessionId":"s","requestId":"r","value":""})"},
      {"set_session_flags", R"({"sessionId":"s","pinned":true})", true,
       R"({"sessionId":"s","archived":null,"pinned":true,"hidden":null,"aside":null})"},
      {"hold_session_flags", R"({"machine":"m","sessionId":"s","aside":true})", true,
       R"({"machine":"m","sessionId":"s","aside":true,"pinned":null})"},
      {"hold_session_settle", R"({"machine":"m","sessionId":"s","removeWorktree":false})", true,
       R"({"machine":"m","sessionId":"s","removeWorktree":false})"},
      {"transcribe_upload", R"({"path":"/u.wav"})", true, R"({"path":"/u.wav","via":null})"},
      {"select_transcription_model", "", true, R"({"modelId":null})"},
      {"select_transcription_model", "{}", true, R"({"modelId":null})"},
      {"push_register", R"({"handle":"h","tag":"t"})", true,
       R"({"handle":"h","tag":"t","off":null})"},
      {"fx_subagent_events", R"({"sessionId":"s","agent":"a"})", true,
       R"({"sessionId":"s","agent":"a"})"},
      {"set_project_space", R"({"path":"/p","space":null})", true, R"({"path":"/p","space":null})"},
      {"retag_space", R"({"from":"a"})", true, R"({"from":"a","to":null})"},
      {"list_dir", R"({"cwd":"/w","dir":""})", true, R"({"cwd":"/w","dir":""})"},
      {"changes_since", R"({"cwd":"/w","baseline":"b"})", true,
       R"({"cwd":"/w","baseline":"b","head":null})"},
      {"changes_since", "{}", false, "invalid arguments to changes_since: missing field `cwd`"},
      {"file_change", R"({"cwd":"/w","head":"h","path":"p"})", false,
       "invalid arguments to file_change: missing field `base`"},
      {"file_change", R"({"cwd":"/w","path":1,"base":2,"head":"h"})", false,
       "invalid arguments to file_change: invalid type: integer `2`, expected a string"},
      {"file_change", R"({"cwd":"/w","base":"b","head":"h","path":"p"})", true,
       R"({"cwd":"/w","base":"b","head":"h","path":"p","oldPath":null})"},
      {"log_commits", R"({"cwd":"/w","limit":0,"skip":0})", true,
       R"({"cwd":"/w","limit":0,"skip":0})"},
      {"log_branch_commits", R"({"cwd":"/w","limit":4294967296,"skip":0})", false,
       "invalid arguments to log_branch_commits: invalid value: integer `4294967296`, expected "
       "u32"},
      {"save_doc", R"({"path":"/d","text":"t","expect":""})", true,
       R"({"path":"/d","text":"t","expect":""})"},
      {"save_draft", R"({"draft":null})", true, R"({"draft":null})"},
      {"save_draft", R"({})", false, "invalid arguments to save_draft: missing field `draft`"},
      {"create_draft", R"([{"id":"d1","z":[1],"a":{}}])", true,
       R"({"draft":{"a":{},"id":"d1","z":[1]}})"},
      {"track_feature", R"({"feature":"f","target":"site"})", true,
       R"({"feature":"f","target":"site"})"},
      {"track_feature", R"({"feature":"f","target":"web"})", false,
       "invalid arguments to track_feature: unknown variant `web`, expected `localhost` or `site`"},
      {"track_render_error", R"({"frames":[]})", true, R"({"code":null,"frames":[]})"},
      {"track_sign_in_gate", R"({"step":"shown","reason":{"signed_out":null}})", true,
       R"({"step":"shown","reason":"signed_out"})"},
      {"track_sign_in_gate", R"({"step":"shown","reason":"later"})", false,
       "invalid arguments to track_sign_in_gate: unknown variant `later`, expected one of "
       "`first_launch`, `settings`, `required`, `signed_out`"},

      // Bots and routines.
      {"create_bot", R"({"name":"n"})", true, R"({"name":"n","avatar":null})"},
      {"create_bot", R"({"name":"n","avatar":null})", true, R"({"name":"n","avatar":null})"},
      {"create_bot", R"({"name":"n","avatar":{"shape":"dot","hue":200}})", true,
       R"({"name":"n","avatar":{"shape":"dot","hue":200.0}})"},
      {"create_bot", R"({"name":"n","avatar":["dot",12.5]})", true,
       R"({"name":"n","avatar":{"shape":"dot","hue":12.5}})"},
      {"create_bot", R"({"name":"n","avatar":{"shape":"dot","hue":"red"}})", false,
       R"(invalid arguments to create_bot: invalid type: string "red", expected f64)"},
      {"create_bot", R"({"name":"n","avatar":{"shape":"dot"}})", false,
       "invalid arguments to create_bot: missing field `hue`"},
      {"create_bot", R"({"name":"n","avatar":"dot"})", false,
       R"(invalid arguments to create_bot: invalid type: string "dot", expected struct BotAvatar)"},
      {"edit_bot", R"({"id":"b","name":"n"})", false,
       "invalid arguments to edit_bot: missing field `avatar`"},
      {"edit_bot", R"({"id":"b","name":"n","avatar":null})", false,
       "invalid arguments to edit_bot: invalid type: null, expected struct BotAvatar"},
      {"edit_bot",
       R"({"id":"b","name":"n","avatar":{"shape":"s","hue":1},"permissionMode":"acceptEdits"})",
       true, R"({"id":"b","name":"n","avatar":{"shape":"s","hue":1.0},"permissionMode":"auto"})"},
      {"start_bot",
       R"({"id":"b","harness":"hermes","model":"unknown","permissionMode":"plan","fast":true})",
       true,
       R"({"id":"b","harness":"hermes","model":"","effort":null,"permissionMode":"plan","fast":true})"},
      {"start_bot", R"({"id":"b","harness":"codex","model":"m","fast":true})", false,
       "invalid arguments to start_bot: missing field `permissionMode`"},
      {"start_bot",
       R"({"id":"b","harness":"codex","model":"m","permissionMode":"yolo","fast":true})", false,
       "invalid arguments to start_bot: unknown variant `yolo`, expected one of `plan`, `manual`, "
       "`acceptEdits`, `auto`, `dontAsk`, `bypassPermissions`"},
      {"start_bot", R"({"id":"b","harness":"codex","model":"m","permissionMode":5,"fast":true})",
       false, "invalid arguments to start_bot: invalid type: integer `5`, expected string or map"},
      {"start_bot", R"(["b",1,"m",null,"plan",true])", false,
       "invalid arguments to start_bot: invalid type: integer `1`, expected a string"},
      {"nudge_bot", R"({"sessionId":"s","ready":3})", true,
       R"({"sessionId":"s","problem":null,"ready":3,"judged":null})"},
      {"nudge_bot", R"({"sessionId":"s","ready":4294967295})", true,
       R"({"sessionId":"s","problem":null,"ready":4294967295,"judged":null})"},
      {"nudge_bot", R"({"sessionId":"s","ready":4294967296})", false,
       "invalid arguments to nudge_bot: invalid value: integer `4294967296`, expected u32"},
      {"set_bot_auto_merge", R"({"id":"b","on":true})", true, R"({"id":"b","on":true})"},
      {"bot_learned_diff", R"({"sessionId":"s","commit":"c","path":"p"})", true,
       R"({"sessionId":"s","commit":"c","path":"p"})"},
      {"bot_undo_learned", R"(["s","c","p"])", true,
       R"({"sessionId":"s","commit":"c","path":"p"})"},
      {"bot_answers", R"({"asks":[],"ack":[],"undelivered":[]})", true,
       R"({"asks":[],"ack":[],"undelivered":[]})"},
      {"bot_answers", R"({"asks":[],"ack":[]})", false,
       "invalid arguments to bot_answers: missing field `undelivered`"},
      {"set_routine_paused", R"({"id":"r","paused":true})", true, R"({"id":"r","paused":true})"},
      {"update_routine", R"({"id":"r","name":"n","prompt":"p"})", true,
       R"({"id":"r","name":"n","prompt":"p"})"},
      {"set_library_pinned", R"({"botId":"b","key":"k","pinned":"true"})", false,
       R"(invalid arguments to set_library_pinned: invalid type: string "true", expected a boolean)"},
      {"remove_library_item", R"({"botId":"b","id":"i"})", true, R"({"botId":"b","id":"i"})"},

      // Pull requests and issues.
      {"prs_for_branch", R"({"cwd":"/w","branch":"b"})", true, R"({"cwd":"/w","branch":"b"})"},
      {"pr_marks", R"({"cwd":"/w","listing":false})", true, R"({"cwd":"/w","listing":false})"},
      {"pr_detail", R"({"cwd":"/w","number":12.0})", false,
       "invalid arguments to pr_detail: invalid type: floating point `12.0`, expected u64"},
      {"delete_branch", R"({"cwd":"/w","number":4})", true, R"({"cwd":"/w","number":4})"},
      {"reopen_pr", R"({"cwd":"/w","number":-4})", false,
       "invalid arguments to reopen_pr: invalid value: integer `-4`, expected u64"},
      {"mark_pr_ready", R"(["/w",4])", true, R"({"cwd":"/w","number":4})"},
      {"merge_pr", R"({"cwd":"/w","number":4})", false,
       "invalid arguments to merge_pr: missing field `method`"},
      {"merge_pr", R"({"cwd":"/w","number":4,"method":"fast-forward"})", false,
       "invalid arguments to merge_pr: unknown variant `fast-forward`, expected one of `merge`, "
       "`squash`, `rebase`"},
      {"merge_pr", R"({"cwd":"/w","number":4,"method":{"squash":null}})", true,
       R"({"cwd":"/w","number":4,"method":"squash","settle":null})"},
      {"merge_pr", R"({"cwd":"/w","number":4,"method":{}})", false,
       "invalid arguments to merge_pr: invalid value: map, expected map with a single key"},
      {"merge_pr", R"({"cwd":"/w","number":4,"method":{"squash":1}})", false,
       "invalid arguments to merge_pr: invalid type: integer `1`, expected unit variant"},
      {"pr_search", "{}", true, R"({"owner":null,"org":null,"filter":null})"},
      {"pr_search", R"({"filter":"review_requested"})", true,
       R"({"owner":null,"org":null,"filter":"review_requested"})"},
      {"pr_search", R"({"filter":"REVIEW_REQUESTED"})", false,
       "invalid arguments to pr_search: unknown variant `REVIEW_REQUESTED`, expected one of "
       "`involves`, `author`, `review_requested`"},
      {"get_issue", R"({"identifier":"NOL-1"})", true, R"({"identifier":"NOL-1","id":null})"},
      {"update_issue", R"({"id":"i"})", false,
       "invalid arguments to update_issue: missing field `identifier`"},
      {"update_issue", R"({"identifier":"N","id":"i","priority":"none"})", true,
       R"({"identifier":"N","id":"i","stateId":null,"priority":"none"})"},
      {"update_issue", R"({"identifier":"N","id":"i","priority":null})", true,
       R"({"identifier":"N","id":"i","stateId":null,"priority":null})"},
      {"unlink_issue", R"({"sessionId":"s","key":"k"})", true, R"({"sessionId":"s","key":"k"})"},
      {"list_issue_filters", R"({"tracker":"github"})", true,
       R"({"tracker":"github","repo":null})"},
      {"list_issue_filters", R"({"tracker":"jira"})", false,
       "invalid arguments to list_issue_filters: unknown variant `jira`, expected `linear` or "
       "`github`"},
      {"approve_issue", R"({"sessionId":"s","cardId":"c","number":1})", true,
       R"({"sessionId":"s","cardId":"c","number":1})"},
      {"list_issues", R"({"query":{},"limit":50})", true,
       R"({"query":{"tracker":"linear","text":null,"scope":"assigned","teamId":null,"projectId":null,"label":null,"issueType":null,"settled":false},"limit":50})"},
      {"list_issues", R"({"query":[],"limit":1})", true,
       R"({"query":{"tracker":"linear","text":null,"scope":"assigned","teamId":null,"projectId":null,"label":null,"issueType":null,"settled":false},"limit":1})"},
      {"list_issues", R"({"query":["github"],"limit":1})", true,
       R"({"query":{"tracker":"github","text":null,"scope":"assigned","teamId":null,"projectId":null,"label":null,"issueType":null,"settled":false},"limit":1})"},
      {"list_issues", R"({"query":{"scope":"mine"},"limit":1})", false,
       "invalid arguments to list_issues: unknown variant `mine`, expected one of `assigned`, "
       "`created`, `all`"},
      {"list_issues", R"({"query":{"tracker":"GitHub"},"limit":1})", false,
       "invalid arguments to list_issues: unknown variant `GitHub`, expected `linear` or `github`"},
      {"list_issues", R"({"query":{"tracker":null},"limit":1})", false,
       "invalid arguments to list_issues: invalid type: null, expected string or map"},
      {"list_issues", R"({"query":{"text":null,"settled":true},"limit":1})", true,
       R"({"query":{"tracker":"linear","text":null,"scope":"assigned","teamId":null,"projectId":null,"label":null,"issueType":null,"settled":true},"limit":1})"},
      {"list_issues", R"({"query":"open","limit":1})", false,
       R"(invalid arguments to list_issues: invalid type: string "open", expected struct IssueQuery)"},
      {"list_issues", R"({"query":{},"limit":-1})", false,
       "invalid arguments to list_issues: invalid value: integer `-1`, expected usize"},
      {"send_issue_to_bot",
       R"({"botId":"b","issue":{"tracker":"linear","id":"i","identifier":"N-1","title":"T","url":"u"}})",
       true,
       R"({"botId":"b","issue":{"tracker":"linear","id":"i","identifier":"N-1","title":"T","url":"u"},"note":null})"},
      {"send_issue_to_bot", R"({"botId":"b","issue":5})", false,
       "invalid arguments to send_issue_to_bot: invalid type: integer `5`, expected struct "
       "IssueRef"},
      {"send_issue_to_bot", R"({"botId":"b"})", false,
       "invalid arguments to send_issue_to_bot: missing field `issue`"},
      {"send_issue_to_bot",
       R"({"botId":"b","issue":{"tracker":"linear","id":"i","identifier":"N-1","title":"T"}})",
       false, "invalid arguments to send_issue_to_bot: missing field `url`"},
      {"send_issue_to_bot", R"({"botId":"b","issue":["github","i","N-1","T"]})", false,
       "invalid arguments to send_issue_to_bot: invalid length 4, expected struct IssueRef with 5 "
       "elements"},

      // Sessions, agents and account.
      {"send_msg", kSendMsg, true, kSendMsgEcho},
      {"send_msg", R"({"sessionId":"s","prompt":"p"})", false,
       "invalid arguments to send_msg: missing field `attachmentPaths`"},
      {"switch_agent",
       R"({"sessionId":"s","harness":"codex","model":"m","effort":"xhigh","permissionMode":"dontAsk"})",
       false, "invalid arguments to switch_agent: missing field `fast`"},
      {"switch_agent",
       R"({"sessionId":"s","harness":"codex","model":"m","effort":"huge","permissionMode":"dontAsk","fast":true})",
       false,
       "invalid arguments to switch_agent: unknown variant `huge`, expected one of `low`, "
       "`medium`, "
       "`high`, `xhigh`, `max`, `ultra`"},
      {"switch_agent", R"(["s","codex","m",null,"bypassPermissions",false])", true,
       R"({"sessionId":"s","harness":"codex","model":"m","effort":null,"permissionMode":"bypassPermissions","fast":false})"},
      {"start_pr_session",
       R"({"sessionId":"s","prompt":"p","harness":"codex","model":"m","permissionMode":"plan","fast":false,"cwd":"/w","prNumber":3})",
       false, "invalid arguments to start_pr_session: missing field `prHead`"},
      {"start_pr_session",
       R"({"sessionId":"s","prompt":"p","harness":"codex","model":"m","effort":null,"permissionMode":"plan","fast":false,"cwd":"/w","prHead":{"branch":"fix"},"prNumber":3})",
       false, "invalid arguments to start_pr_session: missing field `repo`"},
      {"start_pr_session",
       R"({"sessionId":"s","prompt":"p","harness":"codex","model":"m","permissionMode":"plan","fast":false,"cwd":"/w","prHead":["fix","github.com/o/r"],"prNumber":3})",
       true,
       R"({"sessionId":"s","prompt":"p","harness":"codex","model":"m","effort":null,"permissionMode":"plan","fast":false,"cwd":"/w","prHead":{"branch":"fix","repo":"github.com/o/r"},"prNumber":3,"bot":null})"},
      {"start_pr_session",
       R"({"sessionId":"s","prompt":"p","harness":"codex","model":"m","permissionMode":"plan","fast":false,"cwd":"/w","prHead":"fix","prNumber":3})",
       false,
       R"(invalid arguments to start_pr_session: invalid type: string "fix", expected struct PrHead)"},
      {"account_sign_in_start", "{}", false,
       "invalid arguments to account_sign_in_start: missing field `method`"},
      {"account_sign_in_start", R"({"method":"google"})", true, R"({"method":"google"})"},
      {"account_sign_in_start", R"({"method":"apple"})", false,
       "invalid arguments to account_sign_in_start: unknown variant `apple`, expected one of "
       "`github`, `google`, `email`"},

      // Another machine's commands.
      {"orchestrate", R"({"line":"{}"})", true,
       R"({"line":"{}","origin":null,"caller":null,"sender":null,"ask":null})"},
      {"orchestrate", R"({"line":"{}","caller":null,"sender":null})", true,
       R"({"line":"{}","origin":null,"caller":null,"sender":null,"ask":null})"},
      {"orchestrate", "{}", false, "invalid arguments to orchestrate: missing field `line`"},
      {"orchestrate", R"({"line":5})", false,
       "invalid arguments to orchestrate: invalid type: integer `5`, expected a string"},
      {"orchestrate", R"({"line":"{}","extra":[1]})", true,
       R"({"line":"{}","origin":null,"caller":null,"sender":null,"ask":null})"},
      {"orchestrate", R"({"line":"{}","ask":"a","ask":"b"})", false,
       "invalid arguments to orchestrate: duplicate field `ask`"},
      {"orchestrate", R"({"line":"{}","sender":["s","t"]})", true,
       R"({"line":"{}","origin":null,"caller":null,"sender":{"sessionId":"s","title":"t","machine":null},"ask":null})"},
      {"orchestrate", R"({"line":"{}","sender":["s"]})", false,
       "invalid arguments to orchestrate: invalid length 1, expected struct MessageSender with 10 "
       "elements"},
      {"orchestrate", R"({"line":"{}","sender":{"title":"t"}})", false,
       "invalid arguments to orchestrate: missing field `sessionId`"},
      {"orchestrate", R"({"line":"{}","caller":{"session":[],"depth":0}})", false,
       "invalid arguments to orchestrate: invalid type: sequence, expected struct "
       "SessionIndexItem"},
      {"orchestrate", R"({"line":"{}","caller":{"depth":0}})", false,
       "invalid arguments to orchestrate: missing field `session`"},
      {"orchestrate", R"({"line":"{}","caller":7})", false,
       "invalid arguments to orchestrate: invalid type: integer `7`, expected struct Caller"},
      {"parent_reports", R"({"children":[],"ack":[],"forget":[]})", true,
       R"({"children":[],"ack":[],"forget":[]})"},
      {"parent_reports", R"({"children":[]})", false,
       "invalid arguments to parent_reports: missing field `ack`"},
      {"parent_reports", R"({"children":[],"ack":[],"forget":null})", true,
       R"({"children":[],"ack":[],"forget":null})"},
      {"list_subagents", R"({"sessionId":"s","also":[],"limit":5})", true,
       R"({"sessionId":"s","also":[],"cursor":null,"limit":5,"live":null})"},
      {"list_subagents", R"({"sessionId":"s","also":[],"limit":5,"cursor":[1,null,[["a","t"]]]})",
       true,
       R"({"sessionId":"s","also":[],"cursor":{"session":1,"before":null,"ends":[["a","t"]]},"limit":5,"live":null})"},
      {"list_subagents", R"({"sessionId":"s","also":[],"limit":5,"cursor":[1,null]})", false,
       "invalid arguments to list_subagents: invalid length 2, expected struct SubagentCursor with "
       "3 "
       "elements"},
      {"list_subagents", R"({"sessionId":"s","also":[],"limit":5,"cursor":{"session":1}})", false,
       "invalid arguments to list_subagents: missing field `ends`"},
      {"list_subagents",
       R"({"sessionId":"s","also":[],"limit":5,"cursor":{"session":1,"ends":[["a"]]}})", false,
       "invalid arguments to list_subagents: invalid length 1, expected a tuple of size 2"},
      {"list_subagents",
       R"({"sessionId":"s","also":[],"limit":5,"cursor":{"session":1,"ends":[["a","b","c"]]}})",
       false,
       "invalid arguments to list_subagents: invalid length 3, expected fewer elements in array"},
      {"list_subagents",
       R"({"sessionId":"s","also":[],"limit":5,"cursor":{"session":1,"ends":["a"]}})", false,
       R"(invalid arguments to list_subagents: invalid type: string "a", expected a tuple of size 2)"},
      {"list_subagents",
       R"({"sessionId":"s","also":[],"limit":5,"cursor":{"session":1,"ends":{}}})", false,
       "invalid arguments to list_subagents: invalid type: map, expected a sequence"},
      {"list_subagents", R"({"sessionId":"s","also":[],"limit":5,"cursor":"c"})", false,
       R"(invalid arguments to list_subagents: invalid type: string "c", expected struct SubagentCursor)"},
  };
}

// Lets the reading of arguments be tried without the work behind a command: delete_session and
// merge_pr answer with the record they read, and the test needs neither a session nor a pull
// request for them. GoogleTest makes a new fixture for each test, so the rows are put in place
// before each one and taken away after it.
class CommandArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts the rows in place; the next call then makes them answer with their records. Names that
    // are answered elsewhere keep their own answers, as the table shows for boat_alerts with its
    // null and for start_transcription with its refusal.
    nolm::testing::install_every_row();
    // The expected text of a success is the arguments written back, so the rows can match only
    // while this is switched on.
    echo_records_for_tests();
  }
  // GoogleTest calls this even when an assertion in the test body failed. What is bound belongs to
  // the process and not to the fixture, so it has to be undone by hand before another test runs;
  // the destructor of BotBodies makes the same call.
  void TearDown() override { unbind_bodies_for_tests(); }
};

// Some calls have several faults, and the table fixes which one is told. Keys that are present
// come first: checkout_branch with cwd 1 and branch 2 reports the 2, because branch sorts before
// cwd. Missing fields follow the order of the record and not of the alphabet: get_session_page
// with turns alone lacks both sessionId and before, and reports sessionId. In an array the
// position decides, so start_bot with 1 as its second element reports that 1.
TEST_F(CommandArgs, EveryNameAnswersAsTheTableSays) {
  // Array arguments are stricter than objects. get_session_by_id takes {"sessionId":"s"} and fills
  // in three nulls, but ["s"] is refused, because all four places have to be given. A nested
  // record can be less strict: an issue query of [] or ["github"] is accepted with defaults for
  // the rest, and a message sender of ["s","t"] is accepted although that record has ten places.
  for (const Case& c : cases()) {
    // The rows keep null and absence apart. An optional field takes both, as avatar does in
    // create_bot, and is echoed as null. The tracker of an issue query may be left out, which
    // gives linear, but null is refused. The draft of save_draft is the reverse: null is a value
    // it accepts, and leaving it out is an error. So a success with one of the two says nothing
    // about the other.
    Answer answer = call(c.command, c.args);
    // Not fatal, so a single run reports all the rows that differ instead of stopping at the
    // first. The message carries the answer itself, which tells a changed wording from a command
    // that is no longer known.
    EXPECT_EQ(answer.ok, c.ok) << c.command << " " << c.args << " -> " << answer.text;
    // Compares byte for byte, so a success also shows what reading did to the input: acceptEdits
    // comes back as auto, {"squash":null} as the plain name, and an unknown key is gone. Keys
    // follow the record, so bot_task_reply given taskId first answers with sessionId first. Free
    // content has no such order and is sorted by key: places {"b":-2,"a":1} comes back with a in
    // front, and so does the draft in create_draft.
    EXPECT_EQ(answer.text, answer_text(c)) << c.command << " " << c.args;
  }
}

// Holds the table and the dispatcher's own list of names together. It checks in one direction
// only, from the names to the rows, because the table also contains names that are meant to be no
// commands, such as mcp_pair and List_bots.
TEST_F(CommandArgs, TheTableCoversEveryCommand) {
  // A set, since many commands have several rows and one is enough here. Only the presence of a
  // row counts: read_file is covered by a single refusal.
  std::set<std::string> covered;
  for (const Case& c : cases()) covered.insert(c.command);
  std::vector<std::string_view> names = command_names();
  // The loop below would also be content with a shorter list, so a command that dropped out of the
  // registry would get past it. The number catches that, and it has to be changed together with
  // the table when a command is added or removed.
  EXPECT_EQ(names.size(), 180u);
  // The view is copied into a string because a plain set of strings cannot be searched with a
  // string_view.
  for (std::string_view name : names) EXPECT_TRUE(covered.count(std::string(name))) << name;
}

// The commands without arguments read them alike: none, {} with any
// members or [] are taken; an array with elements or a value that is no
// record is refused. restart_when_idle reads the same record at the local
// server, which this test does not start.
TEST_F(CommandArgs, TheCommandsWithoutArgumentsReadThemAlike) {
  // Kept by hand: 31 names, those whose record has no fields. Nothing compares this list with the
  // registry, so a new command without arguments has to be added here to be tried with all the
  // shapes; the big table tries each of them with one shape only. list_models and
  // select_transcription_model also accept absent arguments but do not belong here, since each has
  // an optional field and answers with that field as null instead of {}.
  const char* const commands[] = {"live_state",
                                  "bot_stalls",
                                  "list_projects",
                                  "devaze_opened",
                                  "share_machines",
                                  "refresh_models",
                                  "org_link_cancel",
                                  "track_active_day",
                                  "held_session_flags",
                                  "agent_availability",
                                  "reachable_sessions",
                                  "check_agent_updates",
                                  "transcription_status",
                                  "account_sign_in_cancel",
                                  "list_secrets",
                                  "github_repos",
                                  "analytics_identity",
                                  "analytics_setting",
                                  "share_ready",
                                  "list_drafts",
                                  "account_state",
                                  "account_reachable",
                                  "account_sign_out",
                                  "recheck_gh",
                                  "install_gh",
                                  "get_integrations",
                                  "disconnect_linear",
                                  "org_link_start",
                                  "org_link_state",
                                  "org_unlink",
                                  "list_bots"};
  // Each name goes through the seven shapes below, 217 calls in all.
  for (const char* command : commands) {
    // Adds the command to a failure reported in this round, which is why the messages further down
    // print only the arguments.
    SCOPED_TRACE(command);
    // The refusals may differ between commands in the name alone, so the expected texts are built
    // from it. A command that read its arguments in a way of its own would stand out by its
    // wording.
    const std::string prefix = std::string("invalid arguments to ") + command + ": ";
    // Hides the function cases() inside this loop. The three accepted shapes all answer {}, so
    // members of an object are ignored and not echoed, even when they nest. An array is judged by
    // its length: [1,2] is refused for having two elements, and track_active_day gets the same
    // message for [null,null] in the big table. The last three are refused for their type, with
    // the value printed as the reader shows it: backticks around a boolean or an integer, double
    // quotes around a string.
    const Case cases[] = {
        {command, "", true, "{}"},
        {command, "[]", true, "{}"},
        {command, R"({"any":[1,{"x":2}]})", true, "{}"},
        {command, "[1,2]", false, prefix + "invalid length 2, expected fewer elements in array"},
        {command, "true", false, prefix + "invalid type: boolean `true`, expected struct Args"},
        {command, "7", false, prefix + "invalid type: integer `7`, expected struct Args"},
        {command, R"("x")", false, prefix + R"(invalid type: string "x", expected struct Args)"},
    };
    // The rows repeat the command, though it is the same for the whole round, so that they have
    // the form of the big table and answer_text serves both.
    for (const Case& c : cases) {
      Answer answer = call(c.command, c.args);
      // The flag is compared apart from the text, because the text alone cannot tell a refusal
      // from a success whose result happens to be a JSON string.
      EXPECT_EQ(answer.ok, c.ok) << c.args << " -> " << answer.text;
      EXPECT_EQ(answer.text, answer_text(c)) << c.args;
    }
  }
}

// A device name that is not known is taken as other, so a client on a new kind of device can still
// send a message. Other sets of names in the table are closed: the tracker jira and the merge
// method fast-forward are each refused as an "unknown variant".
TEST_F(CommandArgs, AnUnknownDeviceReadsAsOther) {
  // Pairs of JSON text: what is sent and what must be echoed. The ipad pair shows that a known
  // name is kept, so the first pair cannot be met by turning each name into other, and the null
  // pair shows that no device stays no device.
  const std::pair<std::string, std::string> devices[] = {
      {R"("watch")", R"("other")"}, {R"("ipad")", R"("ipad")"}, {"null", "null"}};
  for (const auto& [given, read] : devices) {
    // A new copy for each round. Inserting into the same text again would leave two device keys in
    // one object.
    auto args = kSendMsg;
    // Size minus one is the position of the closing brace, and the insertion goes in front of it:
    // a text ending in "isNewSession":true} then ends in "isNewSession":true,"device":"watch"}.
    // The comma is part of what is inserted, which works because the object already has members.
    args.insert(args.size() - 1, R"(,"device":)" + given);
    Answer answer = call("send_msg", args);
    // Fatal, since a refused call has a message and no record to search.
    ASSERT_TRUE(answer.ok) << answer.text;
    // Looks for the one key and leaves the other sixteen to the send_msg row of the table. For
    // null the result is the same as for a device that was never given, as kSendMsgEcho shows.
    EXPECT_NE(answer.text.find(R"("device":)" + read), std::string::npos) << answer.text;
  }
}

// The caller of orchestrate holds a whole session entry, and the table tries a caller with content
// only in calls that are refused. Here an accepted one is made from a real entry, so its fields
// need not be spelled out by hand, and the same entry then serves the calls that differ from it in
// one respect each.
TEST_F(CommandArgs, ACallerCarriesTheSessionEntryAsAnObject) {
  records::SessionIndexItem item;
  // Only the id is set and the rest keeps its defaults. That is enough to recognise the entry when
  // it comes back.
  item.session_id = "parent";
  // Pasted into the requests below as it is, without quotes around it, because the session has to
  // arrive as an object. With quotes it would be one long string and of the wrong type.
  std::string session = json::to_string(item);
  Answer answer =
      call("orchestrate", R"({"line":"{}","caller":{"session":)" + session + R"(,"depth":0}})");
  ASSERT_TRUE(answer.ok) << answer.text;
  // The echo is read back into a record, so the checks below are about single fields and not about
  // a long text of defaults. By now the entry has been written and read twice, once on the way in
  // and once on the way out, and what was set or sent has to survive both.
  auto read = json::from_str<orchestration::OrchestrateArgs>(answer.text);
  // Prints the reader's own error, which would name the field that the echo and the record
  // disagree on.
  ASSERT_TRUE(read) << read.error().to_string();
  // caller is optional, so it has to be known to hold something before the lines below reach
  // through it.
  ASSERT_TRUE(read->caller);
  EXPECT_EQ(read->caller->session.session_id, "parent");
  EXPECT_EQ(read->caller->depth, 0u);
  // bot_tree was not sent and reads as false. On the wire the key has an underscore, unlike
  // sessionId in the message sender.
  EXPECT_FALSE(read->caller->bot_tree);

  // The same record as an array: the session first, then a depth of 2. Two elements are enough, so
  // bot_tree may be missing from the array form too, which differs from get_session_by_id, where
  // each place has to be given.
  Answer by_position = call("orchestrate", R"({"line":"{}","caller":[)" + session + "," + "2]}");
  ASSERT_TRUE(by_position.ok) << by_position.text;
  // Only the -1 sets this apart from the accepted call before it, so the refusal can be about
  // nothing but the depth. The message names the number and the type it should have had, and not
  // the caller or the depth field: an error inside a nested record is told without a path to it.
  Answer negative = call("orchestrate", R"({"line":"{}","caller":[)" + session + ",-1]}");
  // Quoted through dump as in answer_text, since this message is compared without a Case around
  // it.
  EXPECT_EQ(negative.text,
            nlohmann::json("invalid arguments to orchestrate: invalid value: integer `-1`, "
                           "expected usize")
                .dump());
  // A field that may be absent need not accept null. Left out, bot_tree is false, as the first
  // call showed; given as null, it is refused as the wrong type for a boolean. A client that
  // writes its unset fields as null has to leave this one out.
  Answer null_tree = call("orchestrate", R"({"line":"{}","caller":{"session":)" + session +
                                             R"(,"depth":1,"bot_tree":null}})");
  EXPECT_EQ(null_tree.text,
            nlohmann::json("invalid arguments to orchestrate: invalid type: null, expected "
                           "a boolean")
                .dump());
}

}  // namespace
}  // namespace nolm::dispatch
