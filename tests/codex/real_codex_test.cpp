// The probe and the model list against the real Codex, and the built-in
// rows when codex is missing, hangs or dies.

#include <gtest/gtest.h>

#include "codex/codex_peer.h"
#include "harness/codex/models.h"
#include "harness/codex/probe.h"

namespace nolm::codex {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

template <class T>
T run(boost::asio::awaitable<T> task) {
  return runtime::Runtime::global().block_on(std::move(task));
}

std::vector<std::string> ids(const std::vector<ModelOption>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

class RealProbeTest : public ::testing::Test {
 protected:
  RealProbeTest() : peer_(dir_.path(), json::array()) { clear_codex_models_cache(); }
  ~RealProbeTest() override { clear_codex_models_cache(); }
  nolm::testing::TempDir dir_;
  testing::CodexPeer peer_;
};

TEST_F(RealProbeTest, ModelListAndSkillsFromTheRealProgram) {
  auto answer = run(ask_codex({{"includeHidden", false}}, "model/list"));
  ASSERT_TRUE(answer) << answer.error();
  auto page = nolm::json::from_json<ModelList>(*answer);
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_FALSE(page->data.empty());
  auto models = run(codex_models());
  ASSERT_FALSE(models.empty());
  EXPECT_NE(ids(models), ids(harness::codex_builtin_models())) << "Codex's own catalogue";
  size_t primary = 0;
  for (const auto& m : models) {
    primary += !m.secondary;
    EXPECT_FALSE(m.efforts.empty()) << m.id;
    EXPECT_FALSE(m.label.empty());
  }
  EXPECT_LE(primary, 3u);
  // Kept for the process: with codex gone, the same list.
  peer_.write_config("not a config");
  {
    nolm::testing::ScopedEnv no_codex("PATH", "/nonexistent");
    harness::reset_lookups_for_tests();
    EXPECT_EQ(ids(run(codex_models())), ids(models));
  }
  harness::reset_lookups_for_tests();
}

TEST_F(RealProbeTest, SkillsOfAFolderBecomeSlashCommands) {
  auto skill = peer_.codex_home() / "skills/greeter";
  fs::create_directories(skill);
  nolm::testing::write_file(skill / "SKILL.md",
                            "---\nname: greeter\ndescription: Greets people. Use it kindly.\n---\n"
                            "Say hi.\n");
  auto answer = run(ask_codex(json::object(), "skills/list", peer_.work()));
  ASSERT_TRUE(answer) << answer.error();
  bool found = false;
  for (const auto& s : enabled_skills(*answer)) found |= s.name == "greeter";
  EXPECT_TRUE(found) << answer->dump();
}

// A program named codex that passes the lookup and then does `behaviour`.
void fake_codex(const fs::path& dir, const std::string& behaviour) {
  fs::create_directories(dir);
  nolm::testing::write_file(dir / "codex",
                            "#!/bin/sh\n"
                            "if [ \"$1\" = --help ]; then echo app-server; exit 0; fi\n" +
                                behaviour + "\n");
  fs::permissions(dir / "codex", fs::perms::owner_all);
}

TEST(CodexProbeFallback, MissingHangingAndDeadCodex) {
  nolm::testing::TempDir dir;
  clear_codex_models_cache();
  {
    nolm::testing::ScopedEnv path("PATH", "/usr/bin:/bin");
    harness::reset_lookups_for_tests();
    auto missing = run(ask_codex(json::object(), "model/list"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("couldn't start codex to ask it model/list"))
        << missing.error();
    EXPECT_EQ(ids(run(codex_models())), ids(harness::codex_builtin_models()));
  }
  fake_codex(dir.path() / "dead", "exit 3");
  {
    const std::string dead_path = (dir.path() / "dead").string() + ":/usr/bin:/bin";
    nolm::testing::ScopedEnv path("PATH", dead_path.c_str());
    harness::reset_lookups_for_tests();
    auto began = std::chrono::steady_clock::now();
    auto dead = run(ask_codex(json::object(), "model/list"));
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error(), "initialize was never answered \u2014 the agent exited");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  }
  fake_codex(dir.path() / "hung", "exec sleep 60");
  {
    const std::string hung_path = (dir.path() / "hung").string() + ":/usr/bin:/bin";
    nolm::testing::ScopedEnv path("PATH", hung_path.c_str());
    harness::reset_lookups_for_tests();
    auto hung = run(ask_codex(json::object(), "model/list", std::nullopt, std::chrono::seconds(1)));
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), "timed out asking codex model/list");
    // The list's own 15 seconds.
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(ids(run(codex_models())), ids(harness::codex_builtin_models()));
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(14));
  }
  harness::reset_lookups_for_tests();
  clear_codex_models_cache();
}

}  // namespace
}  // namespace nolm::codex
