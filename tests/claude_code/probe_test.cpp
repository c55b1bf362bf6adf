// The initialize probe and the model list: against the real Claude Code,
// and against a stand-in that hangs, exits or answers late.

#include <gtest/gtest.h>

#include "claude_peer.h"
#include "events/event_sink.h"
#include "harness/binpath.h"
#include "harness/claude_code/commands.h"
#include "harness/claude_code/models.h"
#include "support/eventually.h"
#include "support/source_paths.h"

namespace nolm::claude_code {
namespace {

using nlohmann::json;
using nolm::testing::eventually;
using testing::run;
using testing::ScopedEnv;
using testing::TempDir;

// A program found on PATH is asked to initialize, and its answer becomes the command list and the
// model list. The fixture puts a chosen folder first on PATH and points HOME and TMPDIR at a
// temporary one, then clears the remembered lookups and the model state, which are shared by the
// whole process. One subclass uses the real program, the other a scripted peer steered by
// FAKE_PROBE variables. Listings wait only a short time for the fetch, so the tests follow
// claude_models_state from Pending to Ready or Failed.
class ProbeTest : public ::testing::Test {
 protected:
  // The variables are set in the initializer list, so they are all in place before the body clears
  // what was remembered under the old ones.
  explicit ProbeTest(const std::filesystem::path& claude_dir)
      : path_("PATH", (claude_dir.string() + ":" + std::getenv("PATH")).c_str()),
        home_("HOME", dir_.path().c_str()),
        key_("ANTHROPIC_API_KEY", "sk-fake"),
        // Nothing listens here: the probe must not need the model API.
        base_("ANTHROPIC_BASE_URL", "http://127.0.0.1:9"),
        quiet_("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"),
        telemetry_("DISABLE_TELEMETRY", "1"),
        tmp_("TMPDIR", dir_.path().c_str()) {
    harness::reset_lookups_for_tests();
    reset_claude_models_for_tests();
  }
  // A fetched list or a failed state would otherwise carry over into the next test of the same
  // process.
  ~ProbeTest() override {
    harness::reset_lookups_for_tests();
    reset_claude_models_for_tests();
  }
  std::string folder() const { return dir_.path().string(); }

