#include "cli/listed_json.h"

#include <cstring>
#include <utility>

#include "json/utf8.h"

namespace nolm::cli {

namespace {

enum class FieldValue { Text, TextOrNull, Flag };

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Taken by its length known here, so that each comparison is a few
  // instructions rather than a call.
  template <size_t N>
  bool take(const char (&literal)[N]) {
    constexpr size_t size = N - 1;
    if (text_.size() - at_ < size || std::memcmp(text_.data() + at_, literal, size) != 0)
      return false;
    at_ += size;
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

// The pretty text, gathered whole into room the caller made for it: the
// line is read once, and what it gives goes out in one write only once all
// of it is known to be in the app's form. No piece is written before the
// part of the line it stands for is taken, and none is more than twice as
// long as that part, so twice the line's length is room enough.
class Gathered {
 public:
  explicit Gathered(char* room) : start_(room), at_(room) {}

  template <size_t N>
  void add(const char (&literal)[N]) {
    std::memcpy(at_, literal, N - 1);
    at_ += N - 1;
  }
  void add(std::string_view piece) {
    std::memcpy(at_, piece.data(), piece.size());
    at_ += piece.size();
  }

  size_t size() const { return static_cast<size_t>(at_ - start_); }

 private:
  char* start_;
  char* at_;
};

bool copy_value(Cursor& in, FieldValue kind, Gathered& out) {
  if (kind == FieldValue::Flag) {
    if (in.take("true")) return out.add("true"), true;
    if (in.take("false")) return out.add("false"), true;
    return false;
  }
  if (kind == FieldValue::TextOrNull && in.take("null")) return out.add("null"), true;
  auto text = in.plain_string();
  if (!text) return false;
  out.add(*text);
  return true;
}

// One field as the app writes it: `in` before the value in the answer,
// `out` before it in the pretty form.
template <size_t I, size_t O>
bool copy_field(Cursor& in, const char (&key_in)[I], const char (&key_out)[O], FieldValue kind,
                Gathered& out) {
  if (!in.take(key_in)) return false;
  out.add(key_out);
  return copy_value(in, kind, out);
}

// A session as the app writes it; "machine" and "held" may follow.
bool copy_session(Cursor& in, Gathered& out) {
  using enum FieldValue;
  if (!copy_field(in, "{\"sessionId\":", "{\n    \"sessionId\": ", Text, out) ||
      !copy_field(in, ",\"title\":", ",\n    \"title\": ", Text, out) ||
      !copy_field(in, ",\"cwd\":", ",\n    \"cwd\": ", Text, out) ||
      !copy_field(in, ",\"projectPath\":", ",\n    \"projectPath\": ", Text, out) ||
      !copy_field(in, ",\"branch\":", ",\n    \"branch\": ", TextOrNull, out) ||
      !copy_field(in, ",\"worktreeName\":", ",\n    \"worktreeName\": ", TextOrNull, out) ||
      !copy_field(in, ",\"status\":", ",\n    \"status\": ", Text, out) ||
      !copy_field(in, ",\"modified\":", ",\n    \"modified\": ", Text, out) ||
      !copy_field(in, ",\"parentSessionId\":", ",\n    \"parentSessionId\": ", TextOrNull, out) ||
      !copy_field(in, ",\"hidden\":", ",\n    \"hidden\": ", Flag, out)) {
    return false;
  }
  // Left out by the app when there is none.
  if (in.take(",\"machine\":")) {
    out.add(",\n    \"machine\": ");
    if (!copy_value(in, Text, out)) return false;
  }
  // Written only when true.
  if (in.take(",\"held\":")) {
    if (!in.take("true")) return false;
    out.add(",\n    \"held\": true");
  }
  if (!in.take("}")) return false;
  out.add("\n  }");
  return true;
}

bool copy_listing(std::string_view line, Gathered& out, std::vector<std::string>& unanswered) {
  Cursor in(line);
  if (!in.take("{\"status\":\"listed\",\"sessions\":[")) return false;
  if (in.take("]")) {
    out.add("[]");
  } else {
    out.add("[");
    do {
      out.add("\n  ");
      if (!copy_session(in, out)) return false;
    } while (in.take(",") && (out.add(","), true));
    if (!in.take("]")) return false;
    out.add("\n]");
  }
  out.add("\n");
  if (in.take(",\"unanswered\":[") && !in.take("]")) {
    do {
      auto name = in.plain_string();
      if (!name) return false;
      unanswered.emplace_back(name->substr(1, name->size() - 2));
    } while (in.take(","));
    if (!in.take("]")) return false;
  }
  if (!in.take("}")) return false;
  return in.rest().empty() || in.rest() == "\n";
}

}  // namespace

std::optional<ListedJson> listed_json(std::string_view line) {
  ListedJson listed;
  bool taken = false;
  listed.text.resize_and_overwrite(2 * line.size() + 64, [&](char* room, size_t) {
    Gathered out(room);
    taken = copy_listing(line, out, listed.unanswered);
    return taken ? out.size() : 0;
  });
  if (!taken) return std::nullopt;
  return listed;
}

}  // namespace nolm::cli
