// The readers of the trackers' answers and the texts the issue commands
// send: gh's issue objects, Linear's nodes, identifiers, the refused-field
// texts of older gh versions, the linked-PR query, Linear's filter and
// update inputs, and the failure's forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "issues/github_issues.h"
#include "issues/issue_ids.h"
#include "issues/linear.h"
#include "json/writer.h"
#include "support/temp_dir.h"

namespace nolm::issues {
namespace {

using Json = nlohmann::json;
using nolm::testing::ScopedEnv;

// Feeds hand-built JSON and text to the GitHub and Linear readers and compares what comes back,
// mostly from tables of cases. Results are checked as structs, or as written JSON where key order
// and nulls matter. The linked pull request test chains its calls: issue_numbers picks the issues
// to ask about, apply_linked_prs writes the answer into the same objects, and parse_github_issue
// then reads it from there. Bad input ends as an empty optional, a default value or a dropped
// entry, depending on the field, and the tables fix which.
class IssueReaders : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the variable is set before the body runs.
  // The expected avatar addresses and the pull request links that count depend on this host.
  ScopedEnv host_{"GH_HOST", "ghe.test"};
};

// Checks which numbers make an issue at all, then the written form of a full object and of one
// that holds nothing but its number.
TEST_F(IssueReaders, GithubIssueObjects) {
  struct Case {
    const char* name;
    Json object;
    std::optional<std::string> identifier;
  };
  // The JSON type decides, not the value: 12.0 is a float and is refused although it is whole, and
  // "12" is text. Zero is accepted.
  const Case numbers[] = {
      {"integer", {{"number", 12}}, "o/r#12"},     {"zero", {{"number", 0}}, "o/r#0"},
      {"float", {{"number", 12.0}}, std::nullopt}, {"negative", {{"number", -3}}, std::nullopt},
      {"text", {{"number", "12"}}, std::nullopt},  {"missing", Json::object(), std::nullopt},
  };
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.name);
    auto issue = parse_github_issue(c.object, "o/r");
    // A refused object yields no issue, so the identifier is taken through an optional and both
    // outcomes compare in one line.
    EXPECT_EQ(issue ? std::optional(issue->identifier) : std::nullopt, c.identifier);
  }

  // Several entries are irregular on purpose: a bot login whose is_bot is false, a label without a
  // name, and a pull request list with 12 twice and one entry that has no number.
  Json full = {
      {"number", 5},
      {"id", "I_5"},
      {"title", "Crash"},
      {"url", "https://ghe.test/o/r/issues/5"},
      {"state", "CLOSED"},
      {"assignees", {{{"login", "ann"}, {"name", "Ann"}}, {{"login", "bob"}}}},
      {"author", {{"login", "renovate[bot]"}, {"is_bot", false}}},
      {"labels", {{{"name", "bug"}, {"color", "d73a4a"}}, {{"color", ""}}}},
      {"closedByPullRequestsReferences", {{{"number", 12}}, {{"number", 7}}, {{"number", 12}}, {}}},
      {"createdAt", "t0"},
      {"updatedAt", "t1"},
      {"issueType", {{"name", "Bug"}, {"color", "RED"}}}};
  auto issue = parse_github_issue(full, "o/r");
  // Stops the test here when nothing was read, because the next lines dereference the optional.
  ASSERT_TRUE(issue);
  // The comparison is on text, so the order of keys counts too. Pull requests 12, 7, 12 come out
  // sorted and without repeats as [7,12]. A label color gains its "#", while an empty color stays
  // empty instead of becoming a lone "#".
  EXPECT_EQ(json::to_string(*issue),
            R"({"tracker":"github","id":"I_5","identifier":"o/r#5","title":"Crash",)"
            R"("url":"https://ghe.test/o/r/issues/5",)"
            R"("state":{"id":"completed","name":"Closed","kind":"completed","color":"#8250df"},)"
            R"("priority":"none","assignee":{"name":"Ann","avatar":"https://ghe.test/ann.png"},)"
            R"("author":{"name":"renovate[bot]","avatar":null},)"
            R"("labels":[{"name":"bug","color":"#d73a4a"},{"name":"","color":""}],)"
            R"("team":"o/r","project":null,"updatedAt":"t1","createdAt":"t0",)"
            R"("pullRequests":[7,12],"issueType":{"name":"Bug","color":"#d1242f"}})");
  // Nothing but a number: every other key still written, empty or null.
  EXPECT_EQ(json::to_string(*parse_github_issue({{"number", 1}}, "o/r")),
            R"({"tracker":"github","id":"","identifier":"o/r#1","title":"","url":"",)"
            R"("state":{"id":"open","name":"Open","kind":"unstarted","color":"#1a7f37"},)"
            R"("priority":"none","assignee":null,"author":null,"labels":[],"team":"o/r",)"
            R"("project":null,"updatedAt":"","createdAt":"","pullRequests":[],"issueType":null})");
}

