// Reading the app's answer line: both forms, where the tag may stand, and
// every failure text with or without its position.

#include <gtest/gtest.h>

#include "cli/answer.h"
#include "json/codec.h"

namespace nolm::cli {
namespace {

struct Case {
  const char* name;
  std::string line;
  std::string expected;  // the answer written back, or "error: " and the text
};

// A successful read is judged by writing the answer back, which brings it to one form: `status`
// first, absent optional keys as null, unknown keys dropped. The last character removed is the
// line end that `write_response` adds, since the expected texts have none.
std::string outcome(std::string_view line) {
  auto answer = read_answer(line);
  if (!answer) return "error: " + answer.error();
  std::string text = protocol::write_response(*answer);
  text.pop_back();
  return text;
}

// A mismatch does not stop the loop, so one run shows every failing case by name.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.line), c.expected) << "line: " << c.line;
  }
}

// The error text lists the tags in this exact order, so a tag added to the protocol or moved
// within it must be changed here as well.
const std::string kAllStatus =
    "`created`, `listed`, `draft`, `drafts`, `linked`, `sent`, `browser`, `video`, "
    "`merge_card`, `reacted`, `issue_card`, `secret_requested`, `secret_cancelled`, "
    "`secret_path`, `secrets`, `model`, `shared`, `session`, `server`, `servers`, "
    "`remote_access`, `machines_shared`, `assistant_pairing`, `assistants`, `link_pending`, "
    "`link_status`, `unlinked`, `bot`, `bots`, `bot_sent`, `routine`, `routines`, "
    "`library_item`, `library_items`, `transcription`, `error`";

// This text is used both as input and as expected output, so its keys stand in the order in which
// they are written back, nulls included.
const std::string S =
    R"({"sessionId":"s","title":"t","cwd":"/c","projectPath":"/p","branch":null,"worktreeName":null,"status":"idle","modified":"m","parentSessionId":null,"hidden":false})";

// In the array form the tag comes first and the fields follow by position. The "created" array
// stops after the session, and its missing last field comes back as `"base_ref":null`.
TEST(AnswerLine, ObjectAndArrayForms) {
  const std::string sent_true = R"({"status":"sent","queued":true})";
  run({
      {"status first", sent_true, sent_true},
      {"status last", R"({"queued":true,"status":"sent"})", sent_true},
      {"other keys skipped however deep",
       R"({"status":"sent","x":[[{"a":[1,{"b":null}]}]],"queued":true,"y":"z"})", sent_true},
      {"a line end after it", sent_true + "\n", sent_true},
      {"blanks and tabs after it", sent_true + " \t \r\n", sent_true},
      {"array form", R"(["sent",true])", sent_true},
      {"array of created and a session", R"(["created",)" + S + "]",
       R"({"status":"created","session":)" + S + R"(,"base_ref":null})"},
      {"link_status in the object form without its optional keys",
       R"({"status":"link_status","pending":false})",
       R"({"status":"link_status","linked":null,"pending":false,"error":null})"},
      {"an error answer is an answer", R"({"status":"error","message":"no such session"})",
       R"({"status":"error","message":"no such session"})"},
  });
}

// Columns count from 1 and tell how far reading had come. `{"queued":true}` is 15 characters long,
// and only at its closing brace is it certain that no `status` follows, hence column 15.
TEST(AnswerLine, TagFailures) {
  run({
      {"no status", R"({"queued":true})", "error: missing field `status` at line 1 column 15"},
      {"empty array", "[]", "error: missing field `status` at line 1 column 2"},
      {"status twice, same tag", R"({"status":"sent","status":"sent","queued":true})",
       "error: duplicate field `status` at line 1 column 26"},
      {"status of the wrong case", R"({"status":"Sent","queued":true})",
       "error: unknown variant `Sent`, expected one of " + kAllStatus + " at line 1 column 16"},
      {"status as a number", R"({"status":3})",
       "error: invalid type: integer `3`, expected variant identifier at line 1 column 11"},
      {"status null", R"({"status":null})",
       "error: invalid type: null, expected variant identifier at line 1 column 14"},
      {"bare null", "null",
       "error: invalid type: null, expected internally tagged enum Response at line 1 column 4"},
      {"bare string", R"("sent")",
       "error: invalid type: string \"sent\", expected internally tagged enum Response at line 1 "
       "column 6"},
      {"no value", "x", "error: expected value at line 1 column 1"},
  });
}

// Failures of a field, unlike those of the tag, are told without a line and column. The lengths
// leave out the tag: `["sent",true,true]` counts as 2 where 1 is expected.
TEST(AnswerLine, FieldFailuresCarryNoPosition) {
  run({
      {"missing queued", R"({"status":"sent"})", "error: missing field `queued`"},
      {"queued twice", R"({"status":"sent","queued":true,"queued":false})",
       "error: duplicate field `queued`"},
      {"queued as a string", R"({"status":"sent","queued":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean"},
      {"queued null", R"({"status":"sent","queued":null})",
       "error: invalid type: null, expected a boolean"},
      {"number -1", R"({"status":"merge_card","number":-1,"url":"u","title":"t"})",
       "error: invalid value: integer `-1`, expected u64"},
      {"number 1.0", R"({"status":"merge_card","number":1.0,"url":"u","title":"t"})",
       "error: invalid type: floating point `1.0`, expected u64"},
      {"array too short", R"(["link_status",null,false])",
       "error: invalid length 2, expected struct variant Response::LinkStatus with 3 elements"},
      {"array too long", R"(["sent",true,true])",
       "error: invalid length 2, expected 1 element in sequence"},
  });
}

// `depth` containers open at once, the answer's own object included.
std::string nested(int depth) {
  // The object is the first level, so `depth` - 1 brackets follow: `nested(3)` ends in
  // `"deep":[[]]}`. Use a depth of at least 2, since 1 would leave "deep" without a value.
  std::string line = R"({"status":"sent","queued":true,"deep":)";
  for (int i = 1; i < depth; ++i) line += '[';
  for (int i = 1; i < depth; ++i) line += ']';
  return line + "}";
}

TEST(AnswerLine, SyntaxFailures) {
  // The text before the brackets is 38 characters long, so the 127th bracket, which opens level
  // 128, stands at column 38 + 127 = 165. Cutting that line to 200 characters keeps all its
  // opening brackets, so the depth is reported before the cut is reached.
  run({
      {"127 levels read", nested(127), R"({"status":"sent","queued":true})"},
      {"one level more", nested(128).substr(0, 200),
       "error: recursion limit exceeded at line 1 column 165"},
      {"trailing characters", R"({"status":"sent","queued":true} x)",
       "error: trailing characters at line 1 column 33"},
      {"two values on the line",
       R"({"status":"sent","queued":true}{"status":"sent","queued":true})",
       "error: trailing characters at line 1 column 32"},
      {"cut short", R"({"status":"sent","queued":tr)",
       "error: EOF while parsing a value at line 1 column 28"},
  });
}

}  // namespace
}  // namespace nolm::cli
