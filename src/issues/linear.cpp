/*
 * Sends Linear's GraphQL requests through linear_graphql, which turns transport, status and
 * GraphQL errors into one failure type, and reads the answers into issue records. Listing,
 * fetching and updating each build variables, pass a constant document and hand the returned nodes
 * to the parse functions; an update then fetches the issue again for its result. The readers take
 * missing or mistyped members as empty values, so a partial answer still gives an issue as long as
 * it has an identifier. The endpoint is the only changeable state shared between calls, and a
 * mutex guards it.
 */
#include "issues/linear.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "base/unicode.h"
#include "http/http_client.h"
#include "issues/issue_ids.h"
#include "issues/json_members.h"

namespace nolm::issues {

namespace {

using Json = nlohmann::json;
using namespace members;

// The endpoint stays empty until the first read or set, so the environment is consulted at most
// once, and not at all when set_linear_endpoint comes first.
struct EndpointCell {
  std::mutex lock;
  std::optional<LinearEndpoint> endpoint;  // guarded by lock
};
EndpointCell& endpoint_cell() {
  // Never deleted, so the cell stays usable for code that still runs while statics are destroyed
  // at exit.
  static auto* cell = new EndpointCell();
  return *cell;
}

// The match is exact, case included: "started" gives Started, while "Started" or a type not in the
// table gives Other.
IssueStateKind state_kind(std::string_view type) {
  static constexpr std::pair<std::string_view, IssueStateKind> kKinds[] = {
      {"triage", IssueStateKind::Triage},       {"backlog", IssueStateKind::Backlog},
      {"unstarted", IssueStateKind::Unstarted}, {"started", IssueStateKind::Started},
      {"completed", IssueStateKind::Completed}, {"canceled", IssueStateKind::Canceled},
  };
  for (const auto& [name, kind] : kKinds) {
    if (name == type) return kind;
  }
  return IssueStateKind::Other;
}

// The inverse of linear_priority; the two must change together. Without a default case a compiler
// can point out a priority missing here, and the return after the switch covers values outside the
// enum.
int priority_number(IssuePriority p) {
  switch (p) {
    case IssuePriority::Urgent:
      return 1;
    case IssuePriority::High:
      return 2;
    case IssuePriority::Medium:
      return 3;
    case IssuePriority::Low:
      return 4;
    case IssuePriority::None:
      return 0;
  }
  return 0;
}

// The check for empty text is needed because all_of holds for an empty range.
bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Key "ENG" and number 12 give {"team":{"key":{"eq":"ENG"}},"number":{"eq":12}}. The doubled
// braces matter: nlohmann reads a list of name and value pairs as an object.
Json key_filter(const LinearIdentifier& id) {
  return {{"team", {{"key", {{"eq", id.key}}}}}, {"number", {{"eq", id.number}}}};
}

}  // namespace

// ---------------------------------------------------------------- documents

const std::string_view kLinearViewerQuery = "\nquery{viewer{id name organization{name}}}\n";

// Holds what parse_linear_issue reads apart from team and project, which each document adds for
// itself because the detail needs more of the team. It is a macro so that the pieces join as
// adjacent string literals at compile time. An issue carries at most ten labels, and pull requests
// from at most twenty attachments. A field dropped here reads as empty and raises no error.
#define NOLM_LINEAR_ISSUE_FIELDS(extra)                          \
  "  id identifier title url priority createdAt updatedAt" extra \
  "\n"                                                           \
  "  state{id name type color}\n"                                \
  "  assignee{name avatarUrl}\n"                                 \
  "  creator{name avatarUrl}\n"                                  \
  "  labels(first:10){nodes{name color}}\n"                      \
  "  attachments(first:20){nodes{url}}\n"

// The states and their positions feed read_team_states; at most fifty states and fifty comments
// arrive, with no request for a further page.
#define NOLM_LINEAR_DETAIL_FIELDS                                      \
  NOLM_LINEAR_ISSUE_FIELDS(" description")                             \
  "  team{key states(first:50){nodes{id name type color position}}}\n" \
  "  project{name}\n"                                                  \
  "  comments(first:50){nodes{body createdAt url user{name avatarUrl}}}\n"

const std::string_view kLinearListQuery =
    "\nquery($filter:IssueFilter,$first:Int!){\n"
    " issues(filter:$filter,first:$first,orderBy:createdAt){nodes{\n" NOLM_LINEAR_ISSUE_FIELDS("")
    "  team{key}\n"
    "  project{name}\n"
    " }}}\n";

const std::string_view kLinearIssueByIdQuery =
    "\nquery($id:String!){\n"
    " issue(id:$id){\n" NOLM_LINEAR_DETAIL_FIELDS " }}\n";

// Answers with a list of nodes where the query by id answers with a single issue, so
// fetch_linear_issue reads the two differently.
const std::string_view kLinearIssueByKeyQuery =
    "\nquery($key:String!,$number:Float!){\n"
    " issues(filter:{team:{key:{eq:$key}},number:{eq:$number}},first:1){nodes{"
    "\n" NOLM_LINEAR_DETAIL_FIELDS " }}}\n";

// Asks for the success flag alone; the changed issue comes from the fetch that follows.
const std::string_view kLinearUpdateMutation =
    "\nmutation($id:String!,$input:IssueUpdateInput!){\n"
    " issueUpdate(id:$id,input:$input){success}}\n";

#undef NOLM_LINEAR_DETAIL_FIELDS
#undef NOLM_LINEAR_ISSUE_FIELDS

// ---------------------------------------------------------------- client

bool fits_in_header(std::string_view key) {
  return std::ranges::none_of(key, [](char c) {
    // Where char is signed, the bytes of non-ASCII characters are negative and would count as
    // below 0x20 without the cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

IssueUnavailable linear_status_failure(long status) {
  return unavailable::Other{"Linear answered " + http::status_text(status)};
}

LinearEndpoint linear_endpoint() {
  EndpointCell& cell = endpoint_cell();
  std::lock_guard guard(cell.lock);
  // Starts from the defaults and lets each variable replace its own member; a variable set to
  // empty text counts as unset. The caller gets a copy, which it can use after the lock is
  // released.
  if (!cell.endpoint) {
    cell.endpoint.emplace();
    if (const char* url = std::getenv("NOLM_LINEAR_URL"); url && *url) cell.endpoint->url = url;
    if (const char* host = std::getenv("NOLM_LINEAR_UPLOAD_HOST"); host && *host)
      cell.endpoint->upload_host = host;
  }
  return *cell.endpoint;
}

// Replaces every member, time limit and answer size included. A request already under way keeps
// the copy it took.
void set_linear_endpoint(LinearEndpoint endpoint) {
  EndpointCell& cell = endpoint_cell();
  std::lock_guard guard(cell.lock);
  cell.endpoint = std::move(endpoint);
}

// None means that the answer reports no error, which includes an empty "errors" list. An error
// without a readable message still counts as one and gets a fixed text; only the first error is
// reported.
std::optional<std::string> linear_error_message(const Json& answer) {
  const Json* errors = member(answer, "errors");
  if (!errors || !errors->is_array() || errors->empty()) return std::nullopt;
  const Json* message = member(errors->front(), "message");
  if (message && message->is_string()) return message->get<std::string>();
  return "Linear rejected the query";
}

asio::awaitable<Outcome<Json>> linear_graphql(std::string key, std::string query, Json variables) {
  // Checked before the request is built, because the key is pasted into a header line as it
  // stands.
  if (!fits_in_header(key)) {
    co_return std::unexpected(
        unavailable::Offline{"the key holds a line break or another control character"});
  }
  const LinearEndpoint endpoint = linear_endpoint();
  http::HttpRequest request;
  request.method = "POST";
  request.url = endpoint.url;
  // "Accept:" keeps curl from adding one: nothing goes out but the key and
  // the body type.
  request.headers = {"Authorization: " + key, "Content-Type: application/json", "Accept:"};
  request.body = Json{{"query", std::move(query)}, {"variables", std::move(variables)}}.dump();
  request.timeout = endpoint.limit;
  request.max_body = endpoint.max_answer;
  auto response = co_await http::http_send(std::move(request));
  if (!response) {
    // Linear did answer in this case, so it is not reported as offline.
    if (response.error().kind == http::HttpFailureKind::too_large)
      co_return std::unexpected(unavailable::Other{"Linear's " + response.error().text});
    co_return std::unexpected(unavailable::Offline{response.error().text});
  }
  // With false as the third argument a body that is not JSON gives a discarded value instead of an
  // exception. Turned into null, it has no members, so the status decides: an HTML page sent with
  // 502 ends as a status failure.
  Json answer = Json::parse(response->body, nullptr, false);
  if (answer.is_discarded()) answer = nullptr;
  if (response->status == 401 || response->status == 403)
    co_return std::unexpected(unavailable::Unauthorized{});
  // Looked at before the general status check, since the error's own message says more than a
  // status text. It also makes an answer with status 200 fail when it lists errors, even if "data"
  // came along.
  if (auto message = linear_error_message(answer)) {
    // Lower case first, so that "Authentication required" is recognised as well.
    const std::string lower = to_lower_unicode(*message);
    if (lower.find("authentication") != std::string::npos ||
        lower.find("unauthorized") != std::string::npos) {
      co_return std::unexpected(unavailable::Unauthorized{});
    }
    co_return std::unexpected(unavailable::Other{std::move(*message)});
  }
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(linear_status_failure(response->status));
  const Json* data = member(answer, "data");
  // A missing "data" is still a success here; graphql_nodes finds nothing in the null, so a
  // listing comes out empty.
  co_return data ? *data : Json(nullptr);
}

// ---------------------------------------------------------------- readers

std::optional<IssuePerson> read_linear_person(const Json* user) {
  if (!present(user)) return std::nullopt;
  IssuePerson person{text_of(user, "name"), std::nullopt};
  // An empty address counts as no avatar.
  if (std::string avatar = text_of(user, "avatarUrl"); !avatar.empty())
    person.avatar = std::move(avatar);
  return person;
}

IssueState read_linear_state(const Json* state) {
  // Gives a complete state rather than none, so an issue without one can still be shown; its id is
  // empty.
  if (!present(state)) return {"", "Unknown", IssueStateKind::Other, ""};
  return {text_of(state, "id"), text_of(state, "name"), state_kind(text_of(state, "type")),
          text_of(state, "color")};
}

// Copies the nodes, so they outlive the answer. A member missing at either level passes through as
// a null pointer and ends as an empty list.
std::vector<nlohmann::json> graphql_nodes(const Json& value, const char* name) {
  const Json* nodes = member(member(value, name), "nodes");
  if (!nodes || !nodes->is_array()) return {};
  return std::vector<Json>(nodes->begin(), nodes->end());
}

std::vector<IssueState> read_team_states(const Json& team) {
  struct Placed {
    IssueState state;
    double position;
  };
  std::vector<Placed> placed;
  for (const Json& node : graphql_nodes(team, "states")) {
    // Without an id the state could not be sent back as "stateId" in an update.
    if (text_of(node, "id").empty()) continue;
    const Json* at = member(node, "position");
    placed.push_back({read_linear_state(&node), at && at->is_number() ? at->get<double>() : 0.0});
  }
  // Kinds follow the order in which the enum declares them, and positions are compared only within
  // a kind. strong_order gives doubles the total order that a sort needs; equal entries keep the
  // order they arrived in.
  std::ranges::stable_sort(placed, [](const Placed& a, const Placed& b) {
    if (a.state.kind != b.state.kind) return a.state.kind < b.state.kind;
    return std::strong_order(a.position, b.position) < 0;
  });
  std::vector<IssueState> out;
  for (auto& p : placed) out.push_back(std::move(p.state));
  return out;
}

IssuePriority linear_priority(const Json* number) {
  if (!number || !number->is_number()) return IssuePriority::None;
  // The fraction is dropped, so 2.9 reads as High. Staying in double avoids converting a number
  // too large for an integer type.
  const double whole = std::trunc(number->get<double>());
  if (whole == 1) return IssuePriority::Urgent;
  if (whole == 2) return IssuePriority::High;
  if (whole == 3) return IssuePriority::Medium;
  if (whole == 4) return IssuePriority::Low;
  return IssuePriority::None;
}

std::optional<uint32_t> github_pull_number(std::string_view url) {
  // The slash belongs to the prefix, so a longer host name that merely begins with the address
  // does not match.
  const std::string base = github_web_address() + "/";
  if (!url.starts_with(base)) return std::nullopt;
  url.remove_prefix(base.size());
  std::string_view segments[4];
  // Each of the first three segments needs a slash after it. Past the base, "a/b/pull/12/files"
  // splits into "a", "b", "pull" and "12", and the tail is ignored; "a/b/pull" gives none.
  for (int i = 0; i < 3; ++i) {
    const size_t slash = url.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    segments[i] = url.substr(0, slash);
    url.remove_prefix(slash + 1);
  }
  if (segments[0].empty() || segments[1].empty() || segments[2] != "pull") return std::nullopt;
  segments[3] = url.substr(0, url.find('/'));
  // A query or fragment may follow the number directly: "12#note" gives 12.
  std::string_view number = segments[3].substr(0, segments[3].find_first_of("?#"));
  if (!all_digits(number)) return std::nullopt;
  uint64_t n = 0;
  for (char c : number) {
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so n is at most UINT32_MAX before the next multiplication and
    // cannot overflow 64 bits. 4294967296 gives none.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

std::optional<Issue> parse_linear_issue(const Json& node) {
  std::string identifier = text_of(node, "identifier");
  // The one member an issue cannot do without; the others may end up empty.
  if (identifier.empty()) return std::nullopt;
  Issue out;
  out.tracker = IssueTracker::Linear;
  out.id = text_of(node, "id");
  out.identifier = std::move(identifier);
  out.title = text_of(node, "title");
  out.url = text_of(node, "url");
  out.state = read_linear_state(member(node, "state"));
  out.priority = linear_priority(member(node, "priority"));
  out.assignee = read_linear_person(member(node, "assignee"));
  out.author = read_linear_person(member(node, "creator"));
  for (const Json& label : graphql_nodes(node, "labels"))
    out.labels.push_back({text_of(label, "name"), text_of(label, "color")});
  if (const Json* team = member(node, "team"); present(team)) out.team = text_of(team, "key");
  if (const Json* project = member(node, "project"); present(project))
    out.project = text_of(project, "name");
  out.updated_at = text_of(node, "updatedAt");
  out.created_at = text_of(node, "createdAt");
  for (const Json& attachment : graphql_nodes(node, "attachments")) {
    if (auto n = github_pull_number(text_of(attachment, "url"))) out.pull_requests.push_back(*n);
  }
  // Sorted first because unique drops only neighbouring duplicates: 7, 3, 7 becomes 3, 7. The
  // leftover tail it returns is then erased.
  std::ranges::sort(out.pull_requests);
  auto [first, last] = std::ranges::unique(out.pull_requests);
  out.pull_requests.erase(first, last);
  return out;
}

IssueComment parse_linear_comment(const Json& comment) {
  IssueComment out;
  out.author =
      read_linear_person(member(comment, "user")).value_or(IssuePerson{"Unknown", std::nullopt});
  out.body = text_of(comment, "body");
  out.created_at = text_of(comment, "createdAt");
  if (std::string url = text_of(comment, "url"); !url.empty()) out.url = std::move(url);
  return out;
}

// The asked text serves only to name the issue in the failure message.
Outcome<IssueDetail> parse_linear_issue_detail(const Json& node, std::string_view asked) {
  auto issue = parse_linear_issue(node);
  if (!issue) return std::unexpected(unavailable::Other{"Could not read " + std::string(asked)});
  IssueDetail detail{std::move(*issue), std::nullopt, {}, {}};
  // The trimmed view points into a temporary string, so it is copied into d within the same
  // expression.
  if (std::string d(trim_white_space(text_of(node, "description"))); !d.empty())
    detail.description = std::move(d);
  for (const Json& c : graphql_nodes(node, "comments"))
    detail.comments.push_back(parse_linear_comment(c));
  // Stamps are compared as text, which agrees with time order while they share one ISO 8601 form
  // and time zone. A comment without a stamp comes first.
  std::ranges::stable_sort(detail.comments, [](const IssueComment& a, const IssueComment& b) {
    return a.created_at < b.created_at;
  });
  if (const Json* team = member(node, "team"); present(team))
    detail.states = read_team_states(*team);
  return detail;
}

// The members of the filter apply together, and only the entries under "or" are alternatives. A
// scope other than Assigned or Created adds no condition on a person.
Json linear_issue_filter(const IssueQuery& query) {
  Json filter = Json::object();
  const Json me = {{"isMe", {{"eq", true}}}};
  if (query.scope == IssueScope::Assigned) filter["assignee"] = me;
  if (query.scope == IssueScope::Created) filter["creator"] = me;
  // Unsettled is asked for as "neither completed nor canceled", so a state type that state_kind
  // does not know is listed too.
  filter["state"] = {
      {"type", {{query.settled ? "in" : "nin", Json::array({"completed", "canceled"})}}}};
  if (query.team_id && !query.team_id->empty()) filter["team"] = {{"id", {{"eq", *query.team_id}}}};
  if (query.project_id && !query.project_id->empty())
    filter["project"] = {{"id", {{"eq", *query.project_id}}}};
  // Copied into a string because value_or returns a temporary that the trimmed view would outlive.
  const std::string text(trim_white_space(query.text.value_or("")));
  if (!text.empty()) {
    Json any = Json::array({{{"title", {{"containsIgnoreCase", text}}}},
                            {{"description", {{"containsIgnoreCase", text}}}}});
    // Text that parses as an identifier also matches the issue itself, even when no title or
    // description mentions it.
    if (auto id = parse_linear_identifier(text)) any.push_back(key_filter(*id));
    filter["or"] = std::move(any);
  }
  return filter;
}

// An absent priority leaves the member out and so the issue's priority alone, while
// IssuePriority::None is sent as 0. None is returned when there is nothing to send.
std::optional<Json> linear_update_input(const std::optional<std::string>& state_id,
                                        const std::optional<IssuePriority>& priority) {
  if (!state_id && !priority) return std::nullopt;
  Json input = Json::object();
  if (state_id) input["stateId"] = *state_id;
  if (priority) input["priority"] = priority_number(*priority);
  return input;
}

// ---------------------------------------------------------------- operations

asio::awaitable<Outcome<std::vector<Issue>>> list_linear_issues(std::string key, IssueQuery query,
                                                                uint32_t limit) {
  Json variables = {{"filter", linear_issue_filter(query)}, {"first", limit}};
  auto data_or =
      co_await linear_graphql(std::move(key), std::string(kLinearListQuery), std::move(variables));
  auto data = CO_TRY(std::move(data_or));
  std::vector<Issue> issues;
  for (const Json& node : graphql_nodes(data, "issues")) {
    // A node without an identifier is skipped and does not fail the listing.
    if (auto issue = parse_linear_issue(node)) issues.push_back(std::move(*issue));
  }
  // The limit has already been applied by creation time, so this orders only the issues that
  // arrived. Being stable, it keeps their order within a priority; a settled listing stays as
  // Linear sent it.
  if (!query.settled) {
    std::ranges::stable_sort(
        issues, [](const Issue& a, const Issue& b) { return a.priority < b.priority; });
  }
  co_return issues;
}

asio::awaitable<Outcome<IssueDetail>> fetch_linear_issue(std::string key,
                                                         std::optional<std::string> id,
                                                         std::string identifier) {
  // The id is tried first, and only when it is a UUID. A failed request or a null issue falls
  // through to the identifier, so the first failure is logged and the second request decides the
  // result.
  if (id && !id->empty() && is_uuid(*id)) {
    Json variables = {{"id", *id}};
    // The key is copied here because the lookup by identifier may still need it.
    auto data =
        co_await linear_graphql(key, std::string(kLinearIssueByIdQuery), std::move(variables));
    if (!data) {
      log_line("[issue " + log_safe(identifier) + "] by id: " + log_safe(diagnostic(data.error())));
    } else if (const Json* issue = member(*data, "issue"); present(issue)) {
      co_return parse_linear_issue_detail(*issue, identifier);
    }
  }
  auto parsed = parse_linear_identifier(identifier);
  if (!parsed)
    co_return std::unexpected(unavailable::Other{identifier + " is not an issue identifier"});
  Json variables = {{"key", parsed->key}, {"number", parsed->number}};
  auto data_or = co_await linear_graphql(std::move(key), std::string(kLinearIssueByKeyQuery),
                                         std::move(variables));
  auto data = CO_TRY(std::move(data_or));
  auto nodes = graphql_nodes(data, "issues");
  if (nodes.empty()) co_return std::unexpected(unavailable::Other{"No issue " + identifier});
  co_return parse_linear_issue_detail(nodes.front(), identifier);
}

asio::awaitable<Outcome<IssueDetail>> update_linear_issue(std::string key, std::string id,
                                                          std::string identifier,
                                                          std::optional<std::string> state_id,
                                                          std::optional<IssuePriority> priority) {
  auto input = linear_update_input(state_id, priority);
  // Refused before any request goes out.
  if (!input) co_return std::unexpected(unavailable::Other{"Nothing to change"});
  Json variables = {{"id", id}, {"input", std::move(*input)}};
  auto data_or =
      co_await linear_graphql(key, std::string(kLinearUpdateMutation), std::move(variables));
  auto data = CO_TRY(std::move(data_or));
  const Json::json_pointer success("/issueUpdate/success");
  // The order matters: at() throws when the path is missing, so contains() has to come first. Only
  // a JSON true passes, not 1 or "true".
  if (!data.is_object() || !data.contains(success) || data.at(success) != Json(true))
    co_return std::unexpected(unavailable::Other{"Linear refused the change"});
  // Returns the issue as Linear now holds it. A failure from this fetch does not mean that the
  // change was undone.
  co_return co_await fetch_linear_issue(std::move(key), std::move(id), std::move(identifier));
}

}  // namespace nolm::issues