TEST_F(IssueReaders, GithubPeopleStatesAndTypes) {
  struct Person {
    Json user;
    std::optional<IssuePerson> person;
  };
  // The avatar address is built from the login, even when the shown name differs. A "[bot]" ending
  // or a true is_bot each suffices to leave the avatar out. An empty name falls back to the login,
  // but an empty login means there is no person.
  const Person people[] = {
      {{{"login", "ann"}, {"name", "Ann"}}, IssuePerson{"Ann", "https://ghe.test/ann.png"}},
      {{{"login", "ann"}, {"name", ""}}, IssuePerson{"ann", "https://ghe.test/ann.png"}},
      {{{"login", "x[bot]"}, {"is_bot", false}}, IssuePerson{"x[bot]", std::nullopt}},
      {{{"login", "app"}, {"is_bot", true}}, IssuePerson{"app", std::nullopt}},
      {{{"login", ""}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& p : people) EXPECT_EQ(parse_github_person(p.user), p.person) << p.user;

  // The state is compared without regard to case, and a null state reads as open.
  for (auto [state, closed] : std::vector<std::pair<Json, bool>>{
           {"OPEN", false}, {"CLOSED", true}, {"closed", true}, {"Closed", true}, {nullptr, false}})
    EXPECT_EQ(github_issue_state({{"state", state}}).id, closed ? "completed" : "open") << state;

  // Color names, unlike states, are matched exactly: "purple" gets the same gray as GRAY, an empty
  // name and null.
  const std::pair<Json, std::string> colors[] = {
      {"PURPLE", "#8250df"}, {"PINK", "#bf3989"},  {"RED", "#d1242f"},   {"ORANGE", "#bc4c00"},
      {"YELLOW", "#9a6700"}, {"GREEN", "#1a7f37"}, {"BLUE", "#0969da"},  {"purple", "#59636e"},
      {"GRAY", "#59636e"},   {"", "#59636e"},      {nullptr, "#59636e"},
  };
  for (const auto& [color, hex] : colors)
    EXPECT_EQ(github_issue_type({{"name", "T"}, {"color", color}})->color, hex) << color;
  // A type needs a name; a known color alone does not make one.
  EXPECT_FALSE(github_issue_type({{"name", ""}, {"color", "RED"}}));

  // Comments keep gh's order; an author without a login is "Unknown".
  auto comments = parse_github_comments(
      {{"comments",
        {{{"author", {{"login", "ann"}}}, {"body", "b"}, {"createdAt", "t2"}, {"url", ""}},
         {{"author", {{"login", ""}}}, {"createdAt", "t1"}, {"url", "u"}}}}});
  // The second comment has no body and is still kept. The size is asserted first because the lines
  // below index into the list.
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments[0].author, (IssuePerson{"ann", "https://ghe.test/ann.png"}));
  // An empty url is read as no url, so callers need not tell the two apart.
  EXPECT_EQ(comments[0].url, std::nullopt);
  EXPECT_EQ(comments[1].author, (IssuePerson{"Unknown", std::nullopt}));
  EXPECT_EQ(comments[1].url, "u");
}

// Sets the strict parsers, which must consume the whole text, beside normalize_issue_id, which
// reads a reference from the start and ignores what follows it.
TEST_F(IssueReaders, IdentifiersAndReferences) {
  // The split is at the last "#", so "owner/repo#x#5" gives the repository "owner/repo#x" and the
  // number 5. Outer spaces and a leading "+" are tolerated. Exactly one slash is expected, with
  // text on both sides. The largest 64-bit value still fits; one more is refused rather than
  // wrapped.
  const std::pair<const char*, std::optional<GithubIssueId>> github[] = {
      {" owner/repo#42 ", GithubIssueId{"owner/repo", 42}},
      {"owner/repo#+42", GithubIssueId{"owner/repo", 42}},
      {"owner/repo#x#5", GithubIssueId{"owner/repo#x", 5}},
      {"owner/repo#18446744073709551615", GithubIssueId{"owner/repo", UINT64_MAX}},
      {"owner/repo#18446744073709551616", std::nullopt},
      {"a/b/c#1", std::nullopt},
      {"/repo#1", std::nullopt},
      {"owner/#1", std::nullopt},
      {"owner/repo#", std::nullopt},
      {"owner/repo#+", std::nullopt},
      {"owner/repo#4a", std::nullopt},
      {"ownerrepo#1", std::nullopt},
  };
  for (const auto& [text, id] : github) EXPECT_EQ(parse_github_issue_id(text), id) << text;

  // The key is raised to upper case and may hold ASCII letters and digits, so "N_L" and "NÖL"
  // fail. The number stops at the 32-bit limit: 4294967295 is read, 4294967296 is not.
  const std::pair<const char*, std::optional<LinearIdentifier>> linear[] = {
      {" nol-53", LinearIdentifier{"NOL", 53}},
      {"NOL-+7", LinearIdentifier{"NOL", 7}},
      {"5NOL-5", LinearIdentifier{"5NOL", 5}},
      {"NOL-4294967295", LinearIdentifier{"NOL", 4294967295.0}},
      {"NOL-4294967296", std::nullopt},
      {"NOL53", std::nullopt},
      {"-53", std::nullopt},
      {"NOL-", std::nullopt},
      {"NOL-5x", std::nullopt},
      {"N_L-5", std::nullopt},
      {"NÖL-5", std::nullopt},
  };
  for (const auto& [text, id] : linear) EXPECT_EQ(parse_linear_identifier(text), id) << text;

  // One reference grammar for mentions (the "#" menu's and the prompt's).
  const std::pair<const char*, std::optional<std::string>> refs[] = {
      {"Owner.Name/re_po-1#007x", "Owner.Name/re_po-1#007"},
      {"-owner/repo#1", std::nullopt},
      {"owner/repo#x", std::nullopt},
      {"owner/re/po#3", std::nullopt},
      {"NOL_X-5", std::nullopt},
      {"5NOL-5", std::nullopt},
      {"nol-5-6", "NOL-5"},
  };
  // The digits are kept as text, so "#007x" becomes "#007" with its zeros. "nol-5-6" stops after
  // the first number and gives "NOL-5". "5NOL-5" is refused here although parse_linear_identifier
  // accepts it, so the two cannot be swapped.
  for (const auto& [text, ref] : refs) EXPECT_EQ(normalize_issue_id(text), ref) << text;

  EXPECT_TRUE(is_uuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(is_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  // The hyphens are required, and the last text fails on its final "g", which is not a hex digit.
  for (const char* no :
       {"NOL-53", "0f8fad5bd9cb469fa16570867728950e", "", "0f8fad5b-d9cb-469f-a165-70867728950g"})
    EXPECT_FALSE(is_uuid(no)) << no;

  // The qualifier has to begin a word, so "resort:x" does not count. The colon is needed but a
  // value after it is not: "sort:" is enough.
  const std::pair<const char*, bool> sorts[] = {
      {"crash sort:updated", true}, {"sort:", true}, {"crash resort:x", false},
      {"sort crash", false},        {"", false},
  };
  for (const auto& [text, has] : sorts) EXPECT_EQ(has_sort_qualifier(text), has) << text;
}

TEST_F(IssueReaders, RefusedJsonFields) {
  // The message names one refused field, yet its list of available fields also lacks issueType.
  // Comparing that list with the asked fields finds both in one go.
  const std::string gh_223 =
      "Unknown JSON field: \"closedByPullRequestsReferences\"\nAvailable fields:\n  assignees\n"
      "  author\n  body\n  closed\n  comments\n  createdAt\n  id\n  labels\n  number\n  state\n"
      "  title\n  updatedAt\n  url";
  const std::string asked = std::string(kIssueListFields) + ",body";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<std::string>> refused;
  };
  // Without a usable list, the field named in the message is the sole one refused; taking an empty
  // list at its word would refuse every asked field. A name with no closing quote runs to the end
  // of the text. An empty optional marks a failure of another sort, which is different from an
  // empty list of fields.
  const Case cases[] = {
      {"gh 2.23: both learnt at once, in asked order", gh_223,
       std::vector<std::string>{"closedByPullRequestsReferences", "issueType"}},
      {"no list of available fields", "Unknown JSON field: \"issueType\"",
       std::vector<std::string>{"issueType"}},
      {"an empty list", "Unknown JSON field: \"issueType\"\nAvailable fields:",
       std::vector<std::string>{"issueType"}},
      {"no closing quote", "Unknown JSON field: \"issueType",
       std::vector<std::string>{"issueType"}},
      {"another failure", "GraphQL: Could not resolve to an issue with the number of 9.",
       std::nullopt},
      {"the marker without its quote", "Unknown JSON field: issueType", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused_json_fields(c.text, asked), c.refused);
  }
  // The refused fields drop out and the others keep their order, with no stray comma left where a
  // field was removed.
  EXPECT_EQ(json_fields_arg(asked, {"closedByPullRequestsReferences", "issueType"}),
            "number,title,url,state,assignees,author,labels,createdAt,updatedAt,id,body");
}

TEST_F(IssueReaders, LinkedPullRequestsQueryAndAnswer) {
  // Each issue gets an alias made of "i" and its number, since one query asks for the same field
  // several times and the answer has to be matched back by number. The owner and name travel as
  // variables, not inside the query text.
  EXPECT_EQ(linked_prs_query({5, 9}),
            "query($owner: String!, $name: String!) { repository(owner: $owner, name: $name) {"
            " i5: issue(number: 5) { closedByPullRequestsReferences(first: 10) { nodes { number } "
            "} } i9: issue(number: 9) { closedByPullRequestsReferences(first: 10) { nodes { "
            "number } } } } }");
  // The first issue carries an old value to be replaced. The last two have no usable number, so
  // they are left out of the numbers to ask for.
  Json issues = {{{"number", 5}, {"closedByPullRequestsReferences", "stale"}},
                 {{"number", 9}},
                 {{"number", -1}},
                 {{"title", "no number"}}};
  EXPECT_EQ(issue_numbers(issues), (std::vector<uint64_t>{5, 9}));
  // The answer has a result for i5 and null for i9, so one missing issue does not spoil the other.
  Json answer = {{"data",
                  {{"repository",
                    {{"i5", {{"closedByPullRequestsReferences", {{"nodes", {{{"number", 3}}}}}}}},
                     {"i9", nullptr}}}}}};
  // Changes the issue objects in place. The nodes array is lifted out of its wrapper, which gives
  // the same flat list that gh's own field has.
  apply_linked_prs(issues, answer);
  EXPECT_EQ(issues[0]["closedByPullRequestsReferences"], Json::parse(R"([{"number":3}])"));
  // A null answer adds no key, so an unanswered issue is not recorded as having an empty list.
  EXPECT_FALSE(issues[1].contains("closedByPullRequestsReferences"));
  // The merged object goes back through the ordinary reader, which shows that the written shape is
  // the one it understands.
  EXPECT_EQ(parse_github_issue(issues[0], "o/r")->pull_requests, (std::vector<uint32_t>{3}));
}

TEST_F(IssueReaders, LinearNodes) {
  // Fractions are cut, not rounded: 2.9 becomes 2, which is High. Numbers outside 0 to 4, text and
  // null all fall back to None.
  const std::pair<Json, IssuePriority> priorities[] = {
      {0, IssuePriority::None},       {1, IssuePriority::Urgent}, {2, IssuePriority::High},
      {3, IssuePriority::Medium},     {4, IssuePriority::Low},    {2.9, IssuePriority::High},
      {7, IssuePriority::None},       {-1, IssuePriority::None},  {"1", IssuePriority::None},
      {nullptr, IssuePriority::None},
  };
  for (const auto& [number, priority] : priorities)
    EXPECT_EQ(parse_linear_issue({{"identifier", "N-1"}, {"priority", number}})->priority, priority)
        << number;

  // A null state gets the name "Unknown", while an unknown type such as "done" keeps its id and
  // name and changes just the kind to Other.
  const std::pair<Json, IssueState> states[] = {
      {nullptr, {"", "Unknown", IssueStateKind::Other, ""}},
      {{{"id", "s"}, {"name", "Done"}, {"type", "done"}}, {"s", "Done", IssueStateKind::Other, ""}},
      {{{"id", "s"}, {"name", "Todo"}, {"type", "unstarted"}, {"color", "#e2e2e2"}},
       {"s", "Todo", IssueStateKind::Unstarted, "#e2e2e2"}},
  };
  for (const auto& [state, read] : states)
    EXPECT_EQ(parse_linear_issue({{"identifier", "N-1"}, {"state", state}})->state, read) << state;

  const std::string pull = "https://ghe.test/o/r/pull/17";
  // Of the seven attachments, two name pull request 17 and count once, and 42 is read despite its
  // query string. The others drop out: an issue link, another host, a number one past the 32-bit
  // limit, and a url that is not text.
  Json node = {{"identifier", "NOL-53"},
               {"attachments",
                {{"nodes",
                  {{{"url", pull}},
                   {{"url", pull + "/files"}},
                   {{"url", "https://ghe.test/o/r/pull/42?tab=checks"}},
                   {{"url", "https://ghe.test/o/r/issues/18"}},
                   {{"url", "https://github.example/o/r/pull/19"}},
                   {{"url", "https://ghe.test/o/r/pull/4294967296"}},
                   {{"url", 20}}}}}},
               {"labels", {{"nodes", {{{"name", "bug"}, {"color", "#eb5757"}}}}}},
               {"team", Json::object()},
               {"project", nullptr},
               {"assignee", {{"name", "Ann"}, {"avatarUrl", ""}}},
               {"creator", nullptr}};
  auto issue = parse_linear_issue(node);
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->pull_requests, (std::vector<uint32_t>{17, 42}));
  EXPECT_EQ(issue->labels, (std::vector<IssueLabel>{{"bug", "#eb5757"}}));
  // An empty team object gives an empty name, whereas a null team, checked below, gives no team at
  // all.
  EXPECT_EQ(issue->team, "");
  EXPECT_EQ(issue->project, std::nullopt);
  EXPECT_EQ(issue->assignee, (IssuePerson{"Ann", std::nullopt}));
  EXPECT_EQ(issue->author, std::nullopt);
  // Without an identifier there is no issue, which is why the smaller nodes in this test all carry
  // "N-1".
  EXPECT_FALSE(parse_linear_issue({{"identifier", ""}}));
  EXPECT_EQ(parse_linear_issue({{"identifier", "N-1"}, {"team", nullptr}})->team, std::nullopt);
}

TEST_F(IssueReaders, LinearDetail) {
  // Passing nullptr leaves the position key out entirely, so the entry stands for a state that has
  // no position.
  auto state = [](const char* id, const char* type, Json position) {
    Json s = {{"id", id}, {"name", id}, {"type", type}};
    if (!position.is_null()) s["position"] = position;
    return s;
  };
  Json node = {
      {"identifier", "NOL-53"},
      {"description", "  \n text \n"},
      {"comments",
       {{"nodes",
         {{{"body", "second"}, {"createdAt", "2026-01-02"}, {"user", {{"name", "Ann"}}}},
          {{"body", "first"}, {"createdAt", "2026-01-01"}, {"user", nullptr}, {"url", ""}},
          {{"body", "second too"}, {"createdAt", "2026-01-02"}, {"url", "u"}}}}}},
      {"team",
       {{"key", "NOL"},
        {"states",
         {{"nodes",
           {state("done", "completed", 1), state("odd", "weird", nullptr),
            state("todo2", "unstarted", 2.5), state("todo1", "unstarted", -1),
            state("", "triage", 0), state("tri", "triage", nullptr), state("back", "backlog", 3),
            state("x", "canceled", 0), state("go", "started", 0)}}}}}}};
  // The second argument is the reference as the caller gave it; the failure text at the end of
  // this test repeats it.
  auto detail = parse_linear_issue_detail(node, "nol-53");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->description, "text");
  std::vector<std::string> bodies;
  for (const auto& c : detail->comments) bodies.push_back(c.body);
  // Comments are sorted by creation time. The two from 2026-01-02 keep the order in which they
  // were given.
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second", "second too"}));
  EXPECT_EQ(detail->comments[0].author, (IssuePerson{"Unknown", std::nullopt}));
  EXPECT_EQ(detail->comments[0].url, std::nullopt);
  std::vector<std::string> ids;
  for (const auto& s : detail->states) ids.push_back(s.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"tri", "back", "todo1", "todo2", "go", "done", "x", "odd"}));
  // A description of nothing but white space is trimmed to nothing and then counts as absent.
  EXPECT_EQ(parse_linear_issue_detail({{"identifier", "N-1"}, {"description", " \n "}}, "N-1")
                ->description,
            std::nullopt);
  EXPECT_TRUE(
      parse_linear_issue_detail({{"identifier", "N-1"}, {"team", nullptr}}, "N-1")->states.empty());
  // The message keeps "nol-9" as it was passed in, without raising it to upper case.
  EXPECT_EQ(parse_linear_issue_detail({{"title", "no id"}}, "nol-9").error(),
            IssueUnavailable(unavailable::Other{"Could not read nol-9"}));
}

