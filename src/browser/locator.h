#pragma once
// The element locator of browser actions: how an action names one element
// of the page. Tagged by "by"; read from an object or from an array whose
// first element is the tag word (or its position in the list).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/codec.h"

namespace nolm::browser {

namespace locator {

// A CSS selector, or "@ref" for an element the last snapshot handed out.
struct Target {
  std::string target;
  bool operator==(const Target&) const = default;
};
NOLM_JSON_RECORD(Target, "Target", field("target", &Target::target))

struct Role {
  std::string role;
  std::optional<std::string> name;
  bool exact = false;
  bool operator==(const Role&) const = default;
};
NOLM_JSON_RECORD(Role, "Role", field("role", &Role::role), field("name", &Role::name, kDefault),
                 field("exact", &Role::exact, kDefault))

struct Text {
  std::string text;
  bool exact = false;
  bool operator==(const Text&) const = default;
};
NOLM_JSON_RECORD(Text, "Text", field("text", &Text::text), field("exact", &Text::exact, kDefault))

struct Label {
  std::string label;
  bool exact = false;
  bool operator==(const Label&) const = default;
};
NOLM_JSON_RECORD(Label, "Label", field("label", &Label::label),
                 field("exact", &Label::exact, kDefault))

struct Placeholder {
  std::string placeholder;
  bool exact = false;
  bool operator==(const Placeholder&) const = default;
};
NOLM_JSON_RECORD(Placeholder, "Placeholder", field("placeholder", &Placeholder::placeholder),
                 field("exact", &Placeholder::exact, kDefault))

struct Alt {
  std::string alt;
  bool exact = false;
  bool operator==(const Alt&) const = default;
};
NOLM_JSON_RECORD(Alt, "Alt", field("alt", &Alt::alt), field("exact", &Alt::exact, kDefault))

struct Title {
  std::string title;
  bool exact = false;
  bool operator==(const Title&) const = default;
};
NOLM_JSON_RECORD(Title, "Title", field("title", &Title::title),
                 field("exact", &Title::exact, kDefault))

// The tag word is "test_id", the field's key "id".
struct TestId {
  std::string id;
  bool operator==(const TestId&) const = default;
};
NOLM_JSON_RECORD(TestId, "TestId", field("id", &TestId::id))

// A negative index counts from the last match.
struct Nth {
  std::string selector;
  int64_t index = 0;
  bool operator==(const Nth&) const = default;
};
NOLM_JSON_RECORD(Nth, "Nth", field("selector", &Nth::selector), field("index", &Nth::index))

}  // namespace locator

using Locator =
    std::variant<locator::Target, locator::Role, locator::Text, locator::Label,
                 locator::Placeholder, locator::Alt, locator::Title, locator::TestId, locator::Nth>;

namespace locator {
NOLM_JSON_UNION(Locator, (UnionDesc<Locator, 9>{
                             .name = "Locator",
                             .tag_key = "by",
                             .tags = {"target", "role", "text", "label", "placeholder", "alt",
                                      "title", "test_id", "nth"},
                             .variant_names = {"Target", "Role", "Text", "Label", "Placeholder",
                                               "Alt", "Title", "TestId", "Nth"},
                             .index_tags = true}))
}  // namespace locator

// How answers and errors name the element: plain text, values as they are.
inline std::string describe_locator(const Locator& at) {
  auto quoted = [](std::string_view word, const std::string& value) {
    return std::string(word) + " \"" + value + "\"";
  };
  switch (at.index()) {
    case 0:
      return std::get<locator::Target>(at).target;
    case 1: {
      const auto& role = std::get<locator::Role>(at);
      return role.name ? role.role + " \"" + *role.name + "\"" : role.role;
    }
    case 2:
      return quoted("text", std::get<locator::Text>(at).text);
    case 3:
      return quoted("label", std::get<locator::Label>(at).label);
    case 4:
      return quoted("placeholder", std::get<locator::Placeholder>(at).placeholder);
    case 5:
      return quoted("alt", std::get<locator::Alt>(at).alt);
    case 6:
      return quoted("title", std::get<locator::Title>(at).title);
    case 7:
      return "testid " + std::get<locator::TestId>(at).id;
    default: {
      const auto& nth = std::get<locator::Nth>(at);
      return nth.selector + "[" + std::to_string(nth.index) + "]";
    }
  }
}

}  // namespace nolm::browser