 private:
  // dir_ must stay first. Members are built in this order and home_ and tmp_ read its path, and on
  // the way out the variables are restored before the folder goes.
  TempDir dir_;
  ScopedEnv path_, home_, key_, base_, quiet_, telemetry_, tmp_;
};

class RealProbeTest : public ProbeTest {
 protected:
  // PATH takes folders, hence the parent of the program's own path.
  RealProbeTest() : ProbeTest(testing::claude_program().parent_path()) {}
};

TEST_F(RealProbeTest, TheRealProgramAnswersWithCommandsAndModels) {
  auto answer = run(claude_initialize(folder()));
  ASSERT_TRUE(answer) << answer.error();
  auto models = claude_models_from_answer(*answer);
  ASSERT_FALSE(models.empty());
  // The "default" entry is filtered out on the way from the answer to the list.
  for (const auto& m : models) EXPECT_NE(m.id, "default");
  EXPECT_TRUE(
      std::any_of(models.begin(), models.end(), [](const auto& m) { return m.id == "sonnet"; }));

  auto commands = commands_from_answer(*answer);
  ASSERT_TRUE(commands) << commands.error();
  ASSERT_FALSE(commands->empty());
  for (const auto& c : *commands)
    for (const char* hidden : {"model", "clear", "rename", "fast"}) EXPECT_NE(c.name, hidden);
}

TEST_F(RealProbeTest, TheModelListIsFetchedOnceAndAnnounced) {
  // The capture has to exist before the listing starts, or the announcement could pass unseen.
  events::EventCapture capture;
  // Ten seconds let the fetch finish within this call, so the state is already Ready when it
  // returns.
  auto listed = run(list_claude_models(events::EventSink::global(), std::chrono::seconds(10)));
  EXPECT_EQ(claude_models_state(), ModelsState::Ready);
  ASSERT_FALSE(listed.empty());
  // The list is set before it is announced, so a waiting listing can wake
  // and answer before the announcement is out.
  EXPECT_TRUE(nolm::testing::eventually([&capture] {
    // The payload is compared as JSON text, so "null" means that the event carries no data and
    // listeners have to ask for the list again.
    for (const auto& e : capture.events())
      if (e.name == "models_changed" && e.payload == "null") return true;
    return false;
  }));
}

class FakeProbeTest : public ProbeTest {
 protected:
  FakeProbeTest()
      : ProbeTest(std::filesystem::path(NOLM_SOURCE_DIR) / "tests/peers/fake_claude_probe") {}
};

TEST_F(FakeProbeTest, AProgramThatNeverAnswersTimesOut) {
  // The variable is set in the test body, before the peer is started, and restored before the
  // fixture is taken down.
  ScopedEnv mode("FAKE_PROBE_MODE", "hang");
  const auto started = std::chrono::steady_clock::now();
  auto answer = run(claude_initialize(folder(), std::chrono::milliseconds(400)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "timed out asking the CLI to initialize");
  EXPECT_EQ(answer.error().kind, ListingFailureKind::other);
  // The limit passed in is 400 ms and the default is 15 s, so finishing within 3 s shows that the
  // argument was the one used.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(kInitializeLimit, std::chrono::seconds(15));
}

// A closed output is told apart from silence by its own error text, and is noticed without waiting
// for the limit.
TEST_F(FakeProbeTest, AProgramThatClosesWithoutAnAnswerFails) {
  ScopedEnv mode("FAKE_PROBE_MODE", "exit");
  auto answer = run(claude_initialize(folder()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "the CLI closed without answering the initialize request");
}

// The answer names two commands, but "clear" is one of the hidden ones, so only "init" is left.
TEST_F(FakeProbeTest, OtherLinesAreSkippedUntilOurAnswer) {
  ScopedEnv answer_env("FAKE_PROBE_ANSWER", R"({"commands":[{"name":"init"},{"name":"clear"}]})");
  auto commands = run(claude_commands(folder()));
  ASSERT_TRUE(commands) << commands.error();
  ASSERT_EQ(commands->size(), 1u);
  EXPECT_EQ((*commands)[0].name, "init");
}

TEST_F(FakeProbeTest, PresetsStandInWhileTheProbeHangsAndAfterItFails) {
  ScopedEnv mode("FAKE_PROBE_MODE", "hang");
  // The listing waits 150 ms while the fetch itself may take 500 ms. The call therefore returns
  // the presets with the fetch still Pending, and the state turns to Failed later.
  auto listed = run(list_claude_models(events::EventSink::global(), std::chrono::milliseconds(150),
                                       std::chrono::milliseconds(500)));
  EXPECT_EQ(listed, harness::claude_default_models());
  EXPECT_EQ(claude_models_state(), ModelsState::Pending);
  // The result is not used here, because the check on the next line also shows which state was
  // reached.
  eventually([] { return claude_models_state() != ModelsState::Pending; }, std::chrono::seconds(2));
  EXPECT_EQ(claude_models_state(), ModelsState::Failed);
  // A failed fetch is not tried again during the run.
  EXPECT_EQ(run(list_claude_models(events::EventSink::global(), std::chrono::milliseconds(50))),
            harness::claude_default_models());
  EXPECT_EQ(claude_models_state(), ModelsState::Failed);
}

TEST_F(FakeProbeTest, ALateAnswerReplacesThePresetsAndIsAnnounced) {
  // The answer comes after 400 ms and the first listing waits 50 ms, so that listing has to fall
  // back on the presets.
  ScopedEnv delay("FAKE_PROBE_DELAY_MS", "400");
  ScopedEnv answer_env(
      "FAKE_PROBE_ANSWER",
      R"({"models":[{"value":"default","displayName":"Default"},{"value":"sonnet","displayName":"Sonnet","description":"Sonnet 4.5 · Fast","supportsEffort":true,"supportedEffortLevels":["low","high"]}]})");
  events::EventCapture capture;
  auto first = run(list_claude_models(events::EventSink::global(), std::chrono::milliseconds(50)));
  EXPECT_EQ(first, harness::claude_default_models());
  eventually([] { return claude_models_state() == ModelsState::Ready; }, std::chrono::seconds(3));
  ASSERT_EQ(claude_models_state(), ModelsState::Ready);
  auto next = run(list_claude_models(events::EventSink::global(), std::chrono::milliseconds(50)));
  // The "default" entry is dropped, which leaves one of the two. Its label comes from the
  // description and its default effort is High, the one preferred among its levels.
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].id, "sonnet");
  EXPECT_EQ(next[0].label, "Sonnet 4.5");
  EXPECT_EQ(next[0].default_effort, records::Effort::High);
  bool announced = false;
  for (const auto& e : capture.events()) announced |= e.name == "models_changed";
  EXPECT_TRUE(announced);
}

// The fetch runs in the home folder, whatever bytes its name holds.
TEST_F(FakeProbeTest, TheFetchRunsInTheHomeFolderEvenOneNamedInBytesThatAreNoText) {
  // The byte 0xff is never valid in UTF-8, so any step that treats the path as text would change
  // or reject it.
  const std::filesystem::path home = std::filesystem::path(folder()) / "home-\xff";
  std::filesystem::create_directories(home);
  const std::filesystem::path seen = std::filesystem::path(folder()) / "cwd";
  // This replaces the HOME set by the fixture until the test body ends.
  ScopedEnv home_env("HOME", home.c_str());
  ScopedEnv cwd_env("FAKE_PROBE_CWD_FILE", seen.c_str());
  ScopedEnv answer_env("FAKE_PROBE_ANSWER",
                       R"({"models":[{"value":"sonnet","displayName":"Sonnet 4.5"}]})");
  // The returned list does not matter. The call only starts the fetch, which may well outlast the
  // 50 ms.
  run(list_claude_models(events::EventSink::global(), std::chrono::milliseconds(50)));
  eventually([] { return claude_models_state() != ModelsState::Pending; }, std::chrono::seconds(5));
  ASSERT_EQ(claude_models_state(), ModelsState::Ready);
  // native() gives the path's raw bytes, so the comparison involves no conversion.
  EXPECT_EQ(nolm::testing::read_file(seen), home.native());
}

TEST_F(FakeProbeTest, ARestartLetsTheNextListingFetchAgain) {
  {
    // The inner block ends this mode, so the fetch after the restart meets a peer that answers.
    ScopedEnv mode("FAKE_PROBE_MODE", "exit");
    EXPECT_EQ(run(list_claude_models(events::EventSink::global(), std::chrono::seconds(5))),
              harness::claude_default_models());
    eventually([] { return claude_models_state() == ModelsState::Failed; },
               std::chrono::seconds(5));
    ASSERT_EQ(claude_models_state(), ModelsState::Failed);
  }
  // The restart itself asks nothing: the failed result stands until a listing
  // starts the next fetch.
  restart_claude_models_fetch();
  // Without the restart, a later listing would keep returning the presets, as the test with the
  // hanging probe shows.
  EXPECT_EQ(claude_models_state(), ModelsState::Failed);
  ScopedEnv answer_env(
      "FAKE_PROBE_ANSWER",
      R"({"models":[{"value":"sonnet","displayName":"Sonnet","description":"Sonnet 4.5 · Fast"}]})");
  // This listing starts the new fetch and may itself still return presets. The one after Ready is
  // the one that is checked.
  run(list_claude_models(events::EventSink::global(), std::chrono::milliseconds(50)));
  eventually([] { return claude_models_state() == ModelsState::Ready; }, std::chrono::seconds(5));
  ASSERT_EQ(claude_models_state(), ModelsState::Ready);
  auto next = run(list_claude_models(events::EventSink::global(), std::chrono::milliseconds(50)));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].id, "sonnet");
}

}  // namespace
}  // namespace nolm::claude_code
