#pragma once
// What every command handler shares: the calling session, the machine part of
// a session line, the error for an answer of another kind, and listings as
// one pretty JSON array.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/codec.h"
#include "protocol/response.h"
#include "protocol/summaries.h"

namespace nolm::cli {

// Terminal pieces set around informational lines. They reach a terminal
// only: `out` and `err` take them out of what goes to a pipe or a file, or
// anywhere when NO_COLOR is set.
inline constexpr std::string_view kDim = "\x1b[2m";
inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kBar = "\x1b[90m\u2502\x1b[0m";

// Writes to the two streams; standard output is flushed before anything
// goes to standard error, so the two keep their order on one terminal.
void out(std::string_view text);
void err(std::string_view text);
// Standard output and standard error exactly as given, terminal pieces
// included wherever they go: the server commands' texts carry theirs as
// fixed bytes.
void out_exact(std::string_view text);
void err_exact(std::string_view text);

// Whether the stream of this descriptor shows colour: a terminal, and
// NO_COLOR unset or empty.
bool styled(int fd);
// The text without its terminal pieces: every control sequence goes, and a
// coloured mark (a bar, a diamond) goes with the two spaces after it.
std::string plain_text(std::string_view text);
// The lines after the first set on the bar, as a step's detail is shown.
std::string on_bar(std::string_view text);

// NOLM_SESSION_ID when it is set, valid UTF-8 and not empty; used as it stands.
std::optional<std::string> default_session();

// The session the user named (even an empty one), else the calling session.
std::optional<std::string> session_or_default(std::optional<std::string> named);

// " on {machine}" for another machine's session, else empty.
std::string machine_suffix(const protocol::SessionSummary& session);

// "the app answered "{status}" to a different command — versions may disagree".
std::string mismatched_answer(const protocol::Response& answer);

// "unexpected answer from the server: " and the answer rendered whole, for
// the requests that go to this machine's app only.
std::string unexpected_answer(const protocol::Response& answer);

// The app on this machine, whatever --machine names; the failure is "could
// not resolve your home directory".
Result<std::string> local_endpoint();

// The answer of the one kind a command asked for; an error answer gives its
// message, any other answer the mismatch text, a failed exchange its error.
template <class Expected>
Result<Expected> expect_answer(
    Result<protocol::Response> answer,
    std::string (*mismatch)(const protocol::Response&) = mismatched_answer) {
  if (!answer) return std::unexpected(std::move(answer).error());
  if (auto* wanted = std::get_if<Expected>(&*answer)) return std::move(*wanted);
  if (auto* refused = std::get_if<protocol::response::Error>(&*answer)) {
    return std::unexpected(std::move(refused->message));
  }
  return std::unexpected(mismatch(*answer));
}

// The records as one JSON array, two-space indent, and a newline, on
// standard output.
template <class T>
void print_json_list(const std::vector<T>& records) {
  std::string text = json::to_pretty_string(records);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// A listing: the JSON array with `json`, else `empty` on standard error for
// no records, else one text per record from `row` on standard output.
template <class T, class Row>
void print_listing(const std::vector<T>& records, bool json, std::string_view empty, Row row) {
  if (json) {
    print_json_list(records);
    return;
  }
  if (records.empty()) {
    err(empty);
    return;
  }
  std::string text;
  for (const T& record : records) text += row(record);
  out(text);
}

}  // namespace nolm::cli
