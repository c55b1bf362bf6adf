#pragma once
// What a "get" action reads (`Get`, tagged by "what" and spread into the
// action's own object) and what an "is" action asks (`Is`, a bare word).

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "json/codec.h"

namespace nolm::browser {

namespace get {

struct Text {
  bool operator==(const Text&) const = default;
};
NOLM_JSON_RECORD(Text, "Text")
struct Html {
  bool operator==(const Html&) const = default;
};
NOLM_JSON_RECORD(Html, "Html")
struct Value {
  bool operator==(const Value&) const = default;
};
NOLM_JSON_RECORD(Value, "Value")
// The attribute of that name.
struct Attr {
  std::string name;
  bool operator==(const Attr&) const = default;
};
NOLM_JSON_RECORD(Attr, "Attr", field("name", &Attr::name))
struct Title {
  bool operator==(const Title&) const = default;
};
NOLM_JSON_RECORD(Title, "Title")
struct Url {
  bool operator==(const Url&) const = default;
};
NOLM_JSON_RECORD(Url, "Url")
struct Count {
  bool operator==(const Count&) const = default;
};
NOLM_JSON_RECORD(Count, "Count")
// The element's box: x, y, width, height.
struct Box {
  bool operator==(const Box&) const = default;
};
NOLM_JSON_RECORD(Box, "Box")

}  // namespace get

using Get = std::variant<get::Text, get::Html, get::Value, get::Attr, get::Title, get::Url,
                         get::Count, get::Box>;

namespace get {
NOLM_JSON_UNION(Get, (UnionDesc<Get, 8>{
                         .name = "Get",
                         .tag_key = "what",
                         .tags = {"text", "html", "value", "attr", "title", "url", "count", "box"},
                         .variant_names = {"Text", "Html", "Value", "Attr", "Title", "Url", "Count",
                                           "Box"}}))
}  // namespace get

enum class Is { Visible, Enabled, Checked };

inline constexpr std::array<std::string_view, 3> kIsWords = {"visible", "enabled", "checked"};

inline std::string_view is_word(Is v) { return kIsWords[static_cast<size_t>(v)]; }

// `Is` on the wire: the bare word, or an object whose only key is the word
// and whose value is null or an empty object.
struct IsCodec {
  static json::Status from_word(std::string_view word, Is& out) {
    for (size_t i = 0; i < kIsWords.size(); ++i) {
      if (kIsWords[i] == word) {
        out = static_cast<Is>(i);
        return {};
      }
    }
    return std::unexpected(json::unknown_variant(word, kIsWords));
  }

  template <class S>
  static json::Status read(S& s, Is& out) {
    using namespace json;
    return read_named_unit(
        s, [&](std::string_view word) { return from_word(word, out); },
        [&]() -> Status {
          const Kind vk = s.peek_kind();
          if (vk == Kind::Null) return s.read_null(Expect{"unit"});
          if (vk != Kind::Object) return std::unexpected(s.invalid_type(Expect{"unit"}));
          json::Value v;
          if (auto r = s.read_value(v); !r) return r;
          if (!v.members().empty()) return std::unexpected(invalid_type(kFoundMap, Expect{"unit"}));
          return {};
        });
  }

  template <class W>
  static void write(W& w, Is v) {
    w.string(is_word(v));
  }
};

}  // namespace nolm::browser
