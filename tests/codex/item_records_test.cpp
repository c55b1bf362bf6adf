// The small records inside Codex's web-search and file-change items, in
// their object and positional forms, and what makes them unreadable.
#include <gtest/gtest.h>

#include "harness/codex/acp.h"
#include "harness/codex/records.h"

namespace nolm::codex {
namespace {

using nlohmann::json;

// Parses the text first and then reads it as T, so a failed result means T's reader refused
// well-formed JSON. Text that is not JSON at all would throw from json::parse before any reader
// ran.
template <class T>
nolm::json::Result<T> held(const std::string& text) {
  return nolm::json::from_value<T>(nolm::json::Value::from_json(json::parse(text)));
}

TEST(ItemRecordsTest, WebSearchResults) {
  auto hit = held<WebSearchResult>(R"({"title":"A","url":null,"rank":3})");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->title, "A");
  EXPECT_FALSE(hit->url);
  auto empty = held<WebSearchResult>("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->title);
  auto positional = held<WebSearchResult>(R"(["T"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->title, "T");
  EXPECT_FALSE(positional->url);
  // Null is accepted for the url field above but not for the record as a whole, and neither is a
  // bare string. Three elements are refused where one was enough.
  for (const char* bad : {R"(["a","b","c"])", R"({"title":5})", "null", R"("x")"})
    EXPECT_FALSE(held<WebSearchResult>(bad)) << bad;
  // One unreadable element fails the whole list; the null is not skipped.
  EXPECT_FALSE(held<std::vector<WebSearchResult>>(R"([{"title":"a"},null])"));
}

TEST(ItemRecordsTest, FileChangeEntries) {
  auto only_path = held<FileChangeEntry>(R"({"path":"/a"})");
  ASSERT_TRUE(only_path);
  EXPECT_FALSE(only_path->kind);
  EXPECT_FALSE(only_path->diff);
  // The kind may be an object, a string or an array, and is kept as the JSON it came as.
  for (const char* kind : {R"({"type":"add"})", R"("update")", R"([1])"}) {
    auto entry = held<FileChangeEntry>(std::string(R"({"path":"/a","kind":)") + kind + "}");
    ASSERT_TRUE(entry) << kind;
    EXPECT_EQ(entry->kind, json::parse(kind));
  }
  // A null kind reads as no kind, the same as a missing key, and not as a stored JSON null.
  EXPECT_FALSE(held<FileChangeEntry>(R"({"path":"/a","kind":null})")->kind);
  EXPECT_EQ(held<FileChangeEntry>(R"(["/p"])")->path, "/p");
  struct Case {
    const char* text;
    const char* reason;
  };
  // An empty reason means that only the failure is checked, not its wording. The array rows differ
  // in message: too few elements names the struct, too many gives the count received.
  const std::vector<Case> unreadable = {
      {R"({"kind":"add","diff":"+x"})", "missing field `path`"},
      {R"({"path":null})", ""},
      {"[]", "invalid length 0, expected struct FileChangeEntry with 3 elements"},
      {R"(["/p",null,null,"extra"])", "invalid length 4, expected 3 elements in sequence"},
  };
  for (const auto& c : unreadable) {
    auto entry = held<FileChangeEntry>(c.text);
    ASSERT_FALSE(entry) << c.text;
    if (*c.reason) {
      EXPECT_EQ(entry.error().to_string(), c.reason) << c.text;
    }
  }
}

// The place a tool call of an agent-protocol agent touches.
TEST(ItemRecordsTest, Locations) {
  struct Case {
    const char* text;
    std::optional<std::string> path;  // none: unreadable
    const char* reason;
  };
  // A missing path reads as an empty string, both in {} and in [], while an explicit null is
  // refused. Unknown keys such as line are passed over in the object form, but an extra array
  // element is an error.
  const std::vector<Case> cases = {
      {"{}", "", ""},
      {R"({"path":"/w/a","line":3})", "/w/a", ""},
      {"[]", "", ""},
      {R"(["/w/b"])", "/w/b", ""},
      {R"({"path":null})", std::nullopt, ""},
      {R"(["/a","/b"])", std::nullopt, "invalid length 2, expected 1 element in sequence"},
      {R"("/a")", std::nullopt, "invalid type: string \"/a\", expected struct Location"},
  };
  for (const auto& c : cases) {
    auto place = held<Location>(c.text);
    // Unreadable rows stop here, because a failed result holds no path to compare.
    if (!c.path) {
      ASSERT_FALSE(place) << c.text;
      if (*c.reason) {
        EXPECT_EQ(place.error().to_string(), c.reason) << c.text;
      }
      continue;
    }
    ASSERT_TRUE(place) << c.text << ": " << place.error().to_string();
    EXPECT_EQ(place->path, *c.path) << c.text;
  }
}

}  // namespace
}  // namespace nolm::codex
