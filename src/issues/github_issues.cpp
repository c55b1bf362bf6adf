/*
 * Reads and changes GitHub issues by running the gh command line tool and turning its JSON into
 * issue records. An operation builds its arguments, runs them through gh_json or run_issue_gh, and
 * hands the parsed answer to the parse functions. When gh does not know a requested field, gh_json
 * asks again without it, and listing and fetching then get linked pull requests through a GraphQL
 * query. Refused field names and the signed-in account are cached for the whole process, each
 * behind its own lock, until forget_github_caches clears them.
 */
#include "issues/github_issues.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "base/unicode.h"
#include "git/repo_queries.h"
#include "github/gh/gh_run.h"
#include "harness/binpath.h"
#include "issues/issue_ids.h"
#include "issues/json_members.h"
#include "store/data_dir.h"

namespace nolm::issues {

namespace {

using Json = nlohmann::json;
using namespace members;

// ---------------------------------------------------------------- caches

struct GithubCaches {
  std::shared_mutex refused_lock;
  // Holds each name once, in the order learned.
  std::vector<std::string> refused;  // guarded by refused_lock
  std::shared_mutex account_lock;
  // Two levels: an empty outer optional means not asked yet, a set outer with an empty inner means
  // known to have no account.
  std::optional<std::optional<settings::TrackerAccount>> account;  // guarded by account_lock
};
// Allocated once and never freed, so the locks stay valid even for code that runs during static
// destruction.
GithubCaches& caches() {
  static auto* c = new GithubCaches();
  return *c;
}

// The search and the insert share one exclusive lock, so two callers that learn the same name at
// once still store it once.
void learn_refused(const std::vector<std::string>& names) {
  GithubCaches& c = caches();
  std::unique_lock guard(c.refused_lock);
  for (const auto& name : names) {
    if (std::ranges::find(c.refused, name) == c.refused.end()) c.refused.push_back(name);
  }
}

// "a,b" gives "a" and "b", and an empty text gives one empty piece. The pieces are views, so the
// text passed in must outlive them.
std::vector<std::string_view> split_fields(std::string_view fields) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t comma = fields.find(',', start);
    // Without a further comma, npos is passed on as the length and takes the rest of the text.
    out.push_back(fields.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

bool holds(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

std::string joined(const std::vector<std::string>& names, std::string_view glue) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += glue;
    out += n;
  }
  return out;
}

// The match is exact and in upper case; another name, or none, gets the last colour.
std::string issue_type_color(std::string_view name) {
  struct Entry {
    std::string_view name;
    std::string_view color;
  };
  static constexpr Entry kColors[] = {
      {"RED", "#d1242f"},  {"ORANGE", "#bc4c00"}, {"YELLOW", "#9a6700"}, {"GREEN", "#1a7f37"},
      {"BLUE", "#0969da"}, {"PURPLE", "#8250df"}, {"PINK", "#bf3989"},
  };
  for (const auto& e : kColors) {
    if (e.name == name) return std::string(e.color);
  }
  return "#59636e";
}

Outcome<std::string> unavailable_data_dir(const Result<std::filesystem::path>& dir) {
  if (!dir) return std::unexpected(unavailable::Other{dir.error()});
  return utf8_lossy(dir->string());
}

}  // namespace

// ---------------------------------------------------------------- runner

asio::awaitable<Outcome<std::string>> gh_work_dir() {
  co_return unavailable_data_dir(co_await store::resolve_data_dir());
}

// Separates "gh is missing or not signed in" from the rest. Other must carry gh's text unchanged,
// since gh_json searches it for refused field names. The sign-in phrases are matched in lower
// case, so their capitals do not matter.
IssueUnavailable sort_gh_failure(const github::GhFailure& failure) {
  if (failure.text.starts_with(github::kGhNotFound)) return unavailable::NotConnected{};
  const std::string lower = to_lower_unicode(failure.text);
  if (lower.find("gh auth login") != std::string::npos ||
      lower.find("authentication token") != std::string::npos)
    return unavailable::NotConnected{};
  return unavailable::Other{failure.text};
}

asio::awaitable<Outcome<std::string>> run_issue_gh(std::string folder,
                                                   std::vector<std::string> args) {
  // No time limit: an issue command waits for gh to exit. The output cap
  // stays, so a host that answers without end cannot fill the memory.
  auto out = co_await github::run_gh(std::move(folder), std::move(args), std::nullopt);
  if (!out) co_return std::unexpected(sort_gh_failure(out.error()));
  co_return std::move(*out);
}

// Returns nullopt when the text is not about an unknown field, otherwise the names to leave out.
// For example, asked "number,issueType", with issueType named as unknown and an available list of
// number and title, gives issueType. Comparing the request with that list finds several unknown
// fields in one go, where gh's message names one.
std::optional<std::vector<std::string>> refused_json_fields(std::string_view text,
                                                            std::string_view asked) {
  static constexpr std::string_view kMarker = "Unknown JSON field: \"";
  const size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kMarker.size());
  size_t end = rest.find('"');
  // With no closing quote in the rest, the name ends where the next such message starts. The first
  // 20 characters of the marker leave out its own quote, which could not be found here. When there
  // is no next message, find gives npos and min picks the end of the text.
  if (end == std::string_view::npos) end = std::min(rest.find(kMarker.substr(0, 20)), rest.size());
  const std::string named(rest.substr(0, end));
  std::vector<std::string> out;
  const size_t heading = text.find("Available fields:");
  if (heading != std::string_view::npos) {
    auto available =
        split_white_space(text.substr(heading + std::string_view("Available fields:").size()));
    // Against an empty list every asked field would look refused, so then only the named one
    // counts.
    if (!available.empty()) {
      for (std::string_view piece : split_fields(asked)) {
        if (std::ranges::find(available, piece) == available.end() && !holds(out, piece))
          out.emplace_back(piece);
      }
    }
  }
  // Added even when the list is missing or disagrees, so a recognised message yields at least one
  // name.
  if (!holds(out, named)) out.push_back(named);
  return out;
}