TEST_F(IssueReaders, LinearPeopleAndStatesDefaultTheirMissingParts) {
  // The reader takes a pointer, and a null pointer and a pointer to a JSON null both mean that
  // there is no person.
  EXPECT_FALSE(read_linear_person(nullptr));
  Json null_value = nullptr;
  EXPECT_FALSE(read_linear_person(&null_value));
  Json full = {{"name", "Ada"}, {"avatarUrl", "https://a/x.png"}};
  EXPECT_EQ(read_linear_person(&full), (IssuePerson{"Ada", "https://a/x.png"}));
  // An object is still a person when its name has the wrong type; the name is then empty.
  Json bare = {{"name", 3}, {"avatarUrl", ""}};
  EXPECT_EQ(read_linear_person(&bare), (IssuePerson{"", std::nullopt}));

  EXPECT_EQ(read_linear_state(nullptr), (IssueState{"", "Unknown", IssueStateKind::Other, ""}));
  // The kinds are compared exactly.
  const std::pair<Json, IssueStateKind> kinds[] = {
      {"triage", IssueStateKind::Triage},
      {"backlog", IssueStateKind::Backlog},
      {"unstarted", IssueStateKind::Unstarted},
      {"started", IssueStateKind::Started},
      {"completed", IssueStateKind::Completed},
      {"canceled", IssueStateKind::Canceled},
      {"Completed", IssueStateKind::Other},
      {"cancelled", IssueStateKind::Other},
      {7, IssueStateKind::Other},
      {nullptr, IssueStateKind::Other},
  };
  // A kind that is not recognized must not cost the rest of the state, so the color is checked on
  // each round. "cancelled" with two l's is not Linear's spelling and becomes Other.
  for (const auto& [type, kind] : kinds) {
    Json value = {{"id", "s"}, {"name", "N"}, {"color", "#fff"}, {"type", type}};
    auto state = read_linear_state(&value);
    EXPECT_EQ(state.kind, kind) << type;
    EXPECT_EQ(state.color, "#fff");
  }
  // "Unknown" is the name for a state that is missing altogether. One that is present but mistyped
  // gets empty strings instead.
  Json mistyped = {{"id", 1}, {"name", false}};
  EXPECT_EQ(read_linear_state(&mistyped), (IssueState{"", "", IssueStateKind::Other, ""}));
}

