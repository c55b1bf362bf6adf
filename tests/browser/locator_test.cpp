// Element locators, the "get" query and the "is" word: object and array
// forms, tag positions, defaults and the reading failures.

#include <gtest/gtest.h>

#include "browser/browser_action.h"
#include "outcome.h"

namespace nolm::browser {
namespace {

using nolm::testing::Case;
using nolm::testing::run_buffered;

// Feeds JSON text to the readers of Locator and BrowserAction and compares what comes back with
// one expected string per table row. run_buffered parses the text into a json::Value, builds the
// type from that value and writes it out again, so a row with good input pins both reading and
// writing, and a row starting with "error: " pins the exact wording of the failure. The tables
// share no state, so their order does not matter. The last test leaves the tables and calls
// console_entries_to_json directly.
TEST(Locator, ObjectAndArrayForms) {
  // Fields left out are still written back with their defaults, "exact":false and "name":null. In
  // an array the first element is the tag and the rest fill the fields by position, so
  // ["role","button",null,true] needs its null to reach exact. A number as the tag is a zero-based
  // position among the variants: 2 reads as text and 8 as nth, so reordering the variants would
  // change what such input means. A key that differs only in case, such as "Name", is ignored and
  // the default stays.
  run_buffered<Locator>({
      {"text, exact defaults", R"({"by":"text","text":"Sign in"})",
       R"({"by":"text","text":"Sign in","exact":false})"},
      {"text as array", R"(["text","Sign in",true])",
       R"({"by":"text","text":"Sign in","exact":true})"},
      {"text shortest array", R"(["text","a"])", R"({"by":"text","text":"a","exact":false})"},
      {"tag after the fields", R"({"text":"a","exact":true,"by":"text"})",
       R"({"by":"text","text":"a","exact":true})"},
      {"role without name", R"(["role","button"])",
       R"({"by":"role","role":"button","name":null,"exact":false})"},
      {"role, null name, exact", R"(["role","button",null,true])",
       R"({"by":"role","role":"button","name":null,"exact":true})"},
      {"role, name null", R"({"by":"role","role":"button","name":null})",
       R"({"by":"role","role":"button","name":null,"exact":false})"},
      {"key in other case is unknown", R"({"by":"role","role":"button","Name":"Save"})",
       R"({"by":"role","role":"button","name":null,"exact":false})"},
      {"nth negative", R"({"by":"nth","selector":"li","index":-1})",
       R"({"by":"nth","selector":"li","index":-1})"},
      {"nth as array", R"(["nth","li",3])", R"({"by":"nth","selector":"li","index":3})"},
      {"test id", R"(["test_id","save"])", R"({"by":"test_id","id":"save"})"},
      {"shortest arrays", R"(["target","#a"])", R"({"by":"target","target":"#a"})"},
      {"label", R"(["label","Email"])", R"({"by":"label","label":"Email","exact":false})"},
      {"placeholder", R"(["placeholder","Name"])",
       R"({"by":"placeholder","placeholder":"Name","exact":false})"},
      {"alt", R"(["alt","Logo"])", R"({"by":"alt","alt":"Logo","exact":false})"},
      {"title", R"(["title","Close"])", R"({"by":"title","title":"Close","exact":false})"},
      {"tag by position", R"({"by":2,"text":"x"})", R"({"by":"text","text":"x","exact":false})"},
      {"tag by position in an array", R"([8,"li",0])", R"({"by":"nth","selector":"li","index":0})"},
  });
}

// Pins which failure is reported, down to the wording. Adding, renaming or reordering a variant
// changes the "expected one of" lists here and in the "get" table below.
TEST(Locator, ReadingFailures) {
  // Array lengths are counted without the tag: ["nth","li"] has length 1 and ["text","a",true,1]
  // length 3. A short array names the full field count, so role asks for 3 although one is enough
  // when the others default. Position 9 is an invalid value because nine variants end at 8, while
  // -1 is an invalid type. Leaving exact out gives false, but an explicit null is refused. A
  // repeated key fails even when its first value was null, as "name" shows.
  run_buffered<Locator>({
      {"missing tag", R"({"text":"x"})", "error: missing field `by`"},
      {"tag twice", R"({"by":"text","text":"x","by":"text"})", "error: duplicate field `by`"},
      {"empty array", "[]", "error: missing field `by`"},
      {"not a locator", R"("#a")",
       "error: invalid type: string \"#a\", expected internally tagged enum Locator"},
      {"unknown tag", R"({"by":"css","css":"a"})",
       "error: unknown variant `css`, expected one of `target`, `role`, `text`, `label`, "
       "`placeholder`, `alt`, `title`, `test_id`, `nth`"},
      {"tag in other case", R"({"by":"Text","text":"a"})",
       "error: unknown variant `Text`, expected one of `target`, `role`, `text`, `label`, "
       "`placeholder`, `alt`, `title`, `test_id`, `nth`"},
      {"position out of range", R"({"by":9})",
       "error: invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {"negative position", R"({"by":-1})",
       "error: invalid type: integer `-1`, expected variant identifier"},
      {"tag word is not the key", R"({"by":"test_id","test_id":"save"})",
       "error: missing field `id`"},
      {"target missing", R"({"by":"target"})", "error: missing field `target`"},
      {"nth without index", R"({"by":"nth","selector":"li"})", "error: missing field `index`"},
      {"nth without selector", R"({"by":"nth","index":2})", "error: missing field `selector`"},
      {"nth fraction", R"({"by":"nth","selector":"li","index":1.0})",
       "error: invalid type: floating point `1.0`, expected i64"},
      {"nth above i64", R"({"by":"nth","selector":"li","index":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"exact not a bool", R"({"by":"text","text":"a","exact":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean"},
      {"exact null", R"({"by":"text","text":"a","exact":null})",
       "error: invalid type: unit value, expected a boolean"},
      {"name twice", R"({"by":"role","role":"b","name":null,"name":"x"})",
       "error: duplicate field `name`"},
      {"text twice", R"({"by":"text","text":"a","text":"b"})", "error: duplicate field `text`"},
      {"target, empty array", R"(["target"])",
       "error: invalid length 0, expected struct variant Locator::Target with 1 element"},
      {"role, empty array", R"(["role"])",
       "error: invalid length 0, expected struct variant Locator::Role with 3 elements"},
      {"text, empty array", R"(["text"])",
       "error: invalid length 0, expected struct variant Locator::Text with 2 elements"},
      {"label, empty array", R"(["label"])",
       "error: invalid length 0, expected struct variant Locator::Label with 2 elements"},
      {"placeholder, empty array", R"(["placeholder"])",
       "error: invalid length 0, expected struct variant Locator::Placeholder with 2 elements"},
      {"alt, empty array", R"(["alt"])",
       "error: invalid length 0, expected struct variant Locator::Alt with 2 elements"},
      {"title, empty array", R"(["title"])",
       "error: invalid length 0, expected struct variant Locator::Title with 2 elements"},
      {"test id, empty array", R"(["test_id"])",
       "error: invalid length 0, expected struct variant Locator::TestId with 1 element"},
      {"nth, short", R"(["nth","li"])",
       "error: invalid length 1, expected struct variant Locator::Nth with 2 elements"},
      {"text, too long", R"(["text","a",true,1])",
       "error: invalid length 3, expected 2 elements in sequence"},
      {"nth, too long", R"(["nth","li",0,"x"])",
       "error: invalid length 3, expected 2 elements in sequence"},
      {"target, too long", R"(["target","a","b"])",
       "error: invalid length 2, expected 1 element in sequence"},
      {"role, too long", R"(["role","a",null,false,1])",
       "error: invalid length 4, expected 3 elements in sequence"},
  });
}

// The query's own keys, what, name and at, lie beside "action" in the same object instead of in a
// nested one, which lets them come in any order.
TEST(ElementQuery, GetSpreadInTheAction) {
  // A missing at and a null at both read as no locator and are written as null. The word decides
  // whether name matters: attr fails without it, text drops it. The locator is read before a
  // missing what is noticed, so {"action":"get","at":{"by":"x"}} complains about `x` and not about
  // `what`. Arrays are refused whatever their length, unlike the "is" action below.
  run_buffered<BrowserAction>({
      {"page text without locator", R"({"action":"get","what":"text"})",
       R"({"action":"get","what":"text","at":null})"},
      {"at null", R"({"action":"get","what":"text","at":null})",
       R"({"action":"get","what":"text","at":null})"},
      {"attr with locator, keys in any order",
       R"({"at":{"by":"target","target":"a"},"name":"href","action":"get","what":"attr"})",
       R"({"action":"get","what":"attr","name":"href","at":{"by":"target","target":"a"}})"},
      {"name ignored beside text", R"({"action":"get","what":"text","name":"x"})",
       R"({"action":"get","what":"text","at":null})"},
      {"every word", R"({"action":"get","what":"box"})",
       R"({"action":"get","what":"box","at":null})"},
      {"attr without name", R"({"action":"get","what":"attr"})", "error: missing field `name`"},
      {"no what, after the locator is read",
       R"({"action":"get","at":{"by":"target","target":"a"}})", "error: missing field `what`"},
      {"locator error comes first", R"({"action":"get","at":{"by":"x"}})",
       "error: unknown variant `x`, expected one of `target`, `role`, `text`, `label`, "
       "`placeholder`, `alt`, `title`, `test_id`, `nth`"},
      {"what twice", R"({"action":"get","what":"text","what":"url"})",
       "error: duplicate field `what`"},
      {"at twice", R"({"action":"get","what":"text","at":null,"at":null})",
       "error: duplicate field `at`"},
      {"unknown word", R"({"action":"get","what":"href"})",
       "error: unknown variant `href`, expected one of `text`, `html`, `value`, `attr`, `title`, "
       "`url`, `count`, `box`"},
      {"array form refused", R"(["get","text",null])",
       "error: invalid type: sequence, expected struct variant BrowserAction::Get"},
      {"array form refused, alone", R"(["get"])",
       "error: invalid type: sequence, expected struct variant BrowserAction::Get"},
  });
}

// The word of an "is" action has two spellings, a plain string or an object with one key, and both
// are written back as the plain string.
TEST(ElementQuery, IsWord) {
  // Holds a key with its value, not a whole object, so the rows put a comma before it and add the
  // closing brace after it.
  const std::string at = R"("at":{"by":"target","target":"#a"})";
  // In the object form the key is the word and its value must be empty: {"checked":null} and
  // {"enabled":{}} pass, while true or {"a":1} is refused. The object needs exactly one key, so {}
  // and two keys fail alike. With both fields absent, what is reported before at. There is no
  // default for at, so ["is","visible"] stops at length 1 of 2.
  run_buffered<BrowserAction>({
      {"bare word", R"({"action":"is","what":"visible",)" + at + "}",
       R"({"action":"is","what":"visible",)" + at + "}"},
      {"one-key object with null", R"({"action":"is","what":{"checked":null},)" + at + "}",
       R"({"action":"is","what":"checked",)" + at + "}"},
      {"one-key object with an empty object", R"({"action":"is","what":{"enabled":{}},)" + at + "}",
       R"({"action":"is","what":"enabled",)" + at + "}"},
      {"array form", R"(["is","enabled",{"by":"target","target":"#a"}])",
       R"({"action":"is","what":"enabled",)" + at + "}"},
      {"capitalised", R"({"action":"is","what":"Visible",)" + at + "}",
       "error: unknown variant `Visible`, expected one of `visible`, `enabled`, `checked`"},
      {"object value true", R"({"action":"is","what":{"checked":true},)" + at + "}",
       "error: invalid type: boolean `true`, expected unit"},
      {"object value non-empty map", R"({"action":"is","what":{"checked":{"a":1}},)" + at + "}",
       "error: invalid type: map, expected unit"},
      {"empty object", R"({"action":"is","what":{},)" + at + "}",
       "error: invalid value: map, expected map with a single key"},
      {"two keys", R"({"action":"is","what":{"checked":null,"visible":null},)" + at + "}",
       "error: invalid value: map, expected map with a single key"},
      {"null", R"({"action":"is","what":null,)" + at + "}",
       "error: invalid type: unit value, expected string or map"},
      {"number", R"({"action":"is","what":1,)" + at + "}",
       "error: invalid type: integer `1`, expected string or map"},
      {"what before at", R"({"action":"is"})", "error: missing field `what`"},
      {"at missing", R"({"action":"is","what":"visible"})", "error: missing field `at`"},
      {"short array", R"(["is","visible"])",
       "error: invalid length 1, expected struct variant BrowserAction::Is with 2 elements"},
  });
}

}  // namespace
}  // namespace nolm::browser

#include "browser/console_entries.h"

namespace nolm::browser {
namespace {

TEST(ConsoleEntries, LevelAndTextOfEachInOrder) {
  EXPECT_TRUE(console_entries_to_json({}).empty());
  // The flag chooses the level, true giving "error" and false "log". The bytes C3 A9 are one
  // accented letter in UTF-8, there to show that text beyond ASCII passes through unchanged.
  auto out = console_entries_to_json({{true, ""}, {false, "loaded \xC3\xA9"}, {true, "boom"}});
  // Stops the test here on a wrong count, since the lines below index up to 2.
  ASSERT_EQ(out.size(), 3u);
  // Comparing the dumped text also shows that an empty message keeps its "text" key and that no
  // further key is added.
  EXPECT_EQ(out[0].dump(), R"({"level":"error","text":""})");
  // Compares values instead of text, so the way the writer would escape the accented letter plays
  // no part.
  EXPECT_EQ(out[1], (nlohmann::json{{"level", "log"}, {"text", "loaded \xC3\xA9"}}));
  EXPECT_EQ(out[2]["level"], "error");
}

}  // namespace
}  // namespace nolm::browser
