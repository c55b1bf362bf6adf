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
  size_t taken() const { return at_; }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// The pretty text, gathered at the front of the room the line was moved up
// in: each piece is written only once the part of the line it stands for is
// taken, and no session grows by more than kSessionGrowth, so with that much
// room per session the text never reaches what is still to be read. A piece
// of the line is moved rather than copied, as it may overlap its place.
class Gathered {
 public:
  explicit Gathered(char* room) : start_(room), at_(room) {}

  template <size_t N>
  void add(const char (&literal)[N]) {
    std::memcpy(at_, literal, N - 1);
    at_ += N - 1;
  }
  void add(std::string_view piece) {
    std::memmove(at_, piece.data(), piece.size());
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
  if (in.take(",\"held\":true")) out.add(",\n    \"held\": true");
  if (!in.take("}")) return false;
  out.add("\n  }");
  return true;
}

constexpr char kListedHead[] = "{\"status\":\"listed\",\"sessions\":[";

// The most a session's pretty text is longer than its line: six bytes for
// each of the twelve fields, three to open it and three to close it.
constexpr size_t kSessionGrowth = 6 * 12 + 3 + 3;

// How far a failed reading got while what it wrote still stands for what it
// took: the text's first `out` bytes for the line's first `in`.
struct Reached {
  size_t out = 0;
  size_t in = 0;
};

// The listing read into `out`, or where a failed reading leaves the line to
// be put back from. The machines not answering come after the sessions and
// write nothing, so their failure goes back to the end of the sessions.
bool copy_listing(Cursor& in, Gathered& out, std::vector<std::string>& unanswered,
                  Reached& reached) {
  auto here = [&] {
    reached = {out.size(), in.taken()};
    return false;
  };
  if (!in.take(kListedHead)) return here();
  if (in.take("]")) {
    out.add("[]");
  } else {
    out.add("[");
    do {
      out.add("\n  ");
      if (!copy_session(in, out)) return here();
    } while (in.take(",") && (out.add(","), true));
    if (!in.take("]")) return here();
    out.add("\n]");
  }
  out.add("\n");
  here();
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

// The line put back in place from a reading that failed at `reached`: what
// it wrote, without the white space it added, is what it took after the
// head; the rest of the line is still where it was moved to.
size_t put_back(char* room, size_t shift, size_t line_size, Reached reached) {
  if (reached.in == 0) {
    std::memmove(room, room + shift, line_size);
    return line_size;
  }
  size_t kept = 0;
  bool quoted = false;
  // The text's "[" stands for the whole head.
  for (size_t i = 1; i < reached.out; ++i) {
    const char c = room[i];
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == ' ' || c == '\n')) continue;
    room[kept++] = c;
  }
  constexpr size_t head = sizeof kListedHead - 1;
  std::memmove(room + head, room, kept);
  std::memcpy(room, kListedHead, head);
  std::memmove(room + reached.in, room + shift + reached.in, line_size - reached.in);
  return line_size;
}

}  // namespace

std::optional<ListedJson> listed_json(std::string& line) {
  ListedJson listed;
  bool taken = false;
  const size_t size = line.size();
  // Every session opens with a brace, so there is room for one more per brace.
  size_t braces = 0;
  const char* end = line.data() + size;
  for (const char* at = line.data();
       (at = static_cast<const char*>(std::memchr(at, '{', static_cast<size_t>(end - at)))); ++at)
    ++braces;
  const size_t shift = kSessionGrowth * braces + 64;
  line.resize_and_overwrite(size + shift, [&](char* room, size_t) {
    // The line moves up by the room the text may need, and the text is
    // gathered from the front over what has been read: a listing's pages
    // are touched once, not once for the line and again for the text.
    std::memmove(room + shift, room, size);
    Cursor in(std::string_view(room + shift, size));
    Gathered out(room);
    Reached reached;
    taken = copy_listing(in, out, listed.unanswered, reached);
    if (taken) return out.size();
    return put_back(room, shift, size, reached);
  });
  if (!taken) return std::nullopt;
  listed.text = std::move(line);
  return listed;
}

}  // namespace nolm::cli