TEST_F(IssueReaders, LinearTeamStatesSortByKindThenPosition) {
  auto node = [](const char* id, const char* type, Json position) {
    Json n = {{"id", id}, {"name", id}, {"type", type}};
    if (!position.is_null()) n["position"] = position;
    return n;
  };
  // The kind outranks the position: b5 at 5.5 comes before every started state. s0 has no position
  // and is sorted as 0, after s-1 at -1.5 and before s1; z0, also at 0, follows it. Nodes with an
  // empty or missing id are left out.
  Json team = {{"states",
                {{"nodes",
                  {node("s2", "started", 2),
                   node("b5", "backlog", 5.5),
                   node("s1", "started", 1),
                   node("t0", "triage", 0),
                   node("", "triage", 0),
                   {{"name", "no id"}},
                   node("s0", "started", nullptr),
                   node("z0", "started", 0),
                   node("s-1", "started", -1.5)}}}}};
  std::vector<std::string> ids;
  for (const auto& state : read_team_states(team)) ids.push_back(state.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"t0", "b5", "s-1", "s0", "z0", "s1", "s2"}));
  // Nodes that are text, or a team that is an array, give an empty list rather than an exception.
  EXPECT_TRUE(read_team_states(Json{{"states", {{"nodes", "x"}}}}).empty());
  EXPECT_TRUE(read_team_states(Json::array()).empty());
}

