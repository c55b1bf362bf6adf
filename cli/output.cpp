/*
 * Writes the client's text to its two streams and gives command handlers their shared lookups and
 * messages. The ordinary writers pass through one function that strips terminal pieces when the
 * stream does not show colour; the exact writers skip that step. Stripping goes by shape: a
 * colour, one character and a reset make a mark, as in the bar.
 */
#include "cli/output.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli/wire.h"
#include "json/utf8.h"
#include "json/writer.h"
#include "protocol/render.h"

namespace nolm::cli {

namespace {

// Text with no ESC goes straight out, without a look at the environment or the descriptor.
void write_to(std::FILE* stream, std::string_view text) {
  if (text.find('\x1b') != std::string_view::npos && !styled(::fileno(stream))) {
    const std::string plain = plain_text(text);
    std::fwrite(plain.data(), 1, plain.size(), stream);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stream);
}

// The length of the control sequence at `at` (ESC "[", parameters,
// intermediates, a final byte), or 0 when none begins there.
size_t sequence_length(std::string_view text, size_t at) {
  if (at + 1 >= text.size() || text[at] != '\x1b' || text[at + 1] != '[') return 0;
  // For the bar's opening ESC [ 9 0 m, `i` runs from 2 to 4, stops at the m, and the length is 5.
  size_t i = at + 2;
  while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x3f) ++i;
  if (i >= text.size() || text[i] < 0x40 || text[i] > 0x7e) return 0;
  return i + 1 - at;
}

}  // namespace

void out(std::string_view text) { write_to(stdout, text); }

void out_exact(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void err_exact(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void err(std::string_view text) {
  std::fflush(stdout);
  write_to(stderr, text);
}

bool styled(int fd) {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color && *no_color) return false;
  return ::isatty(fd) == 1;
}

// A dimmed "Linked" keeps its letters, as no reset follows the L, while a bar and its two spaces
// vanish whole. A coloured run of a single character is taken for a mark and dropped, so words
// meant to survive need two or more.
std::string plain_text(std::string_view text) {
  constexpr std::string_view kEnd = "\x1b[0m";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\x1b') {
      out += text[i++];
      continue;
    }
    const size_t length = sequence_length(text, i);
    if (length == 0) {
      ++i;  // a lone ESC
      continue;
    }
    // A coloured mark: one character between a colour and the reset.
    if (text[i + length - 1] == 'm' && text.substr(i, length) != kEnd) {
      size_t mark = i + length;
      if (mark < text.size()) {
        // An invalid byte counts as a mark of one byte.
        auto step = json::utf8_step(text, mark);
        const size_t after = mark + (step.valid ? step.length : 1);
        if (text.substr(after, kEnd.size()) == kEnd) {
          i = after + kEnd.size();
          // Two spaces at most, so deeper indentation after a bar survives.
          for (int n = 0; n < 2 && i < text.size() && text[i] == ' '; ++n) ++i;
          continue;
        }
      }
    }
    i += length;
  }
  return out;
}

std::string on_bar(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    // These two spaces are the ones plain_text removes with the bar, so the two must change
    // together. A text ending in a line break ends in a bar.
    if (c == '\n') out += std::string(kBar) + "  ";
  }
  return out;
}

std::optional<std::string> default_session() {
  const char* value = std::getenv("NOLM_SESSION_ID");
  if (!value || !*value) return std::nullopt;
  std::string_view text(value);
  for (size_t i = 0; i < text.size();) {
    auto step = json::utf8_step(text, i);
    // One bad byte drops the whole value, leaving the caller with no session rather than part of a
    // name.
    if (!step.valid) return std::nullopt;
    i += step.length;
  }
  return std::string(text);
}

std::optional<std::string> session_or_default(std::optional<std::string> named) {
  if (named) return named;
  return default_session();
}

std::string machine_suffix(const protocol::SessionSummary& session) {
  return session.machine ? " on " + *session.machine : std::string();
}

std::string mismatched_answer(const protocol::Response& answer) {
  std::string status;
  json::TextWriter::append_quoted(status, protocol::response_tag(answer));
  return "the app answered " + status + " to a different command — versions may disagree";
}

std::string unexpected_answer(const protocol::Response& answer) {
  std::string text = "unexpected answer from the server: ";
  protocol::render_response(text, answer);
  return text;
}

Result<std::string> local_endpoint() {
  auto endpoint = resolve_endpoint();
  if (!endpoint) return std::unexpected(std::string("could not resolve your home directory"));
  return std::move(*endpoint);
}

}  // namespace nolm::cli
