/*
 * Reads tool arguments out of JSON, matches the text a caller gave to a project or bot, and passes
 * requests to the command-line handler for an assistant. The argument readers share one lookup
 * that treats anything but an object as empty. Project matching is a plain search over a list,
 * separate from the coroutine that loads the list. Failures come back as messages in the error
 * half of the Result.
 */
#include <filesystem>

#include "base/unicode.h"
#include "bots/bot_lookups.h"
#include "json/writer.h"
#include "mcp_server/tools/tool_parts.h"
#include "orchestration/machine_local.h"
#include "orchestration/request_handler.h"
#include "protocol/render.h"

namespace nolm::mcp::tools {

namespace {

// The pointer leads into `arguments` and is good only as long as that is. A member set to null is
// found, not missing; the readers' type checks turn it down.
const Json* argument(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

// Bytes outside A to Z must match exactly: "API" equals "api", but "É" differs from "é".
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The last component of the path; none for one that ends in a root or "..".
std::optional<std::string> folder_name(const std::string& path) {
  // "/src/app" gives "app", while "/src/app/" has an empty filename and gives none.
  std::filesystem::path name = std::filesystem::path(path).filename();
  if (name.empty() || name == "..") return std::nullopt;
  return utf8_lossy(name.string());
}

std::string project_names(const projects::ProjectList& projects) {
  std::string out;
  for (const auto& project : projects) {
    if (!out.empty()) out += ", ";
    out += project.name;
  }
  return out;
}

}  // namespace

// Text of nothing but white space counts as missing, yet an accepted value is returned untrimmed.
Result<std::string> required_string_argument(const Json& arguments, std::string_view key) {
  const Json* value = argument(arguments, key);
  if (!value || !value->is_string() ||
      trim_white_space(value->get_ref<const std::string&>()).empty())
    return std::unexpected(std::string(key) + " is required");
  return value->get<std::string>();
}

// A value of another type is treated as absent, not as an error.
std::optional<std::string> optional_text(const Json& arguments, std::string_view key) {
  const Json* value = argument(arguments, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<uint64_t> optional_count(const Json& arguments, std::string_view key) {
  const Json* value = argument(arguments, key);
  // 5.0 and 1e1 are floating-point numbers here, whatever their value.
  if (!value || !value->is_number_integer()) return std::nullopt;
  // The JSON parser holds whole numbers from zero up as unsigned, so the full 64-bit range passes
  // here. The signed path below turns away -1 before the cast could make it 18446744073709551615.
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  int64_t signed_value = value->get<int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<uint64_t>(signed_value);
}

// Three passes run from strict to loose: exact path, name in any ASCII case, folder name in any
// case. Each covers the whole list before the next starts, so for "api" a project named "API" wins
// over an earlier one that merely has a folder "api". Within a pass the first in the list wins.
Result<std::string> match_project(const projects::ProjectList& projects,
                                  const std::optional<std::string>& text) {
  // Blank text is handled like none. The view points into `text`, which outlives it here.
  std::string_view wanted = text ? trim_white_space(*text) : std::string_view();
  if (wanted.empty()) {
    if (projects.empty())
      return std::unexpected(
          std::string("No projects on this machine yet. Add one in Nolm first."));
    // With a single project there is nothing to choose; with more, the error lists the names so
    // that the caller can ask again.
    if (projects.size() == 1) return projects.front().path;
    return std::unexpected("Which project? One of: " + project_names(projects));
  }
  for (const auto& project : projects)
    if (project.path == wanted) return project.path;
  for (const auto& project : projects)
    if (ascii_equal_ignoring_case(project.name, wanted)) return project.path;
  const std::string lowered = to_lower_unicode(wanted);
  for (const auto& project : projects) {
    auto name = folder_name(project.path);
    if (name && to_lower_unicode(*name) == lowered) return project.path;
  }
  return std::unexpected("No project " + std::string(wanted) +
                         ". One of: " + project_names(projects));
}

// Takes the text by value because the load may suspend before it is read, when a caller's
// temporary could be gone.
asio::awaitable<Result<std::string>> resolve_project(std::optional<std::string> text) {
  auto projects_or = co_await projects::list_projects();
  auto projects = CO_TRY(std::move(projects_or));
  co_return match_project(projects, text);
}

asio::awaitable<Result<bots::Bot>> lookup_bot(std::string text) {
  co_return co_await bots::find_bot(std::move(text));
}

asio::awaitable<Result<protocol::Response>> run_assistant_request(protocol::Request request,
                                                                  events::EventSink& sink) {
  // Tested before the handler runs, so a machine-local request has no effect when it comes from an
  // assistant.
  if (orchestration::is_machine_local(request))
    co_return std::unexpected(std::string("not an assistant's request"));
  // No session is proven for an assistant: it acts on the user's own
  // grant, as a terminal does.
  orchestration::RequestContext context{sink, {}};
  protocol::Response answer = co_await orchestration::handle_cli_request(context, request);
  // An Error answer moves to the error half, so a caller that gets a value need not look for that
  // kind.
  if (const auto* error = std::get_if<protocol::response::Error>(&answer))
    co_return std::unexpected(error->message);
  co_return answer;
}

std::string unexpected_answer(const protocol::Response& response) {
  std::string text = "unexpected answer: ";
  protocol::render_response(text, response);
  return text;
}

}  // namespace nolm::mcp::tools
