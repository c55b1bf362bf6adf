/*
 * Quotes a plain message as a JSON string and wraps it in a failure.
 */
#include "dispatch/answer.h"

#include "json/writer.h"

namespace nolm::dispatch {

Answer Answer::failure_message(std::string_view message) {
  std::string text;
  text.reserve(message.size() + 2);
  json::TextWriter::append_quoted(text, message);
  return failure(std::move(text));
}

}  // namespace nolm::dispatch
