// Browser actions: one canonical line per variant round-trips byte for
// byte, and each record's defaults, array form and failures.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "browser/browser_action.h"
#include "outcome.h"
#include "support/source_paths.h"

namespace nolm::browser {
namespace {

using nolm::testing::Case;
using nolm::testing::run_buffered;

// Checks how browser actions are read from JSON and written back, including the exact error texts.
// One test takes canonical lines from a fixture file and sends each through the reader by two
// routes. The others give `run_buffered` rows of a label, an input and the expected outcome, which
// is either the rewritten JSON or a text starting with "error: ". Inputs come as an object with an
// "action" key or as an array that starts with the tag, and accepted ones are written in the
// object form with all their fields.
std::vector<std::string> fixture_lines(const std::string& name) {
  // The path is built from the source directory, so the working directory does not matter. A file
  // that cannot be opened gives no lines, which the caller's count check catches.
  std::ifstream in(std::string(NOLM_SOURCE_DIR) + "/tests/browser/fixtures/" + name);
  std::vector<std::string> lines;
  // getline drops the newline, so the last line's ending adds no empty entry, but a blank line in
  // the file would count as one.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each line must already be canonical, with every field present and in writing order, because the
// output is compared with the line itself. A new variant needs a line in the fixture and a change
// to both counts.
TEST(BrowserAction, EveryVariantRoundTripsByteForByte) {
  const auto lines = fixture_lines("actions.jsonl");
  ASSERT_EQ(lines.size(), 34u);
  // Collects the variant indices. With 34 lines and 34 different indices, no variant can appear
  // twice while another is left out.
  std::set<size_t> seen;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    auto from_text = json::from_str<BrowserAction>(line);
    ASSERT_TRUE(from_text) << from_text.error().to_string();
    EXPECT_EQ(json::to_string(*from_text), line);
    // The second route parses to a generic value first and reads the action from that. It must
    // agree with reading straight from text, so a difference between the two readers shows up
    // here.
    auto held = json::from_str<json::Value>(line);
    ASSERT_TRUE(held);
    auto from_held = json::from_value<BrowserAction>(*held);
    ASSERT_TRUE(from_held) << from_held.error().to_string();
    EXPECT_TRUE(*from_held == *from_text);
    seen.insert(from_text->index());
  }
  EXPECT_EQ(seen.size(), 34u);
}

// A missing field and a null are different things. Leaving out `interactive` gives false, but an
// explicit null is refused because a boolean is expected; `selector` and the id of `tab_close`
// accept both and become null. When several required fields are missing, the error names the first
// in declaration order, so a bare `type` complains about `at` and not about `text`.
TEST(BrowserAction, RecordsOfNavigationTabsSnapshotAndInput) {
  // The locator in its canonical form, spliced into inputs and expected outputs alike, so it has
  // to come back unchanged.
  const std::string at = R"({"by":"target","target":"#a"})";
  // In the array form the elements after the tag fill the fields in order, and those with defaults
  // may be left off the end. Lengths in errors do not count the tag: `["open","a","b"]` has length
  // 2. Ids must be integers that fit i32, so 2147483648, one above the maximum, is refused, and so
  // is 3.0 although it is whole. Keys that belong to other records are dropped, while a repeated
  // key of the record's own is an error even when its first value was null.
  run_buffered<BrowserAction>({
      {"snapshot alone", R"({"action":"snapshot"})",
       R"({"action":"snapshot","interactive":false,"compact":false,"selector":null})"},
      {"snapshot array alone", R"(["snapshot"])",
       R"({"action":"snapshot","interactive":false,"compact":false,"selector":null})"},
      {"snapshot array one element", R"(["snapshot",true])",
       R"({"action":"snapshot","interactive":true,"compact":false,"selector":null})"},
      {"snapshot selector null", R"({"action":"snapshot","selector":null})",
       R"({"action":"snapshot","interactive":false,"compact":false,"selector":null})"},
      {"snapshot interactive null", R"({"action":"snapshot","interactive":null})",
       "error: invalid type: unit value, expected a boolean"},
      {"tab_close without id", R"({"action":"tab_close"})", R"({"action":"tab_close","id":null})"},
      {"tab_close id null", R"({"action":"tab_close","id":null})",
       R"({"action":"tab_close","id":null})"},
      {"tab_close array alone", R"(["tab_close"])", R"({"action":"tab_close","id":null})"},
      {"tab_new without url", R"(["tab_new"])", R"({"action":"tab_new","url":null})"},
      {"tab_switch -1", R"({"action":"tab_switch","id":-1})", R"({"action":"tab_switch","id":-1})"},
      {"tab_switch above i32", R"({"action":"tab_switch","id":2147483648})",
       "error: invalid value: integer `2147483648`, expected i32"},
      {"tab_switch fraction", R"({"action":"tab_switch","id":3.0})",
       "error: invalid type: floating point `3.0`, expected i32"},
      {"tab_switch text", R"({"action":"tab_switch","id":"3"})",
       "error: invalid type: string \"3\", expected i32"},
      {"open empty url", R"({"action":"open","url":""})", R"({"action":"open","url":""})"},
      {"open too long", R"(["open","a","b"])",
       "error: invalid length 2, expected 1 element in sequence"},
      {"type without at", R"({"action":"type","text":"x"})", "error: missing field `at`"},
      {"type without text", R"({"action":"type","at":)" + at + "}", "error: missing field `text`"},
      {"type without either", R"({"action":"type"})", "error: missing field `at`"},
      {"type array with a locator only", R"(["type",)" + at + "]",
       "error: invalid length 1, expected struct variant BrowserAction::Type with 2 elements"},
      {"click with other records' keys",
       R"({"action":"click","text":"x","url":"y","at":)" + at + "}",
       R"({"action":"click","at":)" + at + "}"},
      {"click with a bad locator", R"({"action":"click","at":{"by":"text"}})",
       "error: missing field `text`"},
      {"click at twice", R"({"action":"click","at":)" + at + R"(,"at":)" + at + "}",
       "error: duplicate field `at`"},
      {"snapshot selector twice", R"({"action":"snapshot","selector":null,"selector":"a"})",
       "error: duplicate field `selector`"},
  });
}

// All the fields of `wait` are optional, and in an array a null holds the place of one that is not
// given: in `["wait",null,1500]` the null stands for `selector`, so 1500 lands in `ms`. Nulls
// still count towards the length, so six of them are too many for five fields.
TEST(BrowserAction, RecordsOfQueriesScrollingWaitingCaptureAndEmulation) {
  // The number rows pin down each field's type. `amount` is a floating-point number, so 300 is
  // accepted and written back as 300.0. `width` is a u32: 4294967295 passes, while one more, a
  // negative number or 1280.0 is refused. Reading checks the type only and not what makes sense
  // for a browser, so a zoom of 1000 is accepted. An empty string is a value of its own and is not
  // turned into null, as the `select` row shows.
  run_buffered<BrowserAction>({
      {"wait alone", R"({"action":"wait"})",
       R"({"action":"wait","selector":null,"ms":null,"url":null,"text":null,"load":null})"},
      {"wait array alone", R"(["wait"])",
       R"({"action":"wait","selector":null,"ms":null,"url":null,"text":null,"load":null})"},
      {"wait array null then ms", R"(["wait",null,1500])",
       R"({"action":"wait","selector":null,"ms":1500,"url":null,"text":null,"load":null})"},
      {"wait six elements", R"(["wait",null,null,null,null,null,null])",
       "error: invalid length 6, expected 5 elements in sequence"},
      {"ms negative", R"({"action":"wait","ms":-1})",
       "error: invalid value: integer `-1`, expected u64"},
      {"ms fraction", R"({"action":"wait","ms":1.5})",
       "error: invalid type: floating point `1.5`, expected u64"},
      {"ms null", R"({"action":"wait","ms":null})",
       R"({"action":"wait","selector":null,"ms":null,"url":null,"text":null,"load":null})"},
      {"amount integer", R"({"action":"scroll","direction":"up","amount":300})",
       R"({"action":"scroll","direction":"up","amount":300.0})"},
      {"amount negative fraction", R"({"action":"scroll","direction":"up","amount":-120.5})",
       R"({"action":"scroll","direction":"up","amount":-120.5})"},
      {"amount text", R"({"action":"scroll","direction":"up","amount":"3"})",
       "error: invalid type: string \"3\", expected f64"},
      {"scroll missing both", R"({"action":"scroll"})", "error: missing field `direction`"},
      {"width at u32 max", R"({"action":"set_viewport","width":4294967295,"height":1})",
       R"({"action":"set_viewport","width":4294967295,"height":1})"},
      {"width above u32", R"({"action":"set_viewport","width":4294967296,"height":1})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"width negative", R"({"action":"set_viewport","width":-1,"height":1})",
       "error: invalid value: integer `-1`, expected u32"},
      {"width fraction", R"({"action":"set_viewport","width":1280.0,"height":1})",
       "error: invalid type: floating point `1280.0`, expected u32"},
      {"viewport missing both", R"({"action":"set_viewport"})", "error: missing field `width`"},
      {"zoom out of the browser's range still reads", R"({"action":"zoom","percent":1000})",
       R"({"action":"zoom","percent":1000})"},
      {"screenshot alone", R"({"action":"screenshot"})",
       R"({"action":"screenshot","path":null,"full":false})"},
      {"screenshot full null", R"({"action":"screenshot","full":null})",
       "error: invalid type: unit value, expected a boolean"},
      {"screenshot path null", R"({"action":"screenshot","path":null})",
       R"({"action":"screenshot","path":null,"full":false})"},
      {"screenshot array with a path", R"(["screenshot","a.png"])",
       R"({"action":"screenshot","path":"a.png","full":false})"},
      {"select empty value", R"({"action":"select","at":{"by":"target","target":"s"},"value":""})",
       R"({"action":"select","at":{"by":"target","target":"s"},"value":""})"},
      {"select missing both", R"({"action":"select"})", "error: missing field `at`"},
      {"record_stop array alone", R"(["record_stop"])", R"({"action":"record_stop","name":null})"},
      {"wait url twice", R"({"action":"wait","url":"a","url":"b"})",
       "error: duplicate field `url`"},
  });
}

// The first rows give each record its shortest accepted array, and the "short" rows then take the
// last required element away. Too few elements and too many have different messages: the first
// names the struct variant and the number it needs, the second only says how many elements were
// expected in the sequence.
TEST(BrowserAction, ShortestArraysAndTheirTooShortTexts) {
  // The object form that the locator `l` below has to become in the output.
  const std::string loc = R"({"by":"target","target":"#a"})";
  // A locator may itself be an array with its tag first. Nested in an action it counts as one
  // element, so `["fill",l]` has length 1.
  const std::string l = R"(["target","#a"])";
  // Required fields have no default, so leaving one off is an error, whereas `["snapshot"]` in an
  // earlier test is complete. The noun in the message follows the number wanted: "1 element" for
  // `open` but "2 elements" for `fill`. The last rows go one past the limit of records with
  // optional fields as well, where `snapshot` takes three and is given four.
  run_buffered<BrowserAction>({
      {"open", R"(["open","u"])", R"({"action":"open","url":"u"})"},
      {"tab_switch", R"(["tab_switch",1])", R"({"action":"tab_switch","id":1})"},
      {"click", R"(["click",)" + l + "]", R"({"action":"click","at":)" + loc + "}"},
      {"dbl_click", R"(["dbl_click",)" + l + "]", R"({"action":"dbl_click","at":)" + loc + "}"},
      {"focus", R"(["focus",)" + l + "]", R"({"action":"focus","at":)" + loc + "}"},
      {"hover", R"(["hover",)" + l + "]", R"({"action":"hover","at":)" + loc + "}"},
      {"type", R"(["type",)" + l + R"(,"x"])",
       R"({"action":"type","at":)" + loc + R"(,"text":"x"})"},
      {"fill", R"(["fill",)" + l + R"(,"x"])",
       R"({"action":"fill","at":)" + loc + R"(,"text":"x"})"},
      {"press", R"(["press","Tab"])", R"({"action":"press","key":"Tab"})"},
      {"check", R"(["check",)" + l + "]", R"({"action":"check","at":)" + loc + "}"},
      {"uncheck", R"(["uncheck",)" + l + "]", R"({"action":"uncheck","at":)" + loc + "}"},
      {"select", R"(["select",)" + l + R"(,"v"])",
       R"({"action":"select","at":)" + loc + R"(,"value":"v"})"},
      {"scroll", R"(["scroll","up",1])", R"({"action":"scroll","direction":"up","amount":1.0})"},
      {"scroll_into_view", R"(["scroll_into_view",)" + l + "]",
       R"({"action":"scroll_into_view","at":)" + loc + "}"},
      {"eval", R"(["eval","1"])", R"({"action":"eval","js":"1"})"},
      {"set_viewport", R"(["set_viewport",1,2])",
       R"({"action":"set_viewport","width":1,"height":2})"},
      {"set_device", R"(["set_device","Pixel"])", R"({"action":"set_device","name":"Pixel"})"},
      {"zoom", R"(["zoom",90])", R"({"action":"zoom","percent":90})"},
      {"open short", R"(["open"])",
       "error: invalid length 0, expected struct variant BrowserAction::Open with 1 element"},
      {"tab_switch short", R"(["tab_switch"])",
       "error: invalid length 0, expected struct variant BrowserAction::TabSwitch with 1 element"},
      {"click short", R"(["click"])",
       "error: invalid length 0, expected struct variant BrowserAction::Click with 1 element"},
      {"dbl_click short", R"(["dbl_click"])",
       "error: invalid length 0, expected struct variant BrowserAction::DblClick with 1 element"},
      {"focus short", R"(["focus"])",
       "error: invalid length 0, expected struct variant BrowserAction::Focus with 1 element"},
      {"hover short", R"(["hover"])",
       "error: invalid length 0, expected struct variant BrowserAction::Hover with 1 element"},
      {"fill short", R"(["fill",)" + l + "]",
       "error: invalid length 1, expected struct variant BrowserAction::Fill with 2 elements"},
      {"press short", R"(["press"])",
       "error: invalid length 0, expected struct variant BrowserAction::Press with 1 element"},
      {"check short", R"(["check"])",
       "error: invalid length 0, expected struct variant BrowserAction::Check with 1 element"},
      {"uncheck short", R"(["uncheck"])",
       "error: invalid length 0, expected struct variant BrowserAction::Uncheck with 1 element"},
      {"select short", R"(["select",)" + l + "]",
       "error: invalid length 1, expected struct variant BrowserAction::Select with 2 elements"},
      {"scroll short", R"(["scroll","up"])",
       "error: invalid length 1, expected struct variant BrowserAction::Scroll with 2 elements"},
      {"scroll_into_view short", R"(["scroll_into_view"])",
       "error: invalid length 0, expected struct variant BrowserAction::ScrollIntoView with 1 "
       "element"},
      {"eval short", R"(["eval"])",
       "error: invalid length 0, expected struct variant BrowserAction::Eval with 1 element"},
      {"set_viewport short", R"(["set_viewport",1])",
       "error: invalid length 1, expected struct variant BrowserAction::SetViewport with 2 "
       "elements"},
      {"set_device short", R"(["set_device"])",
       "error: invalid length 0, expected struct variant BrowserAction::SetDevice with 1 element"},
      {"zoom short", R"(["zoom"])",
       "error: invalid length 0, expected struct variant BrowserAction::Zoom with 1 element"},
      {"snapshot too long", R"(["snapshot",true,true,null,1])",
       "error: invalid length 4, expected 3 elements in sequence"},
      {"screenshot too long", R"(["screenshot",null,false,1])",
       "error: invalid length 3, expected 2 elements in sequence"},
      {"type too long", R"(["type",)" + l + R"(,"x",1])",
       "error: invalid length 3, expected 2 elements in sequence"},
  });
}

// A tag may also be given as the variant's position, counted from 0 in the order of the list in
// the "unknown tag" row: 0 is `open`, 27 is `console` and 33 is `record_stop`. Moving a variant or
// inserting one before the end therefore changes what such numbers mean, as well as the text of
// that error.
TEST(BrowserAction, TagsAndVariantsWithoutFields) {
  // For a variant without fields, extra keys in an object are ignored but extra elements in an
  // array are errors. The tag may stand after other keys, yet giving it twice is refused even when
  // both say the same. An empty array is reported as a missing `action` and not as a wrong length.
  // A position has to be an integer, so 1.0 is not taken for `back`.
  run_buffered<BrowserAction>({
      {"keys ignored", R"({"action":"back","url":"x"})", R"({"action":"back"})"},
      {"array alone", R"(["record_start"])", R"({"action":"record_start"})"},
      {"array with one more", R"(["back",1])",
       "error: invalid length 1, expected 0 elements in sequence"},
      {"array with two more", R"(["tabs",1,2])",
       "error: invalid length 2, expected 0 elements in sequence"},
      {"tag by position", R"({"action":27})", R"({"action":"console"})"},
      {"tag by position, array", R"([0,"u"])", R"({"action":"open","url":"u"})"},
      {"last position", R"([33])", R"({"action":"record_stop","name":null})"},
      {"position out of range", R"({"action":34})",
       "error: invalid value: integer `34`, expected variant index 0 <= i < 34"},
      {"fractional position", R"({"action":1.0})",
       "error: invalid type: floating point `1.0`, expected variant identifier"},
      {"missing tag", R"({"url":"x"})", "error: missing field `action`"},
      {"empty array", "[]", "error: missing field `action`"},
      {"tag twice", R"({"action":"back","action":"back"})", "error: duplicate field `action`"},
      {"tag twice after fields", R"({"url":"u","action":"open","action":"open"})",
       "error: duplicate field `action`"},
      {"not an action", "true",
       "error: invalid type: boolean `true`, expected internally tagged enum BrowserAction"},
      {"unknown tag", R"({"action":"goto"})",
       "error: unknown variant `goto`, expected one of `open`, `back`, `forward`, `reload`, "
       "`close`, `tabs`, `tab_new`, `tab_switch`, `tab_close`, `snapshot`, `click`, "
       "`dbl_click`, `focus`, `hover`, `type`, `fill`, `press`, `check`, `uncheck`, `select`, "
       "`scroll`, `scroll_into_view`, `get`, `is`, `wait`, `screenshot`, `eval`, `console`, "
       "`errors`, `set_viewport`, `set_device`, `zoom`, `record_start`, `record_stop`"},
  });
}

TEST(BrowserAction, WritesEveryFieldAndNonFiniteAmountsAsNull) {
  // JSON has no way to write infinity, so the amount comes out as null instead of making the text
  // invalid.
  BrowserAction scroll = action::Scroll{"down", std::numeric_limits<double>::infinity()};
  EXPECT_EQ(json::to_string(scroll), R"({"action":"scroll","direction":"down","amount":null})");
  // The query's own tag and field are written flat beside `action`, as "what" and "name", not as a
  // nested object. The absent locator is written as null and not left out.
  BrowserAction get = action::Get{get::Attr{"href"}, std::nullopt};
  EXPECT_EQ(json::to_string(get), R"({"action":"get","what":"attr","name":"href","at":null})");
  // The same action turned into a JSON object has its keys in alphabetical order, while the direct
  // writer above keeps the order of the fields. Only the direct writer can therefore be compared
  // byte for byte with the canonical lines.
  EXPECT_EQ(json::to_json(get).dump(), R"({"action":"get","at":null,"name":"href","what":"attr"})");
}

}  // namespace
}  // namespace nolm::browser
