// grok's models: read from the handshake of a short-lived fake grok, the
// built-in table whenever it cannot be read, the cache until forgotten,
// and the rows made from the model state.
#include "harness/grok/models.h"

#include <gtest/gtest.h>

#include <thread>

#include "harness/binpath.h"
#include "runtime/runtime.h"
#include "support/no_agents.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::grok {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using nolm::testing::ScopedEnv;

// The path is built from the source folder given at build time, so the tests find the fake agents
// whatever folder they are run from.
const fs::path kFakeAgents = fs::path(NOLM_SOURCE_DIR) / "tests/peers/fake-agents";

// Keeps the order of the rows, so comparisons also check sorting.
std::vector<std::string> ids(const std::vector<ModelOption>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// Runs the real lookup and handshake code against a fake grok found through PATH. A test writes
// script.json to choose the fake's behaviour, calls into the models code on rt_, then reads
// runs.log and report.json to see how grok was started. The found paths and the model list are
// kept for the whole process, so both are cleared before and after each test.
class GrokModelsTest : public ::testing::Test {
 protected:
  // home_ and none_ are declared before the environment members, and must stay so: members are
  // built in declaration order, and these initializers use their paths.
  GrokModelsTest()
      : script_("FAKE_GROK_SCRIPT", (home_ / "script.json").c_str()),
        runs_("FAKE_AGENT_LOG", (home_ / "runs.log").c_str()),
        report_("FAKE_GROK_REPORT", (home_ / "report.json").c_str()),
        path_("PATH", (kFakeAgents.string() + ":" + none_.path()).c_str()) {
    harness::reset_lookups_for_tests();
    forget_grok_models();
    // Gives the fake a script to read even when a test writes none of its own.
    write({});
  }
  ~GrokModelsTest() override {
    forget_grok_models();
    harness::reset_lookups_for_tests();
  }
  void write(const json& script) {
    nolm::testing::write_file(home_ / "script.json", script.dump());
  }
  // Counts the lines of the log, one for each start of the fake. This is how tests tell a cached
  // answer from a new handshake.
  size_t runs() const {
    auto text = nolm::testing::read_file(home_ / "runs.log");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  void without_grok() {
    ::setenv("PATH", none_.path().c_str(), 1);
    // A path found earlier would still be used after PATH changes, so the lookups must be cleared
    // after setenv.
    harness::reset_lookups_for_tests();
  }

  nolm::testing::TempDir home_;
  // Only the fake grok: one the machine has installed is never found.
  nolm::testing::NoAgentsInstalled none_;
  ScopedEnv script_, runs_, report_, path_;
  runtime::Runtime rt_;
};

// The second round shows that a failed start is not remembered: it logs its one line again instead
// of answering from a cache.
TEST_F(GrokModelsTest, AMissingGrokGivesTheBuiltInTableEveryTime) {
  without_grok();
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStderr();
    auto rows = rt_.block_on(grok_models());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"grok-4.7", "grok-4.6", "grok-4.5"}));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.starts_with("[grok models] couldn't start grok to read its handshake: "))
        << err;
  }
  // The fast form is used just where the model has one; asking for it with grok-4.6 gives the
  // plain id back.
  EXPECT_EQ(rt_.block_on(grok_model_arg("grok-4.7", true)), "grok-4.7-build-fast");
  EXPECT_EQ(rt_.block_on(grok_model_arg("grok-4.6", true)), "grok-4.6");
}

// read_grok_models returns the full rows, with the fast variant as a row of its own; grok_models
// leaves that row out and shows it through supports_fast on grok-a.
TEST_F(GrokModelsTest, ListsAreReadPastNoiseAndKeptUntilForgotten) {
  write(json::parse(R"({"handshake":"noisy","image":true,"models":{"availableModels":[
      {"modelId":"grok-a","name":"Grok A"},{"modelId":"grok-a-build-fast"}]}})"));
  auto rows = rt_.block_on(read_grok_models());
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"grok-a", "grok-a-build-fast"}));
  EXPECT_EQ(rows[0].label, "Grok A");
  EXPECT_TRUE(rows[0].accepts_images);
  EXPECT_TRUE(rows[0].supports_fast);
  EXPECT_EQ(ids(rt_.block_on(grok_models())), (std::vector<std::string>{"grok-a"}));
  EXPECT_EQ(rt_.block_on(grok_model_arg("grok-a", true)), "grok-a-build-fast");
  // One start serves the read, the list and the argument, so the first read filled the cache.
  EXPECT_EQ(runs(), 1u);
  // Without fast the list is not even looked at.
  EXPECT_EQ(rt_.block_on(grok_model_arg("grok-z", false)), "grok-z");
  forget_grok_models();
  rt_.block_on(read_grok_models());
  // Forgetting makes the next read start grok again, hence the second run.
  EXPECT_EQ(runs(), 2u);
  auto report = json::parse(nolm::testing::read_file(home_ / "report.json"));
  // The fake writes down its arguments and environment, which shows that grok was started in stdio
  // mode with its updater turned off.
  EXPECT_EQ(report["argv"], (json{"agent", "--no-leader", "stdio"}));
  EXPECT_EQ(report["env"]["GROK_DISABLE_AUTOUPDATER"], "1");
}

