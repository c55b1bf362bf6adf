#include "cli/listed_json.h"

#include <cstring>

#include "json/utf8.h"

namespace nolm::cli {

namespace {

enum class FieldValue { Text, TextOrNull, Flag };

struct Field {
  std::string_view in;   // what comes before the value in the answer
  std::string_view out;  // what the pretty form writes before it
  FieldValue kind;
};

// A session as the app writes it; "machine" and "held" may follow.
constexpr Field kFields[] = {
    {"{\"sessionId\":", "{\n    \"sessionId\": ", FieldValue::Text},
    {",\"title\":", ",\n    \"title\": ", FieldValue::Text},
    {",\"cwd\":", ",\n    \"cwd\": ", FieldValue::Text},
    {",\"projectPath\":", ",\n    \"projectPath\": ", FieldValue::Text},
    {",\"branch\":", ",\n    \"branch\": ", FieldValue::TextOrNull},
    {",\"worktreeName\":", ",\n    \"worktreeName\": ", FieldValue::TextOrNull},
    {",\"status\":", ",\n    \"status\": ", FieldValue::Text},
    {",\"modified\":", ",\n    \"modified\": ", FieldValue::Text},
    {",\"parentSessionId\":", ",\n    \"parentSessionId\": ", FieldValue::TextOrNull},
    {",\"hidden\":", ",\n    \"hidden\": ", FieldValue::Flag},
};

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool take(std::string_view literal) {
    if (text_.size() - at_ < literal.size() ||
        std::memcmp(text_.data() + at_, literal.data(), literal.size()) != 0) {
      return false;
    }
    at_ += literal.size();
    return true;
  }

  // A string with no escape and no control character, quotes included: the
  // writer puts out such a string byte for byte. The line is valid UTF-8.
  std::optional<std::string_view> plain_string() {
    if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
    size_t end = at_ + 1;
    while (true) {
      end += json::plain_string_run(text_.data() + end, text_.size() - end);
      if (end >= text_.size()) return std::nullopt;
      if (static_cast<unsigned char>(text_[end]) >= 0x80) {
        ++end;
        continue;
      }
      if (text_[end] != '"') return std::nullopt;
      break;
    }
    std::string_view quoted = text_.substr(at_, end + 1 - at_);
    at_ = end + 1;
    return quoted;
  }

  std::string_view rest() const { return text_.substr(at_); }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

bool copy_value(Cursor& in, FieldValue kind, std::string& out) {
  if (kind == FieldValue::Flag) {
    if (in.take("true")) return out += "true", true;
    if (in.take("false")) return out += "false", true;
    return false;
  }
  if (kind == FieldValue::TextOrNull && in.take("null")) return out += "null", true;
  auto text = in.plain_string();
  if (!text) return false;
  out += *text;
  return true;
}

bool copy_session(Cursor& in, std::string& out) {
  for (const Field& field : kFields) {
    if (!in.take(field.in)) return false;
    out += field.out;
    if (!copy_value(in, field.kind, out)) return false;
  }
  // Left out by the app when there is none.
  if (in.take(",\"machine\":")) {
    out += ",\n    \"machine\": ";
    if (!copy_value(in, FieldValue::Text, out)) return false;
  }
  // Written only when true.
  if (in.take(",\"held\":")) {
    if (!in.take("true")) return false;
    out += ",\n    \"held\": true";
  }
  if (!in.take("}")) return false;
  out += "\n  }";
  return true;
}

}  // namespace

std::optional<ListedText> listed_json_from_answer(std::string_view line) {
  Cursor in(line);
  if (!in.take("{\"status\":\"listed\",\"sessions\":[")) return std::nullopt;
  ListedText listed;
  std::string& out = listed.sessions;
  // The pretty form is about a fifth longer than the compact one.
  out.reserve(line.size() + line.size() / 4 + 16);
  if (in.take("]")) {
    out = "[]";
  } else {
    out = "[";
    do {
      out += "\n  ";
      if (!copy_session(in, out)) return std::nullopt;
    } while (in.take(",") && (out += ",", true));
    if (!in.take("]")) return std::nullopt;
    out += "\n]";
  }
  out += '\n';
  if (in.take(",\"unanswered\":[") && !in.take("]")) {
    do {
      auto name = in.plain_string();
      if (!name) return std::nullopt;
      listed.unanswered.emplace_back(name->substr(1, name->size() - 2));
    } while (in.take(","));
    if (!in.take("]")) return std::nullopt;
  }
  if (!in.take("}")) return std::nullopt;
  if (!in.rest().empty() && in.rest() != "\n") return std::nullopt;
  return listed;
}

}  // namespace nolm::cli