// Keeps the order of the fields: "number,title,issueType" without issueType gives "number,title".
// When all are refused the result is empty.
std::string json_fields_arg(std::string_view fields, const std::vector<std::string>& names) {
  std::string out;
  bool first = true;
  for (std::string_view piece : split_fields(fields)) {
    if (holds(names, piece)) continue;
    if (!first) out += ',';
    out += piece;
    first = false;
  }
  return out;
}

// Returns a copy, so no lock is held while a caller waits for gh.
std::vector<std::string> refused_gh_fields() {
  GithubCaches& c = caches();
  std::shared_lock guard(c.refused_lock);
  return c.refused;
}

// Runs gh with --json and, after an unknown-field failure, again with fewer fields. It starts from
// the names refused in earlier calls, so a field learned once costs no further failed run. Other
// failures are returned at once.
asio::awaitable<Outcome<GhJsonAnswer>> gh_json(std::string folder, std::vector<std::string> args,
                                               std::string fields) {
  std::vector<std::string> refused = refused_gh_fields();
  // One run for each field that could be refused, plus one: three fields allow four runs. The
  // bound also ends the loop if gh keeps refusing without the request getting shorter.
  const size_t runs = split_fields(fields).size() + 1;
  for (size_t run = 0; run < runs; ++run) {
    std::string asked = json_fields_arg(fields, refused);
    // A fresh copy for each run, because the command is moved into the call.
    std::vector<std::string> command = args;
    command.emplace_back("--json");
    command.push_back(asked);
    auto out = co_await run_issue_gh(folder, std::move(command));
    if (out) {
      GhJsonAnswer answer{std::move(*out), {}};
      // Reports the fields of this request that were not asked for, also those refused in earlier
      // calls, so that the caller can get them another way.
      for (std::string_view piece : split_fields(fields)) {
        if (holds(refused, piece)) answer.left_out.emplace_back(piece);
      }
      co_return answer;
    }
    const auto* other = std::get_if<unavailable::Other>(&out.error());
    if (!other) co_return std::unexpected(out.error());
    auto names = refused_json_fields(other->detail, asked);
    if (!names) co_return std::unexpected(out.error());
    // Must come before the loop below, which moves the names away.
    learn_refused(*names);
    for (auto& name : *names) {
      if (!holds(refused, name)) refused.push_back(std::move(name));
    }
  }
  co_return std::unexpected(
      unavailable::Other{"this gh refuses the --json fields " + joined(refused, ", ")});
}

std::optional<std::optional<settings::TrackerAccount>> cached_github_account() {
  GithubCaches& c = caches();
  std::shared_lock guard(c.account_lock);
  return c.account;
}