// Three ways to get no list: no answer, an error answer, and a list whose row has no id. Each logs
// its own line and falls back to the built-in table.
TEST_F(GrokModelsTest, ASilentOrRefusingGrokIsStoppedAndNotCached) {
  struct Case {
    json script;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {{{"handshake", "silent"}}, "[grok models] timed out reading grok's handshake\n"},
      {{{"handshake", "error"}},
       "[grok models] grok refused the handshake: {\"code\":-32000,\"message\":\"not now\"}\n"},
      {json::parse(R"({"models":{"availableModels":[{"name":"no id"}]}})"),
       "[grok models] grok's handshake listed no models this build could read\n"},
  };
  for (const auto& c : cases) {
    write(c.script);
    ::testing::internal::CaptureStderr();
    // The silent case waits out this limit in full, so it is kept short.
    auto rows = rt_.block_on(read_grok_models(std::chrono::milliseconds(1500)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logged);
    EXPECT_EQ(ids(rows), ids(grok_builtin_models()));
    auto report = json::parse(nolm::testing::read_file(home_ / "report.json"));
    // A process keeps its /proc entry until its parent has waited for it, so a missing entry shows
    // that the fake was both ended and reaped before the call returned.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(report["pid"].get<int>()))) << c.script;
  }
  // Three cases and three starts: no fallback table was cached in place of a later handshake.
  EXPECT_EQ(runs(), 3u);
}

// Covers turning a handshake into rows without starting a process. A row with no name uses its id
// as the label.
TEST(GrokHandshakeRowsTest, RowsBecomeModels) {
  auto rows = grok_models_from_handshake(json::parse(R"({"_meta":{"modelState":{"availableModels":[
      {"modelId":"grok-a"},{"modelId":"grok-a-build-fast"},{"modelId":"grok-b"},{"modelId":"grok-c"}]}}})"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].label, "grok-a");
  // grok-a supports fast because the list also holds grok-a-build-fast. That variant is secondary
  // and doesn't count towards the main rows, so grok-a and grok-b are main and grok-c, the third,
  // is secondary.
  EXPECT_TRUE(rows[0].supports_fast);
  EXPECT_FALSE(rows[0].secondary);
  EXPECT_TRUE(rows[1].secondary);
  EXPECT_FALSE(rows[1].supports_fast);
  EXPECT_FALSE(rows[2].secondary);
  EXPECT_TRUE(rows[3].secondary);
  for (const auto& row : rows) {
    EXPECT_TRUE(row.efforts.empty());
    EXPECT_FALSE(row.default_effort);
    EXPECT_FALSE(row.accepts_images);
  }

  using records::Effort;
  struct Case {
    std::string meta;
    std::vector<Effort> efforts;
    std::optional<Effort> default_effort;
  };
  // Efforts come out from low to high whatever order they arrive in. Without
  // supportsReasoningEffort the list is empty, but the default is still read. In the last case
  // "minimal" is dropped as unknown, and since it is the first one marked default, there is no
  // default at all; the mark on "high" is not used instead.
  const std::vector<Case> cases = {
      {R"({"supportsReasoningEffort":true,"reasoningEfforts":[{"value":"high"},
          {"value":"medium","default":true},{"value":"low"}]})",
       {Effort::Low, Effort::Medium, Effort::High},
       Effort::Medium},
      {R"({"reasoningEfforts":[{"value":"high"},{"value":"medium","default":true}]})",
       {},
       Effort::Medium},
      {R"({"supportsReasoningEffort":true,"reasoningEfforts":[{"value":"minimal","default":true},
          {"value":"high","default":true}]})",
       {Effort::High},
       std::nullopt},
  };
  for (const auto& c : cases) {
    json result = json::parse(R"({"_meta":{"modelState":{"availableModels":[{"modelId":"m"}]}}})");
    // The case's text becomes the row's own _meta, apart from the _meta at the top of the
    // handshake.
    result["_meta"]["modelState"]["availableModels"][0]["_meta"] = json::parse(c.meta);
    auto made = grok_models_from_handshake(result);
    ASSERT_EQ(made.size(), 1u) << c.meta;
    EXPECT_EQ(made[0].efforts, c.efforts) << c.meta;
    EXPECT_EQ(made[0].default_effort, c.default_effort) << c.meta;
  }
  // A model called "unknown" gets an empty id, but its arg keeps the name that grok expects.
  auto unknown = grok_models_from_handshake(
      json::parse(R"({"_meta":{"modelState":{"availableModels":[{"modelId":"unknown"}]}}})"));
  EXPECT_EQ(unknown.at(0).id, "");
  EXPECT_EQ(unknown.at(0).arg, "unknown");
  EXPECT_TRUE(grok_models_from_handshake(json(nullptr)).empty());
  // One unreadable row empties the whole list, good rows included, so callers never get a partial
  // one.
  EXPECT_TRUE(grok_models_from_handshake(json::parse(R"({"_meta":{"modelState":{"availableModels":
      [{"modelId":"a"},{"name":"no id"}]}}})"))
                  .empty());
  // An array where an object belongs is a wrong type at any depth, not a
  // record given by position.
  for (const char* state :
       {R"(["a",[{"modelId":"a"}]])", R"({"availableModels":[["a"]]})",
        R"({"availableModels":[{"modelId":"a","_meta":[]}]})",
        R"({"availableModels":[{"modelId":"a","_meta":{"reasoningEfforts":[["high"]]}}]})"}) {
    json result = json::parse(R"({"_meta":{}})");
    result["_meta"]["modelState"] = json::parse(state);
    EXPECT_TRUE(grok_models_from_handshake(result).empty()) << state;
  }
}

