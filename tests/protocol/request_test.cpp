// The request union and its envelope: where "v" and "cmd" may stand, tags
// by word and by position, the failure texts with their positions on a
// request line, commands without payload, and nested requests.

#include <gtest/gtest.h>

#include "outcome.h"

namespace nolm::protocol {
namespace {

using testing::Case;
using testing::line_outcome;
using testing::nested_outcome;
using testing::run;

// The end of the unknown-variant text, with the 60 commands in declared order. The same order
// fixes the number a command may be named by, counted from 0: stop_session is 17, on_machine 22,
// list_bots 31 and remove_library_item 59. A command put in between moves the later ones up by
// one, so this list and the cases that use positions have to change with it.
const std::string kAllTags =
    "one of `create_session`, `list_sessions`, `send_message`, `link_issues`, `browser`, "
    "`add_video`, `create_draft`, `list_drafts`, `remove_draft`, `start_draft`, `share`, "
    "`add_server`, `list_servers`, `remove_server`, `rename_server`, `set_server_on`, "
    "`rename_session`, `stop_session`, `settle_session`, `set_aside`, `list_shares`, "
    "`set_remote_access`, `on_machine`, `share_machines`, `pair_assistant`, `list_assistants`, "
    "`revoke_assistant`, `login`, `link_status`, `logout`, `create_bot`, `list_bots`, "
    "`rename_bot`, `remove_bot`, `send_to_bot`, `merge_card`, `set_need`, `react`, `add_image`, "
    "`set_model`, `add_routine`, `list_routines`, `set_routine_paused`, `remove_routine`, "
    "`run_routine`, `detach_session`, `attach_session`, `issue_card`, `request_secret`, "
    "`secret_path`, `list_secrets`, `cancel_secret`, `list_transcription`, "
    "`download_transcription`, `cancel_transcription_download`, `delete_transcription`, "
    "`select_transcription`, `add_library_item`, `list_library`, `remove_library_item`";

// A row holds a name, the line to read and the expected outcome. When the line reads well the
// outcome is the request written back, so the last text shows the fixed order v, cmd, payload
// whatever order the keys came in.
TEST(RequestLine, WhereVAndCmdStand) {
  // Keys the command doesn't know are dropped, as bot and n are for list_bots, while optional
  // payload members that didn't come are written as null: list_drafts with only all gets
  // projectPath and parentSessionId that way. The reader takes v as it stands, so 99 is kept and
  // not refused.
  run(
      {
          {"v and cmd first", R"({"v":10,"cmd":"stop_session","sessionId":"s"})",
           R"({"v":10,"cmd":"stop_session","sessionId":"s"})"},
          {"cmd anywhere", R"({"sessionId":"s","v":10,"cmd":"stop_session"})",
           R"({"v":10,"cmd":"stop_session","sessionId":"s"})"},
          {"v last", R"({"cmd":"stop_session","sessionId":"s","v":10})",
           R"({"v":10,"cmd":"stop_session","sessionId":"s"})"},
          {"white space around", " {\"v\" : 16 , \"cmd\" : \"login\" } \t",
           R"({"v":16,"cmd":"login"})"},
          {"no payload ignores other keys", R"({"v":17,"cmd":"list_bots","bot":"x","n":[1]})",
           R"({"v":17,"cmd":"list_bots"})"},
          {"shared payload, command kept", R"({"v":7,"cmd":"list_drafts","all":true})",
           R"({"v":7,"cmd":"list_drafts","all":true,"projectPath":null,"parentSessionId":null})"},
          {"v outside the known range still reads", R"({"v":99,"cmd":"login"})",
           R"({"v":99,"cmd":"login"})"},
      },
      &line_outcome);
}

// A tag given as a number picks the command by position and is written back as the word: 31 comes
// out as list_bots. Position 0 without a prompt fails on the payload, which shows that the tag
// itself was found.
TEST(RequestLine, TagsByWordAndByPosition) {
  // Positions run from 0 to 59, so 59 is the last that reads and 60 the first refused. A number
  // below zero is told as a wrong type, not as out of range, and so is 3.0, though its value is
  // whole. Words must match letter for letter, so List_Bots is unknown.
  run(
      {
          {"position of list_bots", R"({"v":17,"cmd":31})", R"({"v":17,"cmd":"list_bots"})"},
          {"position 0 wants a prompt", R"({"v":6,"cmd":0})", "error: missing field `prompt`{end}"},
          {"position 0 with a prompt", R"({"v":6,"cmd":0,"prompt":"p"})",
           R"({"v":6,"cmd":"create_session","prompt":"p","projectPath":null,"model":null,"effort":null,"harness":null,"parentSessionId":null,"base":null,"title":null,"issues":[],"fast":null,"hidden":false,"noWorktree":false,"permissionMode":null})"},
          {"last position", R"({"v":32,"cmd":59,"item":"i"})",
           R"({"v":32,"cmd":"remove_library_item","item":"i","bot":null,"fromSessionId":null})"},
          {"position 60", R"({"v":6,"cmd":60})",
           "error: invalid value: integer `60`, expected variant index 0 <= i < 60{end}"},
          {"large position", R"({"v":6,"cmd":18446744073709551615})",
           "error: invalid value: integer `18446744073709551615`, expected variant index 0 <= i "
           "< 60{end}"},
          {"negative", R"({"v":6,"cmd":-1})",
           "error: invalid type: integer `-1`, expected variant identifier{end}"},
          {"fraction", R"({"v":6,"cmd":3.0})",
           "error: invalid type: floating point `3.0`, expected variant identifier{end}"},
          {"null", R"({"v":6,"cmd":null})",
           "error: invalid type: unit value, expected variant identifier{end}"},
          {"boolean", R"({"v":6,"cmd":true})",
           "error: invalid type: boolean `true`, expected variant identifier{end}"},
          {"object", R"({"v":6,"cmd":{}})",
           "error: invalid type: map, expected variant identifier{end}"},
          {"array", R"({"v":6,"cmd":["login"]})",
           "error: invalid type: sequence, expected variant identifier{end}"},
          {"unknown word", R"({"v":6,"cmd":"reboot"})",
           "error: unknown variant `reboot`, expected " + kAllTags + "{end}"},
          {"other letter case", R"({"v":6,"cmd":"List_Bots"})",
           "error: unknown variant `List_Bots`, expected " + kAllTags + "{end}"},
      },
      &line_outcome);
}

// Two kinds of position appear. A bad or repeated v and broken JSON are told with the column where
// reading stopped. A fault in the command or its payload ends in {end} instead, since the request
// is judged only after the whole object has been taken in. That is why a second cmd is reported
// ahead of the wrong sessionId that stands before it.
TEST(RequestLine, FailuresAndTheirPositions) {
  // With several faults on a line the order of the checks decides which is told: a repeated cmd
  // before its unreadable values, a missing v before an unknown command, and missing payload
  // members in declared order, so send_message alone names sessionId and not prompt. The column is
  // that of the last character read: with v twice, the second key closes at column 24. For v the
  // limit is u32, whose highest value is 4294967295, so 4294967296 is one too many.
  run(
      {
          {"v alone", R"({"v":6})", "error: missing field `cmd`{end}"},
          {"cmd twice", R"({"v":6,"cmd":"login","cmd":"logout"})",
           "error: duplicate field `cmd`{end}"},
          {"cmd twice, both unreadable", R"({"v":6,"cmd":null,"cmd":1.5})",
           "error: duplicate field `cmd`{end}"},
          {"cmd twice before a bad payload value",
           R"({"v":10,"cmd":"stop_session","sessionId":7,"cmd":"stop_session"})",
           "error: duplicate field `cmd`{end}"},
          {"no v", R"({"cmd":"login"})", "error: missing field `v`{end}"},
          {"no v is told before a bad request", R"({"cmd":"nope"})",
           "error: missing field `v`{end}"},
          {"empty object", "{}", "error: missing field `v`{end}"},
          {"v twice, at the second", R"({"v":6,"cmd":"login","v":7})",
           "error: duplicate field `v` at line 1 column 24"},
          {"v as a string", R"({"v":"6","cmd":"login"})",
           "error: invalid type: string \"6\", expected u32 at line 1 column 8"},
          {"v negative", R"({"v":-6,"cmd":"login"})",
           "error: invalid value: integer `-6`, expected u32 at line 1 column 7"},
          {"v above u32", R"({"v":4294967296,"cmd":"login"})",
           "error: invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
          {"not an object", R"(["login"])",
           "error: invalid type: sequence, expected struct Envelope at line 1 column 0"},
          {"a string", R"("login")",
           "error: invalid type: string \"login\", expected struct Envelope at line 1 column 7"},
          {"trailing characters", R"({"v":16,"cmd":"login"} x)",
           "error: trailing characters at line 1 column 24"},
          {"a second object", R"({"v":16,"cmd":"login"}{})",
           "error: trailing characters at line 1 column 23"},
          {"broken JSON", R"({"v":16,"cmd":"login",})",
           "error: trailing comma at line 1 column 23"},
          {"missing payload field", R"({"v":6,"cmd":"send_message","sessionId":"s"})",
           "error: missing field `prompt`{end}"},
          {"first missing in order", R"({"v":6,"cmd":"send_message"})",
           "error: missing field `sessionId`{end}"},
          {"duplicate payload field",
           R"({"v":10,"cmd":"stop_session","sessionId":"a","sessionId":"b"})",
           "error: duplicate field `sessionId`{end}"},
          {"wrong type in the payload", R"({"v":10,"cmd":"stop_session","sessionId":7})",
           "error: invalid type: integer `7`, expected a string{end}"},
          {"keys in other case are unknown",
           R"({"v":10,"cmd":"stop_session","SessionId":"s","session_id":"s"})",
           "error: missing field `sessionId`{end}"},
          {"nested failure",
           R"({"v":6,"cmd":"browser","sessionId":"s","action":{"action":"click"}})",
           "error: missing field `at`{end}"},
      },
      &line_outcome);
}

TEST(RequestLine, WritesVFirstThenCmdThenThePayload) {
  // The comparison is byte for byte: no spaces between the parts, and one newline that ends the
  // line.
  EXPECT_EQ(write_request(Envelope{16, Login{}}), "{\"v\":16,\"cmd\":\"login\"}\n");
  Envelope stop{10, StopSession{{"s-1"}}};
  EXPECT_EQ(write_request(stop), "{\"v\":10,\"cmd\":\"stop_session\",\"sessionId\":\"s-1\"}\n");
  // The command, not the payload, decides the tag.
  Envelope detach{25, DetachSession{{"s-1"}}};
  // Detach and stop carry the same single sessionId, so cmd and v are all that tell the two lines
  // apart.
  EXPECT_EQ(write_request(detach), "{\"v\":25,\"cmd\":\"detach_session\",\"sessionId\":\"s-1\"}\n");
  EXPECT_EQ(request_tag(detach.request), "detach_session");
  // Both hold the session id s-1 and still differ, because equality looks at more than the
  // payload.
  EXPECT_FALSE(detach == stop);
}

// A nested request needs no number of its own, and one that is given is dropped on writing. The
// tag rules hold inside as well, so 17 is stop_session there too, and on_machine may hold another
// on_machine. A failure inside fails the whole, and these texts carry no position.
TEST(NestedRequest, OnMachineAndTheNestedForms) {
  // The array form puts the tag first and then the payload members in order, so [17,"s-1"] is
  // stop_session with that session id. Length errors don't count the tag: rename_session with one
  // text has length 1 of 2, and list_bots with one has 1 where 0 are expected. Commands that share
  // a payload record are told by the record's name, which is why detach_session yields SessionRef.
  run(
      {
          {"v inside is skipped and not written back",
           R"({"cmd":"on_machine","machine":"m","request":{"v":10,"cmd":"stop_session","sessionId":"s"}})",
           R"({"cmd":"on_machine","machine":"m","request":{"cmd":"stop_session","sessionId":"s"}})"},
          {"cmd after the payload",
           R"({"machine":"m","request":{"sessionId":"s","cmd":17},"cmd":22})",
           R"({"cmd":"on_machine","machine":"m","request":{"cmd":"stop_session","sessionId":"s"}})"},
          {"on_machine inside on_machine",
           R"({"cmd":"on_machine","machine":"a","request":{"cmd":"on_machine","machine":"b","request":{"cmd":"list_bots"}}})",
           R"({"cmd":"on_machine","machine":"a","request":{"cmd":"on_machine","machine":"b","request":{"cmd":"list_bots"}}})"},
          {"nested unknown command fails the whole",
           R"({"cmd":"on_machine","machine":"m","request":{"cmd":"reboot"}})",
           "error: unknown variant `reboot`, expected " + kAllTags},
          {"nested missing field",
           R"({"cmd":"on_machine","machine":"m","request":{"cmd":"rename_bot","bot":"b"}})",
           "error: missing field `name`"},
          {"nested cmd twice, whatever the values",
           R"({"cmd":"on_machine","machine":"m","request":{"cmd":null,"cmd":"login"}})",
           "error: duplicate field `cmd`"},
          {"neither key", R"({"cmd":"on_machine"})", "error: missing field `machine`"},
          {"request missing", R"({"cmd":"on_machine","machine":"m"})",
           "error: missing field `request`"},
          {"nested request as an array",
           R"({"cmd":"on_machine","machine":"m","request":["stop_session","s"]})",
           R"({"cmd":"on_machine","machine":"m","request":{"cmd":"stop_session","sessionId":"s"}})"},
          {"array form", R"(["stop_session","s-1"])",
           R"({"cmd":"stop_session","sessionId":"s-1"})"},
          {"array form by position", R"([17,"s-1"])",
           R"({"cmd":"stop_session","sessionId":"s-1"})"},
          {"no payload alone", R"(["list_bots"])", R"({"cmd":"list_bots"})"},
          {"no payload with more", R"(["list_bots","x"])",
           "error: invalid length 1, expected 0 elements in sequence"},
          {"empty array", "[]", "error: missing field `cmd`"},
          {"a string", R"("list_bots")",
           "error: invalid type: string \"list_bots\", expected internally tagged enum Request"},
          {"null", "null",
           "error: invalid type: unit value, expected internally tagged enum Request"},
          {"payload array one short", R"(["rename_session","s"])",
           "error: invalid length 1, expected struct RenameSession with 2 elements"},
          {"shared record named in the text", R"(["detach_session"])",
           "error: invalid length 0, expected struct SessionRef with 1 element"},
      },
      &nested_outcome);
}

}  // namespace
}  // namespace nolm::protocol