// Passing nullopt records "no account" as an answer; only forget_github_caches returns the cache
// to "not asked yet".
void remember_github_account(std::optional<settings::TrackerAccount> account) {
  GithubCaches& c = caches();
  std::unique_lock guard(c.account_lock);
  c.account = std::move(account);
}

void forget_github_caches() {
  GithubCaches& c = caches();
  {
    // The block releases this lock before the next one is taken, so the two are not held together
    // and need no locking order.
    std::unique_lock guard(c.account_lock);
    c.account.reset();
  }
  std::unique_lock guard(c.refused_lock);
  c.refused.clear();
}

// ---------------------------------------------------------------- readers

std::string github_web_address() { return "https://" + git::github_host(); }

// Without a login there is no person. The login also stands in for a missing name and forms the
// avatar address.
std::optional<IssuePerson> parse_github_person(const Json& user) {
  std::string login = text_of(user, "login");
  if (login.empty()) return std::nullopt;
  std::string name = text_of(user, "name");
  const Json* bot = member(user, "is_bot");
  // Either sign is enough: the is_bot flag, or a login ending in "[bot]" where the flag is absent.
  // Bots get no avatar.
  const bool is_bot = (bot && bot->is_boolean() && bot->get<bool>()) || login.ends_with("[bot]");
  IssuePerson person{name.empty() ? login : std::move(name), std::nullopt};
  if (!is_bot) person.avatar = github_web_address() + "/" + login + ".png";
  return person;
}

// "d73a4a" becomes "#d73a4a"; a missing colour stays empty instead of turning into a lone "#".
std::string github_label_color(const Json& label) {
  std::string color = text_of(label, "color");
  return color.empty() ? std::string() : "#" + color;
}

std::optional<IssueLabel> github_issue_type(const Json& type) {
  std::string name = text_of(type, "name");
  if (name.empty()) return std::nullopt;
  return IssueLabel{std::move(name), issue_type_color(text_of(type, "color"))};
}

// The order matters, since github_issue_state takes the first entry for open and the second for
// closed. The ids are the values update_github_issue accepts.
std::vector<IssueState> github_issue_states() {
  return {{"open", "Open", IssueStateKind::Unstarted, "#1a7f37"},
          {"completed", "Closed", IssueStateKind::Completed, "#8250df"}};
}

// Letter case is ignored, so "CLOSED" gives the second state whatever the reason for closing.
// Another value, or a missing one, counts as open.
IssueState github_issue_state(const Json& issue) {
  auto states = github_issue_states();
  std::string state = text_of(issue, "state");
  std::ranges::transform(state, state.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return state == "closed" ? states[1] : states[0];
}

IssueComment parse_github_comment(const Json& comment) {
  IssueComment out;
  const Json* author = member(comment, "author");
  // An author who is missing or has no login is shown as "Unknown", so a comment is kept without
  // one.
  out.author = (author ? parse_github_person(*author) : std::nullopt)
                   .value_or(IssuePerson{"Unknown", std::nullopt});
  out.body = text_of(comment, "body");
  out.created_at = text_of(comment, "createdAt");
  if (std::string url = text_of(comment, "url"); !url.empty()) out.url = std::move(url);
  return out;
}

std::vector<IssueComment> parse_github_comments(const Json& issue) {
  std::vector<IssueComment> out;
  const Json* comments = member(issue, "comments");
  if (!comments || !comments->is_array()) return out;
  for (const Json& c : *comments) out.push_back(parse_github_comment(c));
  return out;
}

// Only a missing or unusable number makes this fail, because the identifier is built from it: repo
// "owner/repo" and number 12 give "owner/repo#12". The '#' is also what sends later commands for
// this issue to GitHub.
std::optional<Issue> parse_github_issue(const Json& issue, std::string_view repo) {
  auto number = non_negative(member(issue, "number"));
  if (!number) return std::nullopt;
  Issue out;
  out.tracker = IssueTracker::Github;
  out.id = text_of(issue, "id");
  out.identifier = std::string(repo) + "#" + std::to_string(*number);
  out.title = text_of(issue, "title");
  out.url = text_of(issue, "url");
  out.state = github_issue_state(issue);
  out.priority = IssuePriority::None;
  // front() is undefined on an empty array, hence the check. Of several assignees only the first
  // is kept.
  if (const Json* a = member(issue, "assignees"); a && a->is_array() && !a->empty())
    out.assignee = parse_github_person(a->front());
  if (const Json* a = member(issue, "author")) out.author = parse_github_person(*a);
  if (const Json* labels = member(issue, "labels"); labels && labels->is_array()) {
    for (const Json& l : *labels) out.labels.push_back({text_of(l, "name"), github_label_color(l)});
  }
  out.team = std::string(repo);
  out.updated_at = text_of(issue, "updatedAt");
  out.created_at = text_of(issue, "createdAt");
  if (const Json* prs = member(issue, std::string(kLinkedPrsField).c_str());
      prs && prs->is_array()) {
    for (const Json& pr : *prs) {
      auto n = non_negative(member(pr, "number"));
      // A number too large for 32 bits is skipped, as the cast would turn it into a different one.
      if (n && *n <= UINT32_MAX) out.pull_requests.push_back(static_cast<uint32_t>(*n));
    }
    // unique only removes equal neighbours, so the sort comes first: 7, 3, 7 becomes 3, 7, 7 and
    // then 3, 7.
    std::ranges::sort(out.pull_requests);
    auto [first, last] = std::ranges::unique(out.pull_requests);
    out.pull_requests.erase(first, last);
  }
  if (const Json* t = member(issue, "issueType")) out.issue_type = github_issue_type(*t);
  return out;
}

// Json::parse throws on malformed or empty text; the catch turns that into the failure type that
// CO_TRY passes on.
Outcome<Json> parse_json_answer(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(unavailable::Other{e.what()});
  }
}

