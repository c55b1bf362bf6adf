/*
 * Reads an SSH client configuration line by line and points one Host block at a new host and port.
 * Each line is a view that keeps its own line end, so appending the views in order gives back the
 * input text. parse_config_line supplies the byte offsets where rewrite_host_block splices a new
 * value, and host_patterns tells it whether a Host line is the wanted one. Nothing here touches
 * the disk or keeps state between calls.
 */
#include "boat/ssh_config_edit.h"

#include <cctype>

#include "base/unicode.h"

namespace nolm::boat {

namespace {

bool ascii_blank(char c) {
  return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r' || c == '\n';
}

// The length of the white-space character at `at` (Unicode white space,
// as ssh's own reading treats the ASCII ones), 0 when it is none.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return ascii_blank(static_cast<char>(c)) ? 1 : 0;
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text counts as no white space, which also keeps the loop
  // below inside the view.
  if (at + len > text.size()) return 0;
  // The mask keeps the lead byte's payload bits: for E3 80 80 it leaves 3, and two six-bit shifts
  // make 0x3000, the ideographic space.
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < len; ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return is_white_space(cp) ? len : 0;
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// `word` must be lower case, since only the file's keyword is folded. A blank line, parsed as
// none, matches nothing.
bool keyword_is(const std::optional<ConfigLine>& parsed, std::string_view word) {
  if (!parsed || parsed->keyword.size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(parsed->keyword[i])) != word[i]) return false;
  }
  return true;
}

// The lines of the text, each with its own line end.
std::vector<std::string_view> config_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // `end` lies one past the newline, so "a\r\nb" gives "a\r\n" and "b", and a final newline adds
    // no empty line.
    end = end == std::string_view::npos ? text.size() : end + 1;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

}  // namespace

std::optional<ConfigLine> parse_config_line(std::string_view line) {
  const std::string_view body = without_line_end(line);
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t w = white_space_at(body, at);
    if (w == 0) break;
    at += w;
  }
  if (at >= body.size()) return std::nullopt;
  const std::size_t key_start = at;
  while (at < body.size() && body[at] != '=' && white_space_at(body, at) == 0) ++at;
  ConfigLine out;
  // Comment lines aren't singled out: "# Port 22" gets the keyword "#", which matches none of the
  // words looked for below.
  out.keyword = std::string(body.substr(key_start, at - key_start));
  while (at < body.size()) {
    if (body[at] == '=') {
      ++at;
      continue;
    }
    const std::size_t w = white_space_at(body, at);
    if (w == 0) break;
    at += w;
  }
  std::size_t end = at;
  if (at < body.size() && body[at] == '"') {
    const std::size_t close = body.find('"', at + 1);
    end = close == std::string_view::npos ? body.size() : close + 1;
  } else {
    while (end < body.size() && white_space_at(body, end) == 0) ++end;
  }
  out.value = std::string(body.substr(at, end - at));
  // Only trailing bytes were cut from `body`, so its offsets hold for `line` too. "  Port = 22"
  // gives 9 and 11.
  out.value_start = at;
  out.value_end = end;
  return out;
}

std::vector<std::string> host_patterns(std::string_view line) {
  std::string_view rest = trim_white_space(line);
  if (rest.size() < 4) return {};
  // Drops the four letters of "Host" unchecked, so callers confirm the keyword first.
  rest.remove_prefix(4);
  std::size_t at = 0;
  while (at < rest.size()) {
    if (rest[at] == '=') {
      ++at;
      continue;
    }
    const std::size_t w = white_space_at(rest, at);
    if (w == 0) break;
    at += w;
  }
  rest.remove_prefix(at);
  if (const auto comment = rest.find(" #"); comment != std::string_view::npos)
    rest = rest.substr(0, comment);
  std::vector<std::string> out;
  for (auto word : split_white_space(rest)) {
    if (!word.empty()) out.emplace_back(word);
  }
  return out;
}

bool config_names_host(std::string_view text, std::string_view alias) {
  for (auto line : config_lines(text)) {
    if (!keyword_is(parse_config_line(line), "host")) continue;
    for (const auto& pattern : host_patterns(line)) {
      if (pattern == alias) return true;
    }
  }
  return false;
}

std::optional<std::string> rewrite_host_block(std::string_view text, std::string_view alias,
                                              std::string_view host, std::uint16_t port) {
  std::string out;
  out.reserve(text.size() + 16);
  bool found = false;      // the target block was met
  bool in_target = false;  // the walk is inside it
  bool had_hostname = false;
  bool had_port = false;
  std::string indent, line_end;
  std::size_t insert_at = 0;
  const std::string port_text = std::to_string(port);

  // Closes the target block, at the next Host or Match line or at the end of the text. Clearing
  // in_target keeps a second call from adding another Port line.
  auto end_target = [&] {
    if (!in_target) return;
    in_target = false;
    if (!had_hostname || had_port || port == 22) return;
    // An empty line_end means HostName was the last line and had no newline, so the break goes
    // before the new Port line instead of after it.
    const std::string line = line_end.empty() ? "\n" + indent + "Port " + port_text
                                              : indent + "Port " + port_text + line_end;
    out.insert(insert_at, line);
  };
  auto replaced = [](std::string_view line, const ConfigLine& parsed, std::string_view value) {
    std::string s(line.substr(0, parsed.value_start));
    s += value;
    s += line.substr(parsed.value_end);
    return s;
  };

  for (auto line : config_lines(text)) {
    auto parsed = parse_config_line(line);
    const bool host_line = keyword_is(parsed, "host");
    if (host_line || keyword_is(parsed, "match")) {
      end_target();
      // `found` stays set after the first match, so a later block with the same alias is copied as
      // it is.
      if (host_line && !found) {
        const auto patterns = host_patterns(line);
        if (patterns.size() == 1 && patterns[0] == alias) found = in_target = true;
      }
      out += line;
      continue;
    }
    if (in_target && !had_hostname && keyword_is(parsed, "hostname")) {
      had_hostname = true;
      out += replaced(line, *parsed, host);
      const std::string_view body = without_line_end(line);
      line_end = std::string(line.substr(body.size()));
      std::size_t lead = 0;
      while (lead < body.size()) {
        const std::size_t w = white_space_at(body, lead);
        if (w == 0) break;
        lead += w;
      }
      indent = std::string(body.substr(0, lead));
      // Later lines are only appended, so this offset still points just after HostName when
      // end_target inserts there.
      insert_at = out.size();
      continue;
    }
    if (in_target && !had_port && keyword_is(parsed, "port")) {
      had_port = true;
      out += replaced(line, *parsed, port_text);
      continue;
    }
    out += line;
  }
  const bool target_had_hostname = found && had_hostname;
  end_target();
  // Without a HostName line the result is none, even if a Port value was already replaced in
  // `out`.
  if (!target_had_hostname) return std::nullopt;
  return out;
}

}  // namespace nolm::boat
