// How body results become answer texts, and how request frames are read.

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bots/bot_list.h"
#include "dispatch/call.h"
#include "dispatch/encode_answer.h"
#include "issues/unavailable.h"

namespace nolm::dispatch {

// A result whose writer fails, as a writer that runs out of memory would.
struct Unwritable {};

}  // namespace nolm::dispatch

// The specialization stands between the two namespace blocks because nolm::json::Codec cannot be
// specialized from inside nolm::dispatch. It must also come before the first encode_answer call on
// an Unwritable, so that the call picks up this codec.
template <>
struct nolm::json::Codec<nolm::dispatch::Unwritable> {
  template <class W>
  static void write(W& w, const nolm::dispatch::Unwritable&) {
    // Opening the array first means the writer already holds partial output when the exception
    // leaves. The tests below expect an answer with the message alone, so that unfinished text
    // must be dropped.
    w.begin_array();
    throw std::runtime_error("the value cannot be written");
  }
};

namespace nolm::dispatch {
namespace {

using Fails = std::expected<void, std::string>;

// Each case compares a whole Answer, so both the success flag and the exact JSON text are pinned,
// including spacing and key order.
TEST(EncodeAnswer, ValuesAndNothing) {
  // A default-constructed Fails holds success with no value, and having nothing to write gives
  // null.
  EXPECT_EQ(encode_answer(Fails{}), Answer::success("null"));
  EXPECT_EQ(encode_answer(std::monostate{}), Answer::success("null"));
  EXPECT_EQ(encode_answer(std::optional<std::string>{}), Answer::success("null"));
  EXPECT_EQ(encode_answer(std::optional<std::string>{"x"}), Answer::success(R"("x")"));
  // Two layers are unwrapped here: the expected holds a value, so the answer is a success, and the
  // empty optional inside it gives the text null.
  EXPECT_EQ(encode_answer(std::expected<std::optional<bool>, std::string>{std::nullopt}),
            Answer::success("null"));
  EXPECT_EQ(encode_answer(true), Answer::success("true"));
  EXPECT_EQ(encode_answer(std::expected<bool, std::string>{false}), Answer::success("false"));
  EXPECT_EQ(encode_answer(uint64_t{42}), Answer::success("42"));
  // The input holds a real tab and real quotes, which come out as backslash escapes, while é
  // passes through unescaped. The expected text is a raw string, so its backslashes are literal
  // characters.
  EXPECT_EQ(encode_answer(std::string("tab\there \"é\"")), Answer::success(R"("tab\there \"é\"")"));
  EXPECT_EQ(encode_answer(std::vector<std::string>{}), Answer::success("[]"));
  EXPECT_EQ(encode_answer(std::vector<int64_t>{3, -1}), Answer::success("[3,-1]"));
  // std::map iterates in key order, so a is written before b although b was inserted first.
  EXPECT_EQ(encode_answer(std::map<std::string, bool>{{"b", true}, {"a", false}}),
            Answer::success(R"({"a":false,"b":true})"));
  // The hue is given as 200 and written as 200.0: a whole number in this field keeps its decimal
  // part.
  EXPECT_EQ(encode_answer(bots::BotAvatar{"dot", 200}),
            Answer::success(R"({"shape":"dot","hue":200.0})"));
  // nlohmann::json keeps object keys sorted, so z, parsed first, is written last.
  EXPECT_EQ(encode_answer(nlohmann::json::parse(R"({"z":1,"a":[null]})")),
            Answer::success(R"({"a":[null],"z":1})"));
}

TEST(EncodeAnswer, AHashMapIsAnObjectInAnyOrder) {
  std::unordered_map<std::string, std::vector<std::string>> checkouts{
      {"github.com/o/a", {"/x"}}, {"github.com/o/b", {}}, {"github.com/o/c", {"/y", "/z"}}};
  Answer answer = encode_answer(checkouts);
  // Only the parsed text is compared below, so the success flag needs its own check here.
  ASSERT_TRUE(answer.ok);
  // Hash map iteration order is unspecified, so comparing raw text could break between libraries.
  // Parsed objects compare by key and value, whatever order the keys were written in.
  EXPECT_EQ(nlohmann::json::parse(answer.text),
            nlohmann::json::parse(
                R"({"github.com/o/a":["/x"],"github.com/o/b":[],"github.com/o/c":["/y","/z"]})"));
}

TEST(EncodeAnswer, Failures) {
  // A message with quotes, a control character and non-ASCII text.
  EXPECT_EQ(encode_answer(Fails{std::unexpected("no \"main\"\n in é")}),
            Answer::failure(R"("no \"main\"\n in é")"));
  // The text is the same null that an empty success gives, so only the Answer's success flag tells
  // the two apart.
  EXPECT_EQ(encode_answer(std::expected<bool, NoMessage>{std::unexpected(NoMessage{})}),
            Answer::failure("null"));
  using Prs = std::expected<std::vector<std::string>, issues::PrUnavailable>;
  // A classified failure becomes an object tagged by kind. Alternatives that carry a text, such as
  // Other, add it as detail after the kind.
  EXPECT_EQ(encode_answer(Prs{std::unexpected(issues::unavailable::NoCli{})}),
            Answer::failure(R"({"kind":"no_cli"})"));
  EXPECT_EQ(encode_answer(Prs{std::unexpected(issues::unavailable::NotAuthenticated{})}),
            Answer::failure(R"({"kind":"not_authenticated"})"));
  EXPECT_EQ(encode_answer(Prs{std::unexpected(issues::unavailable::NoRemote{})}),
            Answer::failure(R"({"kind":"no_remote"})"));
  EXPECT_EQ(encode_answer(Prs{std::unexpected(issues::unavailable::Other{"gh: boom"})}),
            Answer::failure(R"({"kind":"other","detail":"gh: boom"})"));
  // The same result type holding a value is written as the bare list, with no wrapper around it.
  EXPECT_EQ(encode_answer(Prs{std::vector<std::string>{"#1"}}), Answer::success(R"(["#1"])"));
  using Issues = std::expected<std::vector<std::string>, issues::IssueUnavailable>;
  EXPECT_EQ(encode_answer(Issues{std::unexpected(issues::unavailable::NotConnected{})}),
            Answer::failure(R"({"kind":"not_connected"})"));
  EXPECT_EQ(encode_answer(Issues{std::unexpected(issues::unavailable::Unauthorized{})}),
            Answer::failure(R"({"kind":"unauthorized"})"));
  EXPECT_EQ(encode_answer(Issues{std::unexpected(issues::unavailable::Offline{"no route"})}),
            Answer::failure(R"({"kind":"offline","detail":"no route"})"));
  EXPECT_EQ(encode_answer(Issues{std::unexpected(issues::unavailable::Other{"500"})}),
            Answer::failure(R"({"kind":"other","detail":"500"})"));
}

TEST(EncodeAnswer, AResultThatCannotBeWrittenAnswersTheWritersMessage) {
  // The exception must not escape encode_answer: its what() text is written as a JSON string and
  // becomes the failure.
  EXPECT_EQ(encode_answer(Unwritable{}), Answer::failure(R"("the value cannot be written")"));
  // The expected holds a value, yet the answer is a failure, because success is settled only once
  // the value has been written.
  EXPECT_EQ(encode_answer(std::expected<Unwritable, std::string>{Unwritable{}}),
            Answer::failure(R"("the value cannot be written")"));
}

TEST(ClassifiedFailures, ReadBackFromTheirObjects) {
  // The detail comes before the kind here, so the reader cannot rely on meeting the tag first.
  auto pr = json::from_str<issues::PrUnavailable>(R"({"detail":"x","kind":"other"})");
  ASSERT_TRUE(pr) << pr.error().to_string();
  EXPECT_EQ(*pr, issues::PrUnavailable{issues::unavailable::Other{"x"}});
  auto issue = json::from_str<issues::IssueUnavailable>(R"({"kind":"gone"})");
  ASSERT_FALSE(issue);
  // The message lists the accepted kinds in a fixed order, so adding or reordering alternatives
  // changes this text.
  EXPECT_EQ(issue.error().message,
            "unknown variant `gone`, expected one of `not_connected`, `unauthorized`, `offline`, "
            "`other`");
}

// The id and args hold JSON text while cmd holds plain text, so a string id is expected with its
// quotes. For a frame that fails, these three stay empty and are not compared.
struct FrameCase {
  std::string text;
  std::string error;  // empty when the frame reads
  std::string id, cmd, args;
};

TEST(ReadCall, ObjectAndArrayForms) {
  // An object needs id and cmd, and absent args read as null; a null id still counts as present.
  // An array gives id, cmd and args by position, so two or three elements read, while zero, one or
  // four fail. Repeated keys inside args are all kept, sorted by name with equal names in arrival
  // order: b:1, a:2, b:3 dumps as a:2, b:1, b:3. A wrongly typed cmd is reported even when id is
  // missing.
  const FrameCase cases[] = {
      {R"({"id":1,"cmd":"list_models","args":{"harness":"codex"}})", "", "1", "list_models",
       R"({"harness":"codex"})"},
      {R"({"cmd":"live_state","id":"a"})", "", R"("a")", "live_state", "null"},
      {R"({"id":null,"cmd":"x"})", "", "null", "x", "null"},
      {R"({"cmd":"x"})", "missing field `id`", "", "", ""},
      {R"({"id":1})", "missing field `cmd`", "", "", ""},
      {R"({"id":1,"cmd":"x","cmd":"y"})", "duplicate field `cmd`", "", "", ""},
      {R"({"id":1,"cmd":"x","args":{"b":1,"a":2,"b":3}})", "", "1", "x", R"({"a":2,"b":1,"b":3})"},
      {R"([5,"list_models"])", "", "5", "list_models", "null"},
      {R"([5,"list_models",{"harness":"codex"}])", "", "5", "list_models",
       R"({"harness":"codex"})"},
      {R"([null,"x"])", "", "null", "x", "null"},
      {R"(["a","x",null,1])", "invalid length 4, expected fewer elements in array", "", "", ""},
      {"[]", "invalid length 0, expected struct Call with 3 elements", "", "", ""},
      {"[7]", "invalid length 1, expected struct Call with 3 elements", "", "", ""},
      {"[7,5]", "invalid type: integer `5`, expected a string", "", "", ""},
      {R"("hello")", R"(invalid type: string "hello", expected struct Call)", "", "", ""},
      // A command name that is not text, in either form; a repeated name
      // is refused before its value is looked at.
      {R"({"id":1,"cmd":5})", "invalid type: integer `5`, expected a string", "", "", ""},
      {R"({"cmd":5})", "invalid type: integer `5`, expected a string", "", "", ""},
      {R"({"id":1,"cmd":null})", "invalid type: null, expected a string", "", "", ""},
      {R"({"id":1,"cmd":true})", "invalid type: boolean `true`, expected a string", "", "", ""},
      {R"({"id":1,"cmd":1.5})", "invalid type: floating point `1.5`, expected a string", "", "",
       ""},
      {R"({"id":1,"cmd":{"a":1}})", "invalid type: map, expected a string", "", "", ""},
      {R"({"id":1,"cmd":["x"]})", "invalid type: sequence, expected a string", "", "", ""},
      {R"({"cmd":"x","cmd":5,"id":1})", "duplicate field `cmd`", "", "", ""},
      {R"([1,null])", "invalid type: null, expected a string", "", "", ""},
      {R"([1,{"a":1}])", "invalid type: map, expected a string", "", "", ""},
  };
  for (const FrameCase& c : cases) {
    auto call = read_call(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(call) << c.text;
      EXPECT_EQ(call.error(), c.error) << c.text;
      // A failed read holds no Call, so the checks below must be skipped.
      continue;
    }
    // The streamed error() is evaluated only when the assertion fails, which is the only time an
    // error exists to be read.
    ASSERT_TRUE(call) << c.text << ": " << call.error();
    // Dumping keeps the JSON type visible: the number 1 gives 1, while the string a gives a quoted
    // "a".
    EXPECT_EQ(json::dump(call->id), c.id) << c.text;
    EXPECT_EQ(call->cmd, c.cmd) << c.text;
    EXPECT_EQ(json::dump(call->args), c.args) << c.text;
  }
  // Text that is not JSON fails with the reader's position.
  auto torn = read_call(R"({"id":1,)");
  ASSERT_FALSE(torn);
  // Only the line number is pinned; the column may change without breaking the test.
  EXPECT_NE(torn.error().find(" at line 1 column "), std::string::npos) << torn.error();
}

// The two entries a frame's record goes through: read_record_value takes
// any kind and hands an array to read_record_seq, which reads its elements
// by position.
TEST(ReadCall, RecordValueAndSeqEntries) {
  // The text is parsed into a Value first and the record is then read from that tree. The parse
  // result is dereferenced unchecked, so callers must pass valid JSON. The return type is spelled
  // out because the two return statements have different types.
  auto by_value = [](const char* text) -> std::expected<Call, std::string> {
    auto v = json::from_str<json::Value>(text);
    json::ValueReader reader(*v, json::ValueReader::Origin::Parsed);
    Call call;
    if (auto st = json::read_record_value(reader, call); !st)
      return std::unexpected(st.error().message);
    return call;
  };
  // Same steps as by_value, but entering at the array reader directly, so it is given only arrays
  // here.
  auto by_seq = [](const char* text) -> std::expected<Call, std::string> {
    auto v = json::from_str<json::Value>(text);
    json::ValueReader reader(*v, json::ValueReader::Origin::Parsed);
    Call call;
    if (auto st = json::read_record_seq(reader, call); !st)
      return std::unexpected(st.error().message);
    return call;
  };
  EXPECT_EQ(by_value(R"("hello")").error(),
            R"(invalid type: string "hello", expected struct Call)");
  EXPECT_EQ(by_value("true").error(), "invalid type: boolean `true`, expected struct Call");
  auto keyed = by_value(R"({"id":5,"cmd":"list_models"})");
  ASSERT_TRUE(keyed) << keyed.error();
  EXPECT_EQ(keyed->cmd, "list_models");
  using Reader = std::function<std::expected<Call, std::string>(const char*)>;
  // Each lambda has its own type, so std::function gives the list one element type. Running both
  // through the same checks shows that the array path gives equal results and messages whether
  // entered directly or through read_record_value.
  for (const Reader& read : {Reader(by_value), Reader(by_seq)}) {
    auto short_form = read(R"([5,"list_models"])");
    ASSERT_TRUE(short_form) << short_form.error();
    EXPECT_EQ(json::dump(short_form->id), "5");
    // The two-element array leaves out args, which must still read as null.
    EXPECT_EQ(json::dump(short_form->args), "null");
    EXPECT_EQ(read("[]").error(), "invalid length 0, expected struct Call with 3 elements");
    EXPECT_EQ(read(R"(["a","x",null,1])").error(),
              "invalid length 4, expected fewer elements in array");
  }
}

}  // namespace
}  // namespace nolm::dispatch