std::vector<uint64_t> issue_numbers(const Json& issues) {
  std::vector<uint64_t> out;
  if (!issues.is_array()) return out;
  for (const Json& issue : issues) {
    if (auto n = non_negative(member(issue, "number"))) out.push_back(*n);
  }
  return out;
}

// Asks for all issues in one request. GraphQL needs an alias to select the same field with
// different arguments, and a name cannot start with a digit, so issue 12 becomes "i12". At most
// ten pull requests come back for each issue. Owner and name stay variables; only numbers are
// written into the text.
std::string linked_prs_query(const std::vector<uint64_t>& numbers) {
  std::string query =
      "query($owner: String!, $name: String!) { repository(owner: $owner, name: $name) {";
  for (uint64_t n : numbers) {
    const std::string d = std::to_string(n);
    query += " i" + d + ": issue(number: " + d + ") { " + std::string(kLinkedPrsField) +
             "(first: 10) { nodes { number } } }";
  }
  return query + " } }";
}

// Finds each issue's answer by its alias, so the order of the list does not matter, and stores the
// bare node array, the form parse_github_issue reads.
void apply_linked_prs(Json& issues, const Json& answer) {
  if (!issues.is_array()) return;
  for (Json& issue : issues) {
    auto n = non_negative(member(issue, "number"));
    if (!n || !issue.is_object()) continue;
    const Json::json_pointer at("/data/repository/i" + std::to_string(*n) + "/" +
                                std::string(kLinkedPrsField) + "/nodes");
    // at() throws on a missing path, so an issue without an answer, or with null in its place, is
    // left as it was.
    if (answer.contains(at)) issue[std::string(kLinkedPrsField)] = answer.at(at);
  }
}

// Adds the links to the caller's JSON in place, so that value must live until the await ends.
// Failures are only logged: the issues are still shown, just without the links.
asio::awaitable<void> fill_linked_prs(std::string folder, std::string repo, Json& issues) {
  const size_t slash = repo.find('/');
  auto numbers = issue_numbers(issues);
  // The query needs owner and name apart, and with no numbers its selection would be empty, which
  // GraphQL rejects.
  if (slash == std::string::npos || numbers.empty()) co_return;
  std::vector<std::string> args = {"api", "graphql",
                                   "-f",  "query=" + linked_prs_query(numbers),
                                   "-f",  "owner=" + repo.substr(0, slash),
                                   "-f",  "name=" + repo.substr(slash + 1)};
  auto out = co_await run_issue_gh(std::move(folder), std::move(args));
  const std::string prefix = "[github linked prs " + log_safe(repo) + "] ";
  if (!out) {
    log_line(prefix + log_safe(diagnostic(out.error())));
    co_return;
  }
  auto answer = parse_json_answer(*out);
  if (!answer) {
    log_line(prefix + log_safe(diagnostic(answer.error())));
    co_return;
  }
  // A GraphQL answer can hold errors and data together, so the errors are logged and whatever data
  // came is still applied.
  if (answer->is_object() && answer->contains("errors"))
    log_line(prefix + log_safe((*answer)["errors"].dump()));
  apply_linked_prs(issues, *answer);
}

