/*
 * Checks that newer agent versions are noticed, that updates run the right command and that
 * missing agents are installed, with shell scripts as agents and npm and a local HTTPS server as
 * the version sources. A check sets an agent's current version against the newest its source
 * offers; an update runs the agent's own command and then checks again. The scripts append their
 * arguments to record files, which show what ran and in which order. The sources and the extra
 * certificate are settings of the whole process, so the fixture sets them before each test and
 * clears them after it.
 */
#include "harness/agent_updates.h"

#include <gtest/gtest.h>

#include "harness/agent_availability.h"
#include "harness/agent_lookup.h"
#include "harness/harness_names.h"
#include "harness/install_hint.h"
#include "harness/lookup_fixture.h"
#include "http/http_client.h"
#include "https_fixture.h"

namespace nolm::harness {
namespace {

using namespace std::chrono_literals;
using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;
using peers::HttpsFixture;
using testing::LookupTest;

class AgentUpdatesTest : public LookupTest {
 protected:
  void SetUp() override {
    LookupTest::SetUp();
    // The server's certificate comes from the test itself, so without this the HTTP client would
    // refuse each request to it.
    http::set_extra_ca_file(fixture_.certificate().native());
    AgentSources sources;
    sources.claude_releases = fixture_.url() + "/claude";
    sources.npm_registry = fixture_.url() + "/npm";
    sources.pi_site = fixture_.url() + "/pi";
    sources.fx_releases = fixture_.url() + "/fx";
    // This address is meant to be shown, not fetched: it ends the message that install_agent gives
    // for fx.
    sources.fx_guide = "https://guides.test/fx";
    set_agent_sources(sources);
  }
  void TearDown() override {
    // Undone before the base class cleans up, the reverse of SetUp, so that no later test asks a
    // server that is gone.
    http::set_extra_ca_file("");
    set_agent_sources({});
    LookupTest::TearDown();
  }

  // A fake agent: prints `version` for --version, and records the arguments
  // of every run in "<name>.runs".
  fs::path fake_agent(const std::string& name, const std::string& version,
                      const std::string& extra = "") {
    // The arguments are recorded first, so a run counts even if the extra lines exit early. The
    // closing exit 0 matters: without it a run with other arguments than --version would end with
    // the status of the failed comparison and look like a failed update. For fx at 1.0.0, a run
    // with --version records that word and prints "fx 1.0.0".
    return write_program(path_dir() / name, "echo \"$@\" >> '" +
                                                (home() / (name + ".runs")).native() + "'\n" +
                                                extra + "\n[ \"$1\" = --version ] && echo '" +
                                                name + " " + version + "'\nexit 0");
  }
  // A program that never ran has left no file, which the tests expect to read as empty text.
  std::string runs(const std::string& name) { return read_file(home() / (name + ".runs")); }