TEST_F(IssueReaders, LinearFilterAndUpdateInput) {
  struct Case {
    const char* name;
    IssueQuery query;
    const char* filter;
  };
  // The filters are compared as dumped text, and nlohmann's default object sorts its keys, hence
  // "project", "state", "team". Settled flips "nin" to "in" over the same two types. Search text
  // is trimmed and matched as one phrase, not word by word. Text that reads as an identifier adds
  // a third branch: "nol-53" is still searched as typed, and also as number 53.0 in team "NOL".
  const Case cases[] = {
      {"all, open, nothing else",
       {.scope = IssueScope::All},
       R"({"state":{"type":{"nin":["completed","canceled"]}}})"},
      {"assigned, settled",
       {.scope = IssueScope::Assigned, .settled = true},
       R"({"assignee":{"isMe":{"eq":true}},"state":{"type":{"in":["completed","canceled"]}}})"},
      {"created, team and project",
       {.scope = IssueScope::Created, .team_id = "t1", .project_id = "p1"},
       R"({"creator":{"isMe":{"eq":true}},"project":{"id":{"eq":"p1"}},)"
       R"("state":{"type":{"nin":["completed","canceled"]}},"team":{"id":{"eq":"t1"}}})"},
      {"empty team, project, blank text; label and type unused",
       {.text = "  ",
        .scope = IssueScope::All,
        .team_id = "",
        .project_id = "",
        .label = "bug",
        .issue_type = "Bug"},
       R"({"state":{"type":{"nin":["completed","canceled"]}}})"},
      {"two words",
       {.text = "  login fails ", .scope = IssueScope::All},
       R"({"or":[{"title":{"containsIgnoreCase":"login fails"}},)"
       R"({"description":{"containsIgnoreCase":"login fails"}}],)"
       R"("state":{"type":{"nin":["completed","canceled"]}}})"},
      {"an identifier",
       {.text = "nol-53", .scope = IssueScope::All},
       R"({"or":[{"title":{"containsIgnoreCase":"nol-53"}},)"
       R"({"description":{"containsIgnoreCase":"nol-53"}},)"
       R"({"number":{"eq":53.0},"team":{"key":{"eq":"NOL"}}}],)"
       R"("state":{"type":{"nin":["completed","canceled"]}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linear_issue_filter(c.query).dump(), c.filter);
  }
  // No change asked for gives no input at all. Priority None is a change, sent as 0, so it must
  // not be confused with an empty optional, which leaves the key out.
  EXPECT_EQ(linear_update_input(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(linear_update_input(std::nullopt, IssuePriority::None)->dump(), R"({"priority":0})");
  EXPECT_EQ(linear_update_input("s1", IssuePriority::Urgent)->dump(),
            R"({"priority":1,"stateId":"s1"})");
  EXPECT_EQ(linear_update_input("s1", std::nullopt)->dump(), R"({"stateId":"s1"})");

  // The first error's message is the one used. If it has no message a standard sentence takes its
  // place, but an empty message is passed on as it is. An empty or mistyped error list counts as
  // no error.
  const std::pair<Json, std::optional<std::string>> errors[] = {
      {{{"errors", {{{"extensions", Json::object()}}}}}, "Linear rejected the query"},
      {{{"errors", Json::array()}}, std::nullopt},
      {{{"errors", {{{"message", ""}}}}}, ""},
      {{{"errors", {{{"message", "first"}}, {{"message", "second"}}}}}, "first"},
      {{{"errors", "text"}}, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [answer, message] : errors)
    EXPECT_EQ(linear_error_message(answer), message) << answer;
}

TEST_F(IssueReaders, UnavailableForms) {
  struct Case {
    IssueUnavailable reason;
    const char* json;
    const char* diagnostic;
    const char* display;
  };
  // The detail holds quotes, a backslash and a line break so that the three forms differ: the JSON
  // and diagnostic forms escape them, while the display text of Other shows them unchanged.
  const Case cases[] = {
      {unavailable::NotConnected{}, R"({"kind":"not_connected"})", "NotConnected",
       "Nolm is not connected to an issue tracker. Connect Linear in Nolm's settings, or sign in "
       "to GitHub with `gh auth login`."},
      {unavailable::Unauthorized{}, R"({"kind":"unauthorized"})", "Unauthorized",
       "Linear rejected the stored key. Reconnect it in Nolm's settings."},
      {unavailable::Offline{"timed out"}, R"({"kind":"offline","detail":"timed out"})",
       R"(Offline("timed out"))", "Could not reach Linear: timed out"},
      {unavailable::Other{"say \"hi\"\\\n"}, R"({"kind":"other","detail":"say \"hi\"\\\n"})",
       R"(Other("say \"hi\"\\\n"))", "say \"hi\"\\\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact_json(c.reason), c.json);
    EXPECT_EQ(diagnostic(c.reason), c.diagnostic);
    EXPECT_EQ(display_text(c.reason), c.display);
  }

  // gh's failures: a text that begins with run_gh's missing-gh sentence, or
  // one naming either sign-in phrase, is not connected; any other text, a
  // refused token's included, is shown as gh gave it.
  using Kind = github::GhFailure::Kind;
  // The text decides, not the kind: the missing-gh sentence gives NotConnected under Kind::other
  // as well, but not when a word stands before it. The sign-in phrases may stand anywhere and in
  // any case. Of the two 401 texts, the one that also suggests "gh auth login" is sorted as not
  // connected.
  const std::pair<github::GhFailure, IssueUnavailable> gh[] = {
      {{Kind::not_found, "GitHub CLI (gh) not found."}, unavailable::NotConnected{}},
      {{Kind::other, "GitHub CLI (gh) not found. Install it"}, unavailable::NotConnected{}},
      {{Kind::other, "is GitHub CLI (gh) not found."},
       unavailable::Other{"is GitHub CLI (gh) not found."}},
      {{Kind::no_answer, "gh gave no answer within 30 s"},
       unavailable::Other{"gh gave no answer within 30 s"}},
      {{Kind::other, "To get started with GitHub CLI, please run:  gh auth login"},
       unavailable::NotConnected{}},
      {{Kind::other, "RUN GH AUTH LOGIN"}, unavailable::NotConnected{}},
      {{Kind::other, "no Authentication Token found"}, unavailable::NotConnected{}},
      {{Kind::other, "set the GH_TOKEN environment variable"},
       unavailable::Other{"set the GH_TOKEN environment variable"}},
      {{Kind::other, "HTTP 401: Bad credentials (https://ghe.test/api/graphql)"},
       unavailable::Other{"HTTP 401: Bad credentials (https://ghe.test/api/graphql)"}},
      {{Kind::other, "HTTP 401: Bad credentials\nTry authenticating with:  gh auth login"},
       unavailable::NotConnected{}},
      {{Kind::other, "no git remotes found"}, unavailable::Other{"no git remotes found"}},
      {{Kind::other, "GraphQL: Could not resolve to a Repository"},
       unavailable::Other{"GraphQL: Could not resolve to a Repository"}},
  };
  for (const auto& [failure, reason] : gh)
    EXPECT_EQ(sort_gh_failure(failure), reason) << failure.text;
}

}  // namespace
}  // namespace nolm::issues
