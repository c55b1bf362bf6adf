#include "cli/answer.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/codec.h"
#include "json/text_reader.h"

namespace nolm::cli {

namespace {

using protocol::Response;
constexpr auto kUnion = nolm_json_union(static_cast<const Response*>(nullptr));
constexpr json::Expect kAnswer{"internally tagged enum Response"};
constexpr json::Expect kTag{"variant identifier"};

// The client names a JSON null "null" where the shared reader says "unit value".
std::string client_words(const json::Error& error) {
  if (error.kind != json::Error::Kind::null_found) return error.to_string();
  json::Error worded = json::invalid_type("null", json::Expect{error.expected});
  worded.line = error.line;
  worded.column = error.column;
  return worded.to_string();
}

json::Error null_found(json::TextReader& r, const json::Expect& expected) {
  if (auto st = r.read_null(expected); !st) return st.error();
  return r.fix(json::invalid_type("null", expected));
}

// The tag's position among the answers. An unknown tag ends the reading, so
// nothing of an answer this client lacks is looked at.
json::Result<size_t> read_status_tag(json::TextReader& r) {
  switch (r.peek_kind()) {
    case json::Kind::String: {
      std::string tag;
      if (auto st = r.read_string(tag, kTag); !st) return std::unexpected(st.error());
      for (size_t i = 0; i < kUnion.tags.size(); ++i) {
        if (kUnion.tags[i] == tag) return i;
      }
      return std::unexpected(r.fix(json::unknown_variant(tag, kUnion.tags)));
    }
    case json::Kind::Null:
      return std::unexpected(null_found(r, kTag));
    default:
      return std::unexpected(r.invalid_type(kTag));
  }
}

struct Held {
  size_t tag = 0;
  bool array_form = false;
  std::vector<json::Value> elements;         // array form: the field values
  std::vector<json::Value::Member> members;  // object form: all but "status"
};

json::Result<Held> read_object(json::TextReader& r) {
  Held held;
  std::optional<size_t> tag;
  if (auto st = r.begin_object(); !st) return std::unexpected(st.error());
  std::string_view key;
  while (true) {
    auto more = r.next_key(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    std::string owned(key);
    if (auto st = r.begin_value(); !st) return std::unexpected(st.error());
    if (owned == kUnion.tag_key) {
      if (tag) return std::unexpected(r.fix(json::duplicate_field(kUnion.tag_key)));
      tag = TRY(read_status_tag(r));
      continue;
    }
    json::Value value;
    if (auto st = r.read_value(value); !st) return std::unexpected(st.error());
    held.members.emplace_back(std::move(owned), std::move(value));
  }
  if (auto st = r.end_object(); !st) return std::unexpected(st.error());
  if (!tag) return std::unexpected(r.fix(json::missing_field(kUnion.tag_key)));
  held.tag = *tag;
  return held;
}

json::Result<Held> read_array(json::TextReader& r) {
  Held held;
  held.array_form = true;
  if (auto st = r.begin_array(); !st) return std::unexpected(st.error());
  auto first = r.next_element();
  if (!first) return std::unexpected(first.error());
  if (!*first) {
    if (auto st = r.end_array(); !st) return std::unexpected(st.error());
    return std::unexpected(r.fix(json::missing_field(kUnion.tag_key)));
  }
  held.tag = TRY(read_status_tag(r));
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    json::Value value;
    if (auto st = r.read_value(value); !st) return std::unexpected(st.error());
    held.elements.push_back(std::move(value));
  }
  if (auto st = r.end_array(); !st) return std::unexpected(st.error());
  return held;
}

// The held members or elements into the answer's fields: through the
// answer union's own reader, over the held values, so without positions.
Result<Response> fill(Held held) {
  const std::string tag(kUnion.tags[held.tag]);
  json::Value whole;
  if (held.array_form) {
    held.elements.insert(held.elements.begin(), json::Value::string(tag));
    whole = json::Value::array(std::move(held.elements));
  } else {
    held.members.insert(held.members.begin(),
                        {std::string(kUnion.tag_key), json::Value::string(tag)});
    whole = json::Value::object(std::move(held.members));
  }
  auto answer = json::from_value<Response>(whole);
  if (!answer) return std::unexpected(client_words(answer.error()));
  return std::move(*answer);
}

}  // namespace

Result<Response> read_answer(std::string_view line) {
  // A well-formed answer is read in one pass into its fields; only a line
  // that fails is read again the slow way, for the words of its failure.
  if (auto quick = json::from_str<Response>(line)) return std::move(*quick);
  json::TextReader r(line);
  json::Result<Held> held;
  switch (r.peek_kind()) {
    case json::Kind::Object:
      held = read_object(r);
      break;
    case json::Kind::Array:
      held = read_array(r);
      break;
    case json::Kind::Null:
      held = std::unexpected(null_found(r, kAnswer));
      break;
    default:
      held = std::unexpected(r.invalid_type(kAnswer));
      break;
  }
  if (!held) return std::unexpected(client_words(held.error()));
  auto answer = fill(std::move(*held));
  if (!answer) return answer;
  if (auto st = r.finish(); !st) return std::unexpected(st.error().to_string());
  return answer;
}

}  // namespace nolm::cli