// ---------------------------------------------------------------- operations

asio::awaitable<Outcome<std::vector<Issue>>> list_github_issues(IssueQuery query, uint32_t limit) {
  const std::string repo = query.team_id.value_or("");
  if (repo.empty()) co_return std::unexpected(unavailable::Other{"Pick a repository"});
  auto folder_or = co_await gh_work_dir();
  auto folder = CO_TRY(std::move(folder_or));
  std::string search(trim_white_space(query.text.value_or("")));
  // The newest issues come first unless the typed text has its own sort. Trimming drops the
  // leading space that an empty search would leave.
  if (!has_sort_qualifier(search))
    search = std::string(trim_white_space(search + " sort:created-desc"));
  if (query.issue_type) {
    std::string type = *query.issue_type;
    // A quote inside the name would end the quoted value early. A name made only of quotes adds no
    // qualifier.
    std::erase(type, '"');
    if (!type.empty()) search += " type:\"" + type + "\"";
  }
  std::vector<std::string> args = {"issue",   "list",
                                   "-R",      repo,
                                   "--limit", std::to_string(limit),
                                   "--state", query.settled ? "closed" : "open"};
  if (query.scope == IssueScope::Assigned) {
    args.insert(args.end(), {"--assignee", "@me"});
  } else if (query.scope == IssueScope::Created) {
    args.insert(args.end(), {"--author", "@me"});
  }
  if (query.label && !query.label->empty()) args.insert(args.end(), {"--label", *query.label});
  args.insert(args.end(), {"--search", search});
  auto out_or = co_await gh_json(folder, std::move(args), std::string(kIssueListFields));
  auto out = CO_TRY(std::move(out_or));
  auto list = CO_TRY(parse_json_answer(out.output));
  std::vector<Issue> issues;
  if (!list.is_array()) co_return issues;
  // Done before parsing, because parse_github_issue takes the links from the JSON. One query
  // covers the whole list.
  if (holds(out.left_out, kLinkedPrsField)) co_await fill_linked_prs(folder, repo, list);
  for (const Json& item : list) {
    if (auto issue = parse_github_issue(item, repo)) issues.push_back(std::move(*issue));
  }
  co_return issues;
}

asio::awaitable<Outcome<IssueDetail>> fetch_github_issue(std::string reference) {
  auto id = parse_github_issue_id(reference);
  if (!id) co_return std::unexpected(unavailable::Other{reference + " is not an issue identifier"});
  auto folder_or = co_await gh_work_dir();
  auto folder = CO_TRY(std::move(folder_or));
  std::vector<std::string> args = {"issue", "view", std::to_string(id->number), "-R", id->repo};
  auto out_or = co_await gh_json(folder, std::move(args), std::string(kIssueDetailFields));
  auto out = CO_TRY(std::move(out_or));
  auto object = parse_json_answer(out.output);
  if (!object) co_return std::unexpected(object.error());
  if (holds(out.left_out, kLinkedPrsField)) {
    // fill_linked_prs works on an array, so the single issue is wrapped for the call and taken out
    // again.
    Json one = Json::array({std::move(*object)});
    co_await fill_linked_prs(folder, id->repo, one);
    object = std::move(one[0]);
  }
  auto issue = parse_github_issue(*object, id->repo);
  if (!issue) co_return std::unexpected(unavailable::Other{"Could not read " + reference});
  IssueDetail detail{std::move(*issue), std::nullopt, parse_github_comments(*object),
                     github_issue_states()};
  // A body of nothing but white space leaves the description unset.
  if (std::string body(trim_white_space(text_of(*object, "body"))); !body.empty())
    detail.description = std::move(body);
  co_return detail;
}

