// Text fields read from JSON objects: what counts as an id, and as a text.
#include "json/text_fields.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nolm::json {
namespace {

using Json = nlohmann::json;

// An empty string still counts as an id, while a number or null under the key does not. An array
// or a bare string holding "id" gives nullopt.
TEST(TextFields, AnIdIsAnyStringUnderIdOfAnObject) {
  const struct {
    Json value;
    std::optional<std::string_view> id;
  } cases[] = {
      {{{"id", "d1"}}, "d1"},
      {{{"id", ""}}, ""},
      {{{"id", 7}}, std::nullopt},
      {{{"id", nullptr}}, std::nullopt},
      {{{"name", "x"}}, std::nullopt},
      {Json::array({"id", "d1"}), std::nullopt},
      {"id", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_id(c.value), c.id) << c.value.dump();
  const Json draft = {{"id", "d2"}};
  // Equal data pointers prove that the view points into the object's own string and is no copy, so
  // it must not outlive draft or a change to that field.
  EXPECT_EQ(json_id(draft)->data(), draft["id"].get_ref<const std::string&>().data());
}

// Unlike an id, an empty text counts as absent.
TEST(TextFields, ATextFieldIsANonEmptyString) {
  const struct {
    Json value;
    std::optional<std::string> name;
  } cases[] = {
      {{{"name", "x"}}, "x"},
      {{{"name", ""}}, std::nullopt},
      {{{"name", 3}}, std::nullopt},
      {{{"title", "x"}}, std::nullopt},
      {Json::array({"name"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text_field(c.value, "name"), c.name) << c.value.dump();
}

}  // namespace
}  // namespace nolm::json
