#include "cli/output.h"

#include <cstdlib>

#include "cli/wire.h"
#include "json/utf8.h"
#include "json/writer.h"
#include "protocol/render.h"

namespace nolm::cli {

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void err(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::optional<std::string> default_session() {
  const char* value = std::getenv("NOLM_SESSION_ID");
  if (!value || !*value) return std::nullopt;
  std::string_view text(value);
  for (size_t i = 0; i < text.size();) {
    auto step = json::utf8_step(text, i);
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