  // Must stand before fixture_, whose initializer uses this folder for its certificates.
  TempDir certs_;
  HttpsFixture fixture_{certs_.path()};
};

TEST(AgentSourcesUnder, LoopbackHttpOrAnyHttpsBase) {
  struct Case {
    std::string_view base;
    std::optional<std::string> npm;
  };
  // The whole host counts, so 127.0.0.1.example is refused although it starts like the loopback
  // address. One slash at the end is dropped before /npm is added, and a path such as /x is kept.
  const Case cases[] = {
      {"http://127.0.0.1:4100", "http://127.0.0.1:4100/npm"},
      {"http://localhost:4100/", "http://localhost:4100/npm"},
      {"http://[::1]:9/x", "http://[::1]:9/x/npm"},
      {"https://mirror.example", "https://mirror.example/npm"},
      // plain http elsewhere would let a network peer offer the versions
      {"http://mirror.example", std::nullopt},
      {"http://127.0.0.1.example", std::nullopt},
      {"ftp://127.0.0.1", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto sources = agent_sources_under(c.base);
    ASSERT_EQ(sources.has_value(), c.npm.has_value()) << c.base;
    if (!sources) continue;
    EXPECT_EQ(sources->npm_registry, *c.npm) << c.base;
    // Cuts the 7 characters of /claude and the 4 of /npm; what is left must be the same base.
    EXPECT_EQ(sources->claude_releases.substr(0, sources->claude_releases.size() - 7),
              sources->npm_registry.substr(0, sources->npm_registry.size() - 4))
        << c.base;
  }
}

TEST(GrokUpdateCheck, AnObjectOrAPairAndNothingElse) {
  struct Case {
    std::string_view output;
    std::optional<std::pair<std::string, std::string>> versions;
  };
  // The object is read by its keys and may hold others, while the pair is read by position,
  // current before latest. A number in place of a text, a missing version or a second value after
  // the first makes the whole output unreadable. The versions are taken as plain text here, so v2
  // passes.
  const Case cases[] = {
      {R"({"latestVersion":"2.0.0","currentVersion":"1.0.0","extra":[1]})",
       std::pair{"1.0.0", "2.0.0"}},
      {" [\"1.0.0\", \"v2\"]\n", std::pair{"1.0.0", "v2"}},
      {R"({"currentVersion":"1.0.0"})", std::nullopt},
      {R"({"currentVersion":"1.0.0","latestVersion":2})", std::nullopt},
      {R"(["1.0.0"])", std::nullopt},
      {R"({"currentVersion":"1","latestVersion":"2"} {})", std::nullopt},
      {"update available: 2.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = json::from_str<GrokUpdateCheck>(c.output);
    ASSERT_EQ(read.has_value(), c.versions.has_value()) << c.output;
    if (!read) continue;
    EXPECT_EQ(read->current_version, c.versions->first);
    EXPECT_EQ(read->latest_version, c.versions->second);
  }
}

TEST_F(AgentUpdatesTest, EachAgentIsComparedWithItsOwnSource) {
  fake_agent("claude", "2.1.300");
  // The lookup accepts a Codex only if its help names app-server, so the script must print it.
  fake_agent("codex", "0.177.3", "[ \"$1\" = --help ] && echo app-server");
  fake_agent("fx", "1.0.0");
  fake_agent("opencode", "1.19.5");
  // Grok looks up its newest version itself. The extra lines run on each call, so the script notes
  // the variable and prints the JSON whatever its arguments are.
  fake_agent("grok", "0.9.0",
             "echo \"self-update off: $GROK_DISABLE_AUTOUPDATER\" >> '" +
                 (home() / "grok.env").native() + "'\n" +
                 R"(echo '{"currentVersion":"0.9.0","latestVersion":"0.10.0","x":1}')");
  fs::create_directories(home() / ".fx");
  // On the dev channel fx is not compared with a release at all.
  write_file(home() / ".fx/settings.json", R"({"update_channel":"dev"})");
  fixture_.answer("GET", "/claude/claude-code-releases/latest", {200, "2.1.328\n", "text/plain"});
  fixture_.answer("GET", "/npm/@openai/codex/latest", {200, R"({"version":"0.177.3"})"});
  // OpenCode 1 is looked up under this package name; the next test has the one for version 2.
  fixture_.answer("GET", "/npm/opencode-ai/latest",
                  {200, R"({"name":"opencode-ai","version":"1.20.0"})"});

  auto checks = rt_.block_on(check_agent_updates());
  // One entry for each of the six agents, in a fixed order. An update of null covers both an agent
  // that is up to date and one that is not installed.
  ASSERT_EQ(checks.size(), 6u);
  EXPECT_EQ(
      json::to_string(checks[0]),
      R"({"harness":"claude_code","update":{"harness":"claude_code","label":"Claude Code","current":"2.1.300","latest":"2.1.328"}})");
  EXPECT_EQ(json::to_string(checks[1]), R"({"harness":"codex","update":null})");
  EXPECT_EQ(json::to_string(checks[2]), R"({"harness":"pi","update":null})")
      << "pi is not installed";
  EXPECT_EQ(json::to_string(checks[3]), R"({"harness":"fx","update":null})") << "the dev channel";
  EXPECT_EQ(checks[4].update,
            (AgentUpdate{HarnessKind::Kind::Grok, "Grok Build", "0.9.0", "0.10.0"}));
  EXPECT_EQ(checks[5].update,
            (AgentUpdate{HarnessKind::Kind::OpenCode, "OpenCode", "1.19.5", "1.20.0"}));
  // One command gives both versions, so grok is not run with --version as well.
  EXPECT_EQ(runs("grok"), "update --check --json\n");
  EXPECT_EQ(runs("fx"), "") << "fx on the dev channel is not even asked";

  // Every run of grok, the update's own included, has its self-update off.
  auto updated = rt_.block_on(update_agent(HarnessKind::Kind::Grok));
  ASSERT_TRUE(updated) << updated.error();
  // Three runs: the check above, the update itself, and the check that follows an update.
  EXPECT_EQ(read_file(home() / "grok.env"),
            "self-update off: 1\nself-update off: 1\nself-update off: 1\n");
}

TEST_F(AgentUpdatesTest, ChannelsPackagesAndUnreadableChecks) {
  fake_agent("claude", "2.1.300");
  fs::create_directories(home() / ".claude");
  // The channel in Claude's own settings picks which release is asked for: stable here, latest
  // without the file.
  write_file(home() / ".claude/settings.json", R"({"autoUpdatesChannel":"stable"})");
  fixture_.answer("GET", "/claude/claude-code-releases/stable", {200, "2.1.300", "text/plain"});
  // OpenCode 2 is compared with its new package.
  fake_agent("opencode", "2.0.0");
  // A beta of 2.0.0 does not count as newer than 2.0.0, so OpenCode gets null below; an unreadable
  // check would leave no entry.
  fixture_.answer("GET", "/npm/@opencode/cli/latest", {200, R"({"version":"2.0.0-beta.1"})"});
  // A version source that fails makes the check unreadable: left out.
  fake_agent("fx", "1.0.0");
  fixture_.answer("GET", "/fx/latest.txt", {503, "down", "text/plain"});
  // Grok printing more than its JSON is unreadable too.
  write_program(path_dir() / "grok",
                R"(echo '{"currentVersion":"1.0.0","latestVersion":"1.1.0"} trailing')");

  auto checks = rt_.block_on(check_agent_updates());
  std::vector<std::string> got;
  for (const auto& c : checks) got.push_back(json::to_string(c));
  // Four entries of six: fx and grok are missing because their checks could not be read. Codex and
  // pi are not installed, which is a plain answer, so they stay with null.
  EXPECT_EQ(
      got, (std::vector<std::string>{
               R"({"harness":"claude_code","update":null})", R"({"harness":"codex","update":null})",
               R"({"harness":"pi","update":null})", R"({"harness":"opencode","update":null})"}));
  auto seen = fixture_.requests();
  // A null for Claude would look the same had the latest release been asked, so the requests
  // themselves are searched.
  bool asked_stable = false;
  for (const auto& r : seen) asked_stable |= r.path == "/claude/claude-code-releases/stable";
  EXPECT_TRUE(asked_stable);
}

TEST_F(AgentUpdatesTest, ASourceThatDoesNotAnswerInFifteenSecondsIsLeftOut) {
  fake_agent("claude", "2.1.300");
  fake_agent("fx", "1.0.0");
  // The answer takes 25 seconds, past the limit of fifteen. Its 9.9.9 would be newer than 2.1.300,
  // so a check that waited for it would show up as an update.
  fixture_.answer("GET", "/claude/claude-code-releases/latest", {200, "9.9.9", "text/plain", 25s});
  // The text names the program before its version, and the number is picked out of it.
  fixture_.answer("GET", "/fx/latest.txt", {200, "fx 1.0.1", "text/plain"});
  auto started = std::chrono::steady_clock::now();
  auto checks = rt_.block_on(check_agent_updates());
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 20s);
  // Claude is left out, so each later agent moves up by one: codex 0, pi 1, fx 2. The slow source
  // costs the others nothing.
  ASSERT_EQ(checks.size(), 5u);
  EXPECT_EQ(checks[0].harness, HarnessKind(HarnessKind::Kind::Codex));
  EXPECT_EQ(checks[2].update, (AgentUpdate{HarnessKind::Kind::Fx, "fx", "1.0.0", "1.0.1"}));
}

TEST_F(AgentUpdatesTest, UpdatesRunTheAgentsOwnCommand) {
  // pi updates itself to 0.73.1 and then reports it.
  write_file(home() / "pi-version", "0.70.0");
  // Keeps its version in a file, unlike fake_agent, so that an update can change what later runs
  // print. The update branch exits before the cat; any other argument prints the file.
  write_program(path_dir() / "pi", "echo \"$@\" >> '" + (home() / "pi.runs").native() +
                                       "'\nif [ \"$1\" = update ]; then echo 0.73.1 > '" +
                                       (home() / "pi-version").native() + "'; exit 0; fi\ncat '" +
                                       (home() / "pi-version").native() + "'");
  fixture_.answer("GET", "/pi/api/latest-version", {200, R"({"version":"0.73.1"})"});
  auto updated = rt_.block_on(update_agent(HarnessKind::Kind::Pi));
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(*updated, std::nullopt);
  // The version is read after the update and not before it, otherwise the old 0.70.0 would still
  // look outdated.
  EXPECT_EQ(runs("pi"), "update --self\n--version\n");

  // Still behind after a successful update: the update is answered.
  fixture_.answer("GET", "/pi/api/latest-version", {200, R"({"version":"0.74.0"})"});
  // The script writes 0.73.1 once more, so it succeeds and stays behind 0.74.0.
  updated = rt_.block_on(update_agent(HarnessKind::Kind::Pi));
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(*updated, (AgentUpdate{HarnessKind::Kind::Pi, "pi", "0.73.1", "0.74.0"}));

  // No version source answers: the new version cannot be read.
  fake_agent("claude", "2.1.300");
  auto unread = rt_.block_on(update_agent(HarnessKind::Kind::ClaudeCode));
  // The command itself succeeded, yet the caller gets an error, since without a newest version the
  // outcome cannot be judged.
  EXPECT_EQ(unread.error(), "Claude Code updated, but its new version could not be read");
  EXPECT_EQ(runs("claude"), "update\n--version\n");
}

TEST_F(AgentUpdatesTest, UpdateFailures) {
  // The help branch lets the lookup accept this program; any other call fails with status 3.
  write_program(path_dir() / "codex",
                "[ \"$1\" = --help ] && echo app-server && exit 0\n"
                "echo progress; echo 'network is down' >&2; echo >&2; echo '  ' >&2; exit 3");
  // The message is taken from standard error, past the empty line and the line of blanks that end
  // it. The progress text on standard output is not used.
  EXPECT_EQ(rt_.block_on(update_agent(HarnessKind::Kind::Codex)).error(), "network is down");
  // Fails without a word, so a general message with the agent's label is answered.
  write_program(path_dir() / "opencode", "[ \"$1\" = --version ] && echo 1.0.0 && exit 0; exit 1");
  EXPECT_EQ(rt_.block_on(update_agent(HarnessKind::Kind::OpenCode)).error(),
            "OpenCode update failed");
  EXPECT_EQ(rt_.block_on(update_agent(HarnessKind::Kind::Grok)).error(),
            "Grok Build is not installed");

  // fx on the dev channel: a successful update answers null.
  fake_agent("fx", "1.0.0");
  fs::create_directories(home() / ".fx");
  write_file(home() / ".fx/settings.json", R"({"update_channel":"dev"})");
  auto fx = rt_.block_on(update_agent(HarnessKind::Kind::Fx));
  ASSERT_TRUE(fx) << fx.error();
  EXPECT_EQ(*fx, std::nullopt);
  // fx calls its command upgrade. No --version run follows, as there is no release to compare a
  // dev build with.
  EXPECT_EQ(runs("fx"), "upgrade\n");

  // A name outside the six: not installed unless it is an absolute path;
  // then that program runs with no arguments, and as no newest version is
  // known for it its new version cannot be read.
  EXPECT_EQ(rt_.block_on(update_agent(HarnessKind::from_id("other-agent"))).error(),
            "other-agent is not installed");
  const fs::path record = home() / "other.runs";
  // The brackets make a run without arguments visible: it is recorded as [] and not as an empty
  // line.
  fs::path other = write_program(home() / "other-agent",
                                 "echo \"[$*]\" >> '" + record.native() + "'; echo 1.0.0");
  auto ran = rt_.block_on(update_agent(HarnessKind::from_id(other.native())));
  EXPECT_EQ(ran.error(), other.native() + " updated, but its new version could not be read");
  EXPECT_EQ(read_file(record), "[]\n[--version]\n");
}

// "Install by hand" gives a terminal the line the page also offers to copy:
// it runs npm with the button's own arguments, so as root too it installs
// into ~/.local and not into the system's folders; a home folder with a
// space and a quote in its name stays one argument.
TEST_F(AgentUpdatesTest, TheHandInstallLineInstallsWhereTheButtonDoes) {
  const fs::path odd = home() / "the user's home";
  fs::create_directories(odd);
  // The fixture's login profile comes along: without it the lookup reads the
  // system's PATH and finds what the machine has installed.
  fs::copy_file(home() / ".profile", odd / ".profile");
  ScopedEnv user_home("HOME", odd.c_str());
  const fs::path record = home() / "npm.args";
  // One line per run, each argument ended by "|".
  write_program(path_dir() / "npm", "for a in \"$@\"; do printf '%s|' \"$a\"; done >> '" +
                                        record.native() + "'; echo >> '" + record.native() + "'");
  for (auto kind :
       {HarnessKind::Kind::ClaudeCode, HarnessKind::Kind::Codex, HarnessKind::Kind::Pi}) {
    const std::string label = harness_label(HarnessKind(kind));
    SCOPED_TRACE(label);
    // The script appends, so an earlier agent's line would otherwise still be in the record and
    // spoil the comparison.
    fs::remove(record);
    (void)rt_.block_on(install_agent(HarnessKind(kind)));
    // This npm puts no program in place, so the result of the install was dropped; the arguments
    // it was given are what counts.
    const std::string button = read_file(record);
    ASSERT_NE(button.find("|--prefix|" + (odd / ".local").native() + "|"), std::string::npos)
        << button;

    fs::remove(record);
    // The type of the argument picks the function: a bare Kind gives the command line if there is
    // one, a HarnessKind gives the hint with that line inside.
    auto line = agent_install_command(kind);
    ASSERT_TRUE(line);
    write_file(home() / "by-hand.sh", *line + "\n");
    // A real shell splits the line here, which tests its quoting, and finds the fake npm through
    // the same PATH.
    ASSERT_EQ(std::system(("/bin/sh '" + (home() / "by-hand.sh").native() + "'").c_str()), 0);
    // Compared byte for byte: a home path split at its space would show a separator in the middle.
    EXPECT_EQ(read_file(record), button) << *line;
    // The engine's hint after "isn't installed." is the same line.
    EXPECT_EQ(agent_install_command(HarnessKind(kind)), "Install it with `" + *line + "`");
  }
  // fx has no npm package, so there is no line to offer.
  EXPECT_EQ(agent_install_command(HarnessKind::Kind::Fx), std::nullopt);
}

TEST_F(AgentUpdatesTest, InstallsUseThePinnedNpmPackage) {
  // A fake npm that installs a claude program where the real one would.
  write_program(path_dir() / "npm", "echo \"$@\" >> '" + (home() / "npm.runs").native() +
                                        "'\n"
                                        "prefix=$4; mkdir -p \"$prefix/bin\"\n"
                                        "printf '#!/bin/sh\\necho 2.1.328\\n' > "
                                        "\"$prefix/bin/claude\"; chmod +x \"$prefix/bin/claude\"");
  // The script takes its fourth argument as the folder, after install, --global and --prefix.
  // Another order of arguments would put the program elsewhere, and the lookup after the install
  // would miss it.
  auto installed = rt_.block_on(install_agent(HarnessKind::Kind::ClaudeCode));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(runs("npm"), "install --global --prefix " + (home() / ".local").native() +
                             " --no-audit --no-fund @anthropic-ai/claude-code@2.1.328\n");
  // Found in the tool folder right after the install, with no reset of the lookups by the test.
  EXPECT_EQ(rt_.block_on(resolve_agent(HarnessKind::Kind::ClaudeCode)),
            home() / ".local/bin/claude");

  // Already installed: npm is not run again.
  ASSERT_TRUE(rt_.block_on(install_agent(HarnessKind::Kind::ClaudeCode)));
  // Still the one line from before, which proves that no second run was added.
  EXPECT_EQ(runs("npm"), "install --global --prefix " + (home() / ".local").native() +
                             " --no-audit --no-fund @anthropic-ai/claude-code@2.1.328\n");

  // An install that puts nothing where the lookup finds it.
  auto lost = rt_.block_on(install_agent(HarnessKind::Kind::Pi));
  EXPECT_EQ(lost.error(), "pi installed, but Nolm can't find it");
  // The record also holds the line of the Claude install, so this looks for the package inside it.
  EXPECT_NE(runs("npm").find("@mariozechner/pi-coding-agent@0.73.1"), std::string::npos);

  write_program(path_dir() / "npm", "echo 'npm ERR! 404 Not Found' >&2; exit 1");
  // As with updates, npm's own error line is passed on; the silent failure below gets the general
  // message.
  EXPECT_EQ(rt_.block_on(install_agent(HarnessKind::Kind::Codex)).error(),
            "npm ERR! 404 Not Found");
  write_program(path_dir() / "npm", "exit 1");
  EXPECT_EQ(rt_.block_on(install_agent(HarnessKind::Kind::Codex)).error(), "Codex install failed");
}

TEST_F(AgentUpdatesTest, AgentsWithoutAPackageAreLeftToTheUser) {
  fake_agent("fx", "1.0.0");
  // Leaves a mark if it is ever run; the last check of this test looks for it.
  write_program(path_dir() / "npm", "touch '" + (home() / "npm-ran").native() + "'");
  // fx is on PATH here and is refused all the same, while an installed Claude Code is answered
  // with success. So the lack of a package decides before the lookup does.
  EXPECT_EQ(rt_.block_on(install_agent(HarnessKind::Kind::Fx)).error(),
            "Nolm can't install fx here. Install it yourself: https://guides.test/fx");
  EXPECT_TRUE(rt_.block_on(install_agent(HarnessKind::Kind::Grok))
                  .error()
                  .starts_with("Nolm can't install Grok Build here. Install it yourself: "));
  EXPECT_TRUE(rt_.block_on(install_agent(HarnessKind::Kind::OpenCode))
                  .error()
                  .starts_with("Nolm can't install OpenCode here."));
  // For a name outside the known agents there is no guide to point to, so the message ends with
  // the name.
  EXPECT_EQ(rt_.block_on(install_agent(HarnessKind::from_id("my-agent"))).error(),
            "Nolm can't install my-agent");
  EXPECT_FALSE(fs::exists(home() / "npm-ran"));
}

TEST_F(AgentUpdatesTest, RecheckFindsAnAgentInstalledByHand) {
  // This first answer is remembered, and the test does not reset the lookups, so recheck_agent has
  // to look afresh to find the new program.
  EXPECT_FALSE(rt_.block_on(harness_installed(HarnessKind::Kind::Grok)));
  write_program(home() / ".local/bin/grok", "exit 0");
  EXPECT_TRUE(rt_.block_on(recheck_agent(HarnessKind::Kind::Grok)));
  // No such program exists, and a bare unknown name does not count as installed, so looking again
  // changes nothing.
  EXPECT_FALSE(rt_.block_on(recheck_agent(HarnessKind::from_id("my-agent"))));
}

}  // namespace
}  // namespace nolm::harness