// The current model's row gives the window, or the first row when the current id is not listed:
// "z" is missing, so a's 10 is used. No list, no token count, or a row that can't be read gives
// 256000.
TEST(GrokContextWindowTest, TheCurrentModelsRowOrTheFirst) {
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {R"({})", 256000},
      {R"({"models":{"availableModels":[]}})", 256000},
      {R"({"models":{"currentModelId":"b","availableModels":[{"modelId":"a","_meta":{"totalContextTokens":10}},
          {"modelId":"b","_meta":{"totalContextTokens":20}}]}})",
       20},
      {R"({"models":{"currentModelId":"z","availableModels":[{"modelId":"a","_meta":{"totalContextTokens":10}}]}})",
       10},
      {R"({"models":{"currentModelId":null,"availableModels":[{"modelId":"a"}]}})", 256000},
      {R"({"models":{"availableModels":[{"name":"no id"}]}})", 256000},
  };
  for (const auto& [answer, window] : cases)
    EXPECT_EQ(grok_context_window(json::parse(answer)), window) << answer;
}

// With no grok to ask, entries come from the built-in table or from the id itself. An empty id and
// ids of other agents' models give nothing.
TEST_F(GrokModelsTest, EntriesForEveryKindOfId) {
  without_grok();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(rt_.block_on(grok_model_entry("")));
  auto builtin = rt_.block_on(grok_model_entry("grok-4.6"));
  ASSERT_TRUE(builtin);
  EXPECT_EQ(builtin->label, "Grok 4.6");
  EXPECT_FALSE(rt_.block_on(grok_model_entry(harness::codex_builtin_models().at(0).id)));
  EXPECT_FALSE(rt_.block_on(grok_model_entry("claude-sonnet-9")));
  // An id that is in no table but isn't another agent's is accepted as typed: label and arg are
  // both the id, and it is marked secondary.
  auto custom = rt_.block_on(grok_model_entry("grok-next"));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->label, "grok-next");
  EXPECT_EQ(custom->arg, "grok-next");
  EXPECT_TRUE(custom->secondary);
}

}  // namespace
}  // namespace nolm::grok