// A priority is refused outright, and without a state this is just a fetch. Otherwise the current
// state is read first, and gh changes the issue only if it differs.
asio::awaitable<Outcome<IssueDetail>> update_github_issue(std::string identifier,
                                                          std::optional<std::string> state_id,
                                                          std::optional<IssuePriority> priority) {
  if (priority) co_return std::unexpected(unavailable::Other{"GitHub issues have no priority"});
  if (!state_id) co_return co_await fetch_github_issue(std::move(identifier));
  auto id = parse_github_issue_id(identifier);
  if (!id)
    co_return std::unexpected(unavailable::Other{identifier + " is not an issue identifier"});
  // Checked before gh runs, so an unknown state changes nothing.
  if (*state_id != "completed" && *state_id != "open")
    co_return std::unexpected(unavailable::Other{"No status " + *state_id});
  auto folder_or = co_await gh_work_dir();
  auto folder = CO_TRY(std::move(folder_or));
  const std::string number = std::to_string(id->number);
  std::vector<std::string> view = {"issue", "view", number, "-R", id->repo, "--json", "state"};
  auto current_or = co_await run_issue_gh(folder, std::move(view));
  auto current = CO_TRY(std::move(current_or));
  auto state = CO_TRY(parse_json_answer(current));
  // Compares ids, so a closed issue asked to be "completed" is not closed again, whatever reason
  // it was closed for.
  if (github_issue_state(state).id != *state_id) {
    std::vector<std::string> args =
        *state_id == "open" ? std::vector<std::string>{"issue", "reopen", number, "-R", id->repo}
                            : std::vector<std::string>{"issue",  "close",    number,     "-R",
                                                       id->repo, "--reason", "completed"};
    CO_TRY_DISCARD(co_await run_issue_gh(folder, std::move(args)));
  }
  // Reads the issue again, so the caller gets what GitHub now holds, not what was asked for.
  co_return co_await fetch_github_issue(std::move(identifier));
}

// Uses the list fields plus the body, without comments. Unlike fetch_github_issue it makes no
// GraphQL request for a refused links field, and it keeps the body untrimmed.
asio::awaitable<Outcome<GithubIssueView>> view_github_issue(std::string repo, uint64_t number) {
  auto folder_or = co_await gh_work_dir();
  auto folder = CO_TRY(std::move(folder_or));
  std::vector<std::string> args = {"issue", "view", std::to_string(number), "-R", repo};
  auto out_or = co_await gh_json(folder, std::move(args), std::string(kIssueListFields) + ",body");
  auto out = CO_TRY(std::move(out_or));
  auto object = CO_TRY(parse_json_answer(out.output));
  auto issue = parse_github_issue(object, repo);
  if (!issue)
    co_return std::unexpected(
        unavailable::Other{"Could not read " + repo + "#" + std::to_string(number)});
  GithubIssueView view{std::move(*issue), std::nullopt};
  if (std::string body = text_of(object, "body"); !body.empty()) view.body = std::move(body);
  co_return view;
}

// gh is looked for before the cache is used, so a remembered account is not shown once gh cannot
// be found. Only a clear answer is remembered, be it an account or none; after other failures the
// next call asks again.
asio::awaitable<std::optional<settings::TrackerAccount>> github_account() {
  if (!co_await harness::find_gh()) co_return std::nullopt;
  // The test is on the outer optional, so a remembered "no account" also returns here without
  // running gh.
  if (auto known = cached_github_account()) co_return *known;
  auto folder = co_await gh_work_dir();
  if (!folder) co_return std::nullopt;
  std::vector<std::string> args = {"api", "user", "--jq", "{login,name}"};
  auto out = co_await run_issue_gh(*folder, std::move(args));
  if (!out) {
    // Being signed out is remembered, while a failure such as a lost network may pass and is not.
    if (std::holds_alternative<unavailable::NotConnected>(out.error()))
      remember_github_account(std::nullopt);
    co_return std::nullopt;
  }
  auto user = parse_json_answer(*out);
  if (!user) co_return std::nullopt;
  std::string login = text_of(*user, "login");
  if (login.empty()) {
    remember_github_account(std::nullopt);
    co_return std::nullopt;
  }
  std::string name = text_of(*user, "name");
  settings::TrackerAccount account{IssueTracker::Github, login, name.empty() ? login : name,
                                   git::github_host()};
  // No lock is held between the lookup and this point, so two calls at once may both ask gh, and
  // the later one overwrites the earlier.
  remember_github_account(account);
  co_return account;
}

}  // namespace nolm::issues
