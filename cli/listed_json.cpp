#include "cli/listed_json.h"

#include <unistd.h>

#include <cerrno>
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

// Where the pretty text goes: nowhere while the line is checked, then out
// through a small buffer, so the text is never held whole.
struct Unwritten {
  void add(std::string_view) {}
};

class Written {
 public:
  explicit Written(int fd) : fd_(fd) {}
  Written(const Written&) = delete;
  Written& operator=(const Written&) = delete;
  ~Written() { flush(); }

  void add(std::string_view text) {
    if (used_ + text.size() > sizeof buffer_) flush();
    if (text.size() > sizeof buffer_) return write_out(text);
    std::memcpy(buffer_ + used_, text.data(), text.size());
    used_ += text.size();
  }

 private:
  void flush() {
    write_out(std::string_view(buffer_, used_));
    used_ = 0;
  }
  void write_out(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      // As with any other output, a failed write is not reported.
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  int fd_;
  size_t used_ = 0;
  char buffer_[64 * 1024];
};

template <class Out>
bool copy_value(Cursor& in, FieldValue kind, Out& out) {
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

template <class Out>
bool copy_session(Cursor& in, Out& out) {
  for (const Field& field : kFields) {
    if (!in.take(field.in)) return false;
    out.add(field.out);
    if (!copy_value(in, field.kind, out)) return false;
  }
  // Left out by the app when there is none.
  if (in.take(",\"machine\":")) {
    out.add(",\n    \"machine\": ");
    if (!copy_value(in, FieldValue::Text, out)) return false;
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

template <class Out>
std::optional<std::vector<std::string>> copy_listing(std::string_view line, Out& out) {
  Cursor in(line);
  if (!in.take("{\"status\":\"listed\",\"sessions\":[")) return std::nullopt;
  if (in.take("]")) {
    out.add("[]");
  } else {
    out.add("[");
    do {
      out.add("\n  ");
      if (!copy_session(in, out)) return std::nullopt;
    } while (in.take(",") && (out.add(","), true));
    if (!in.take("]")) return std::nullopt;
    out.add("\n]");
  }
  out.add("\n");
  std::vector<std::string> unanswered;
  if (in.take(",\"unanswered\":[") && !in.take("]")) {
    do {
      auto name = in.plain_string();
      if (!name) return std::nullopt;
      unanswered.emplace_back(name->substr(1, name->size() - 2));
    } while (in.take(","));
    if (!in.take("]")) return std::nullopt;
  }
  if (!in.take("}")) return std::nullopt;
  if (!in.rest().empty() && in.rest() != "\n") return std::nullopt;
  return unanswered;
}

}  // namespace

std::optional<std::vector<std::string>> listed_json_unanswered(std::string_view line) {
  Unwritten nowhere;
  return copy_listing(line, nowhere);
}

void write_listed_json(std::string_view line, int fd) {
  Written out(fd);
  copy_listing(line, out);
}

}  // namespace nolm::cli
