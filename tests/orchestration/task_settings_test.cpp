// The settings a new task takes from its request and from the session that
// starts it: the calling session and its depth through a real parent chain,
// harness, project, effort, fast flag and model.

#include "orchestration/task_settings.h"
#include "orchestration/session_model.h"

#include "harness/claude_code/models.h"
#include "harness/harness.h"
#include "orchestration_support.h"

namespace nolm::orchestration {
namespace {

using namespace nolm::orchestration::testing;
using Kind = records::HarnessKind::Kind;

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class TaskSettingsTest : public OrchestrationTest {};

// Builds a chain of four sessions plus one whose parent was never added, and checks the depth
// found for each and whether it may spawn.
TEST_F(TaskSettingsTest, DepthCountsParentsUpToTwoAndAMissingParentEndsTheChain) {
  add_session("top");
  add_session("child", ApprovalPolicy::Auto, "top");
  add_session("grandchild", ApprovalPolicy::Auto, "child");
  add_session("great", ApprovalPolicy::Auto, "grandchild");
  // The parent id alone counts as one level even though no such session exists, so the depth is 1
  // and not 0 or an error.
  add_session("orphaned", ApprovalPolicy::Auto, "gone");
  struct Case {
    std::string id;
    uint32_t depth;
  };
  // "great" has three ancestors, yet its depth is 2: the count stops there, which is enough to
  // refuse a spawn.
  for (const auto& c : {Case{"top", 0}, Case{"child", 1}, Case{"grandchild", 2}, Case{"great", 2},
                        Case{"orphaned", 1}}) {
    SCOPED_TRACE(c.id);
    auto calling = run(calling_session(c.id));
    // Two layers to unwrap: the outer one fails with an error text, the inner one is empty when
    // there is no calling session.
    ASSERT_TRUE(calling && *calling) << (calling ? "none" : calling.error());
    EXPECT_EQ((*calling)->depth, c.depth);
    EXPECT_EQ((*calling)->session.session_id, c.id);
    // Depths 0 and 1 may spawn, 2 may not.
    EXPECT_EQ(check_spawn_depth(*calling).has_value(), c.depth < 2);
  }
  auto deep = check_spawn_depth(*run(calling_session("grandchild")));
  EXPECT_EQ(deep.error(),
            "this session is 2 levels deep already \u2014 a spawned session may create sessions, "
            "but those may not create more. Ask the user to start the next batch from a top-level "
            "session.");
  EXPECT_EQ(run(calling_session("unknown")).error(), "no session unknown");
  // No id at all is a success holding nothing, unlike an unknown id, which is an error.
  EXPECT_EQ(*run(calling_session(std::nullopt)), std::nullopt);

  // Another machine's calling session is taken as it stands: not looked up
  // here, its depth as given, the request's own parent id left aside.
  dispatch::Caller remote;
  // This id is never added to the local store, so getting it back shows that no lookup took place.
  remote.session.session_id = "elsewhere";
  remote.depth = 2;
  // The same "unknown" id failed above; it passes here because the remote caller takes precedence
  // over it.
  auto passed = run(calling_session(std::string("unknown"), remote));
  ASSERT_TRUE(passed && *passed) << (passed ? "none" : passed.error());
  EXPECT_EQ((*passed)->session.session_id, "elsewhere");
  EXPECT_EQ((*passed)->depth, 2u);
  EXPECT_FALSE(check_spawn_depth(*passed));
  // With an empty remote caller the id is looked up locally again.
  EXPECT_EQ(run(calling_session(std::string("unknown"), std::nullopt)).error(),
            "no session unknown");
}

TEST_F(TaskSettingsTest, HarnessProjectEffortAndFast) {
  // The order of choice is the name asked for, then the harness passed as the second argument,
  // then Claude Code.
  EXPECT_EQ(*task_harness("codex", Kind::Pi), Kind::Codex);
  EXPECT_EQ(*task_harness(std::nullopt, Kind::Pi), Kind::Pi);
  EXPECT_EQ(*task_harness(std::nullopt, std::nullopt), Kind::ClaudeCode);
  // Names are matched by exact case, and a wrong one is an error even though a default exists.
  EXPECT_EQ(task_harness("Codex", std::nullopt).error(),
            "unknown harness \"Codex\" \u2014 try claude_code, codex, pi, fx, grok, opencode");

  // The project is made canonical; a path that cannot be is kept as given.
  std::filesystem::create_directory_symlink(project(), home() / "link");
  // Both the symlink and the trailing slash have to be resolved for this to equal the real project
  // folder.
  EXPECT_EQ(*run(require_project((home() / "link/").string(), std::nullopt)), project());
  auto caller = session("c", ApprovalPolicy::Auto);
  EXPECT_EQ(*run(require_project(std::nullopt, caller)), project());
  // A given path wins over the caller's project even when it does not exist.
  EXPECT_EQ(*run(require_project("/no/such/folder", caller)), "/no/such/folder");
  EXPECT_EQ(run(require_project(std::nullopt, std::nullopt)).error(),
            "no project to create the session in \u2014 pass --project, or run this from inside a "
            "repo");

  // Effort and the fast flag are inherited only when the task runs on the caller's own harness, so
  // the lines below ask once for Codex and once for Claude Code.
  caller.effort = records::Effort::Max;
  caller.fast = true;
  caller.harness = Kind::Codex;
  // An effort asked for outright applies whatever the caller's harness is.
  EXPECT_EQ(*effort_for_request("xhigh", caller, Kind::ClaudeCode), records::Effort::Xhigh);
  EXPECT_EQ(*effort_for_request(std::nullopt, caller, Kind::Codex), records::Effort::Max);
  // Not an error: the caller's Max is dropped and the task simply has no effort set.
  EXPECT_EQ(*effort_for_request(std::nullopt, caller, Kind::ClaudeCode), std::nullopt);
  EXPECT_EQ(effort_for_request("High", caller, Kind::Codex).error(),
            "unknown effort High \u2014 try low, medium, high, xhigh, max or ultra");
  EXPECT_TRUE(fast_for_request(std::nullopt, caller, Kind::Codex));
  EXPECT_FALSE(fast_for_request(std::nullopt, caller, Kind::ClaudeCode));
  // An explicit false beats the caller's true, so the request's flag has three states: true, false
  // and not given.
  EXPECT_FALSE(fast_for_request(false, caller, Kind::Codex));
  EXPECT_TRUE(fast_for_request(true, std::nullopt, Kind::Pi));
}

// Each row of the table runs one choice; the refusals follow after it.
TEST_F(TaskSettingsTest, TheModelIsTheAskedOneAsTheAgentKnowsItElseTheTemplatesElseTheDefault) {
  claude_code::reset_claude_models_for_tests();
  harness::ModelOption listed;
  // The id and the argument differ on purpose: asking for "gpt-7-arg" must give back "gpt-7",
  // which shows that names are matched on one and answered with the other.
  listed.id = "gpt-7";
  listed.arg = "gpt-7-arg";
  harness::codex_models_cache().cache_models("", {listed});
  struct Case {
    std::string what;
    Kind harness;
    std::optional<std::string> asked;
    std::optional<std::string> template_model;
    std::string got;
  };
  // Pi's missing default comes back as an empty string in a successful result, not as an error.
  const Case cases[] = {
      {"claude alias", Kind::ClaudeCode, "opus", std::nullopt, "opus"},
      {"claude full id", Kind::ClaudeCode, "claude-opus-9", std::nullopt, "claude-opus-9"},
      {"pi takes any name", Kind::Pi, "some/model", std::nullopt, "some/model"},
      {"grok takes any name", Kind::Grok, "anything", std::nullopt, "anything"},
      {"codex by its model name", Kind::Codex, "gpt-7-arg", std::nullopt, "gpt-7"},
      {"codex preset by name", Kind::Codex, "gpt-6-astra", std::nullopt, "gpt6_astra"},
      {"claude default", Kind::ClaudeCode, std::nullopt, std::nullopt, "opus"},
      {"pi has no default", Kind::Pi, std::nullopt, std::nullopt, ""},
      {"grok default", Kind::Grok, std::nullopt, std::nullopt, "grok-4.7"},
      {"template reused", Kind::ClaudeCode, std::nullopt, "sonnet", "sonnet"},
      {"claude template not on codex", Kind::Codex, std::nullopt, "sonnet", "gpt-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<records::SessionIndexItem> tmpl;
    // The template differs from a plain session only in its model. "sonnet" is reused on Claude
    // Code, but on Codex it gives way to the listed "gpt-7".
    if (c.template_model) {
      tmpl = session("t");
      tmpl->model = *c.template_model;
    }
    auto got = run(choose_session_model(c.harness, c.asked, tmpl));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.got);
  }

  // An empty name counts as a name that was asked for, so it is refused instead of falling back to
  // the default. The message shows it as two spaces in a row.
  auto empty = run(choose_session_model(Kind::ClaudeCode, "", std::nullopt));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("unknown model  \u2014 try fable, opus, claude-fable-5"))
      << empty.error();
  // The table turns the name "gpt-6-astra" into the id "gpt6_astra"; passing that id back in is
  // refused.
  auto codex = run(choose_session_model(Kind::Codex, "gpt6_astra", std::nullopt));
  ASSERT_FALSE(codex) << "an id is not a model name";
  EXPECT_TRUE(codex.error().starts_with("unknown model gpt6_astra \u2014 try gpt-7, gpt-6.2-sol"))
      << codex.error();
  // A model listed for Codex is unknown to Claude Code.
  EXPECT_FALSE(run(choose_session_model(Kind::ClaudeCode, "gpt-7", std::nullopt)));
  // The cache outlives this test, so the listed model is removed before other tests can see it.
  harness::codex_models_cache().clear_models_cache();
}

}  // namespace
}  // namespace nolm::orchestration
