/*
 * Checks how agent programs are found and how their versions are read and compared. Most tests put
 * small shell programs on PATH or in a tool folder under the test's home and look at which one the
 * lookup picks. Lookups remember their answers, so a test that changes the programs midway calls
 * reset_lookups_for_tests first. Some tests wait out real ten-second limits, and the last one
 * needs the agents that setup installs.
 */
#include "harness/agent_lookup.h"

#include <gtest/gtest.h>

#include "harness/binpath.h"
#include "harness/lookup_fixture.h"
#include "harness/program_run.h"
#include "harness/tool_command.h"
#include "harness/versions.h"
#include "support/source_paths.h"

namespace nolm::harness {
namespace {

using namespace std::chrono_literals;
using nolm::testing::write_file;
using testing::LookupTest;

// Built from the source folder fixed at compile time, so the working directory does not matter.
const fs::path kRealAgents = fs::path(NOLM_SOURCE_DIR) / "tests/peers/agents/node_modules/.bin";

using AgentLookupTest = LookupTest;

TEST(Versions, ParseVersion) {
  struct Case {
    std::string_view text;
    std::optional<VersionTriple> want;
  };
  // Dots at the ends fall away and a plus sign may stand before digits, but exactly three numbers
  // must remain. The largest part that fits is 2^64 - 1, that is 18446744073709551615; the number
  // of 21 digits is refused and does not wrap round.
  const Case cases[] = {
      {"1.2.3", VersionTriple{1, 2, 3}},
      {".1.2.3.", VersionTriple{1, 2, 3}},
      {"+1.2.3", VersionTriple{1, 2, 3}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"1.+.3", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"123456789012345678901.0.0", std::nullopt},
      {"18446744073709551615.0.0", VersionTriple{18446744073709551615u, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

TEST(Versions, ExtractVersionAndComparison) {
  // Text around the number is dropped here, while parse_version refuses the suffix in 1.2.3-beta.
  EXPECT_EQ(extract_version("opencode v2.1.0-beta"), "2.1.0");
  EXPECT_EQ(extract_version("2.1.328 (Claude Code)"), "2.1.328");
  EXPECT_EQ(extract_version("codex-cli 0.177.3\n"), "0.177.3");
  // A run of four numbers is passed over whole and does not yield 1.2.3, so the search goes on to
  // 4.5.6 and drops its closing dot.
  EXPECT_EQ(extract_version("build 12 of 1.2.3.4 then 4.5.6."), "4.5.6");
  EXPECT_EQ(extract_version("2.1 and 3.0.11."), "3.0.11");
  EXPECT_EQ(extract_version("no version"), std::nullopt);
  // Parts compare as numbers: 10 beats 9, although 1.10.0 sorts before 1.9.9 as text. If a side
  // does not parse, as with 1.0.0-rc1, the answer is false.
  EXPECT_TRUE(is_newer_version("1.9.9", "1.10.0"));
  EXPECT_FALSE(is_newer_version("1.10.0", "1.10.0"));
  EXPECT_FALSE(is_newer_version("1.0.0-rc1", "2.0.0"));
}

TEST_F(AgentLookupTest, CodexMustOfferTheAppServer) {
  // This one stands on PATH, but its help does not name app-server, so the lookup passes on to the
  // tool folder.
  write_program(path_dir() / "codex", "echo 'usage: codex [exec]'");
  fs::path good = write_program(home() / ".local/bin/codex", "echo '  app-server  run the server'");
  EXPECT_EQ(rt_.block_on(find_codex()), good);

  reset_lookups_for_tests();
  fs::remove(good);
  // With no fit program left the bare name is answered, so the path alone does not tell whether
  // Codex was found; harness_installed does.
  EXPECT_EQ(rt_.block_on(find_codex()), fs::path("codex"));
  EXPECT_FALSE(rt_.block_on(harness_installed(HarnessKind::Kind::Codex)));
}

TEST_F(AgentLookupTest, ACodexHelpThatNeverEndsFailsAfterTenSeconds) {
  // Sleeps far longer than the upper bound below, so ending in time proves that the lookup gave up
  // on it. A help that hangs then counts like one without app-server.
  write_program(path_dir() / "codex", "sleep 60");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(rt_.block_on(find_codex()), fs::path("codex"));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 20s);
}

TEST_F(AgentLookupTest, AStoredPathReadThatHangsCountsAsUnavailable) {
  // The login profile runs while the stored PATH is read, so a sleep there holds up the whole
  // read.
  write_file(home() / ".profile", "sleep 60\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(rt_.block_on(machine_path("anything")), std::nullopt);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 20s);
  // Unavailable until marked stale: the next lookup does not wait again.
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(rt_.block_on(machine_path("anything")), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(AgentLookupTest, TheNewestOpenCodeWins) {
  write_program(path_dir() / "opencode", "echo 1.4.2");
  fs::path newer = write_program(home() / ".local/bin/opencode", "echo 'opencode v2.0.1-beta'");
  EXPECT_EQ(rt_.block_on(find_agent_cli()), newer);
  // Asked after find_agent_cli has run; the 2 comes from the program that won.
  EXPECT_EQ(opencode_major(), 2u);
  EXPECT_TRUE(rt_.block_on(opencode_v2_or_newer()));

  // Equal versions keep the one on PATH.
  reset_lookups_for_tests();
  // Replaces the 1.4.2 program, so both places now offer 2.0.1.
  fs::path first = write_program(path_dir() / "opencode", "echo 2.0.1");
  EXPECT_EQ(rt_.block_on(find_agent_cli()), first);

  // Not installed: the bare name and major 0.
  reset_lookups_for_tests();
  fs::remove(first);
  fs::remove(newer);
  EXPECT_EQ(rt_.block_on(find_agent_cli()), fs::path("opencode"));
  EXPECT_FALSE(rt_.block_on(opencode_v2_or_newer()));
}

TEST_F(AgentLookupTest, AnOpenCodeThatPrintsNothingInTenSecondsCountsAsZero) {
  write_program(path_dir() / "opencode", "sleep 60");
  // The silent program ranks as zero, so even 0.0.1 beats it. The major of 0 below is this
  // program's own and does not mean that none was found.
  fs::path old = write_program(home() / ".local/bin/opencode", "echo 0.0.1");
  EXPECT_EQ(rt_.block_on(find_agent_cli()), old);
  EXPECT_EQ(opencode_major(), 0u);
}

TEST_F(AgentLookupTest, ProgramsOutsideTheSixAreTakenAsPaths) {
  // The id itself serves as the path. An absolute one counts as installed although this test
  // creates nothing there; a bare name does not.
  EXPECT_EQ(rt_.block_on(resolve_agent(HarnessKind::from_id("my-agent"))), fs::path("my-agent"));
  EXPECT_FALSE(rt_.block_on(harness_installed(HarnessKind::from_id("my-agent"))));
  EXPECT_TRUE(rt_.block_on(harness_installed(HarnessKind::from_id("/opt/agent/bin/run"))));
}

// The real agent programs that setup installed, found through PATH as a user
// would have them, with their versions.
TEST_F(AgentLookupTest, TheInstalledRealAgentsAreFoundWithTheirVersions) {
  ASSERT_TRUE(fs::exists(kRealAgents / "claude")) << "scripts/setup installs the agents";
  set_path({kRealAgents});
  // An older OpenCode in a known tool folder loses to the real one on PATH.
  write_program(home() / ".local/bin/opencode", "echo 0.9.0");

  struct Case {
    HarnessKind harness;
    std::string program;
    std::string version;
  };
  // These must match the versions that setup installs, so a newer agent there needs a change here
  // too.
  const Case cases[] = {
      {HarnessKind::Kind::ClaudeCode, "claude", "2.1.328"},
      {HarnessKind::Kind::Codex, "codex", "0.177.3"},
      {HarnessKind::Kind::OpenCode, "opencode", "1.19.5"},
      {HarnessKind::Kind::Pi, "pi", "0.73.1"},
  };
  for (const auto& c : cases) {
    fs::path found = rt_.block_on(resolve_agent(c.harness));
    EXPECT_EQ(found, kRealAgents / c.program);
    auto command = tool_command(found);
    command.argv.push_back("--version");
    // The PATH set above was given just the agents' folder, so the child gets one worked out from
    // where its program was found.
    command.env.set("PATH", set_child_path(found));
    // Codex keeps its files under this folder, which spares the ones of whoever runs the tests.
    command.env.set("CODEX_HOME", (home() / "codex-home").native());
    // An agent that reads its input sees the end at once and does not wait on a terminal.
    command.std_in = runtime::Stdio::null();
    auto run = rt_.block_on(run_program(std::move(command), 30000ms));
    ASSERT_TRUE(run.finished()) << c.program << ": " << run.error;
    // pi 0.73.1 prints its version on standard error.
    EXPECT_EQ(extract_version(run.output.stdout_text + run.output.stderr_text), c.version)
        << run.output.stdout_text;
  }
  EXPECT_EQ(opencode_major(), 1u);
  EXPECT_FALSE(rt_.block_on(opencode_v2_or_newer()));
}

}  // namespace
}  // namespace nolm::harness
