// Slash-command listings of the real agent programs under the real
// nolm-serve, asked over its WebSocket link by an independent Python
// client, inside a network of loopback only with the scripted model API:
// each agent's own list and the folder's commands, the cut descriptions,
// the caches that spare a second process, and a failed probe not kept.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <sstream>

#include "real_agents.h"
#include "support/fake_model_api.h"
#include "support/git_repo.h"
#include "support/no_agents.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_plan.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nolm::testing::Program;
using nolm::testing::slurp;
using nolm::testing::TempDir;

// A shim for each agent, first on PATH: it logs "<agent> <args>" and runs
// the real one, or exits 3 while `fail` holds a file named for the agent
// and its first two arguments ("codex-app-server").
void write_shims(const fs::path& bin, const fs::path& starts, const fs::path& fail) {
  fs::create_directories(bin);
  fs::create_directories(fail);
  for (const std::string agent : {"claude", "codex", "opencode", "pi"}) {
    nolm::testing::write_file(
        bin / agent, "#!/bin/sh\necho \"" + agent + " $*\" >> '" + starts.string() + "'\n[ -e '" +
                         fail.string() + "/" + agent + "-'\"$1-$2\" ] && exit 3\nexec '" +
                         (nolm::testing::kAgentBin / agent).string() + "' \"$@\"\n");
    fs::permissions(bin / agent, fs::perms::owner_all);
  }
}

// name -> description of a listing's answer.
std::map<std::string, std::string> described(const Json& answer) {
  std::map<std::string, std::string> out;
  if (!answer.contains("ok") || !answer["ok"].is_array()) return out;
  for (const Json& c : answer["ok"]) out[c["name"]] = c["description"];
  return out;
}

class RealAgentSlashCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_.error.empty()) << net_.error;
    for (const char* agent : {"claude", "codex", "opencode", "pi"}) {
      if (!fs::exists(nolm::testing::kAgentBin / agent))
        GTEST_SKIP() << agent << " is not installed under tests/peers/agents";
    }
    nolm::testing::init_repo(project_);
    nolm::testing::commit_file(project_, "notes.txt", "first line\n");
    folder_ = fs::canonical(project_).string();
    model_.emplace(nolm::testing::start_fake_model_api(scratch_.path(), "[]"));
    ASSERT_FALSE(model_->port.empty()) << model_->program.stderr_text();
    write_shims(scratch_ / "shims", starts_, scratch_ / "fail");
    server_.emplace(nolm::testing::start_program(
        "nolm-serve", {},
        nolm::testing::agents_environment(
            scratch_.path(), model_->port,
            {{"PATH", (scratch_ / "shims").string() + ":" +
                          *nolm::testing::no_agents_env(scratch_ / "no-agents", scratch_ / "home",
                                                        nolm::testing::kAgentBin.string())
                               .at("PATH")},
             // Within the plan's 60 s wait for the answer.
             {"NOLM_OPENCODE_PROBE_MS", "50000"}}),
        scratch_ / "server.err"));
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    port_ = *nolm::testing::announced_port(server_->stderr_text());
    token_ = slurp(scratch_ / "data" / "serve-token");
  }

  // The answer to one listing of the folder for `harness`.
  Json list(const std::string& harness, const std::string& folder = "") {
    Json plan = Json::array(
        {Json::array({"send", Json({{"v", 1}, {"token", token_}}).dump()}),
         Json::array({"recv", 2}),
         Json::array(
             {"send",
              Json({{"id", 1},
                    {"cmd", "list_slash_commands"},
                    {"args", {{"cwd", folder.empty() ? folder_ : folder}, {"harness", harness}}}})
                  .dump()}),
         Json::array({"recv_answers", 1, 60})});
    for (const Json& frame : nolm::testing::text_frames(
             nolm::testing::run_ws_plan(port_, plan, scratch_ / "plan.json")))
      if (frame.value("id", 0) == 1) return frame;
    return Json{{"none", server_->stderr_text()}};
  }
  // OpenCode's own start can outlast even the server's raised probe limit on a loaded
  // machine; a listing that timed out is asked again, as the interface would. `asked` counts the
  // listings, one probe each.
  Json list_opencode(const std::string& folder = "", size_t* asked = nullptr) {
    Json answer;
    for (int attempt = 0; attempt < 3; ++attempt) {
      answer = list("opencode", folder);
      if (asked) ++*asked;
      if (answer.dump().find("timed out reading OpenCode's commands") == std::string::npos) break;
    }
    return answer;
  }
  // The agent's runs so far, its arguments each.
  std::vector<std::string> runs_of(const std::string& agent) const {
    std::vector<std::string> out;
    std::istringstream in(slurp(starts_));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(agent + " ")) out.push_back(line.substr(agent.size() + 1));
    return out;
  }

  nolm::testing::LoopbackOnlyNetwork net_;
  TempDir scratch_;
  fs::path project_ = scratch_ / "project";
  fs::path starts_ = scratch_ / "agent-starts.log";
  std::string folder_;
  std::optional<nolm::testing::FakeModelApi> model_;
  std::optional<Program> server_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// The folder's own commands next to each agent's, as each agent reads them:
// Claude Code's four commands that the app does itself left out, its
// descriptions whole; the others cut at the first sentence.
TEST_F(RealAgentSlashCommands, EachAgentListsTheFoldersCommandsOnceAProbeSucceeded) {
  auto command_file = [](const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    nolm::testing::write_file(file, text);
  };
  command_file(project_ / ".claude/commands/greet.md",
               "---\ndescription: Greets people. Use it kindly.\n---\nSay hi.\n");
  command_file(scratch_ / "codex-home/skills/tidy/SKILL.md",
               "---\nname: tidy\ndescription: Tidies code. Then more.\n---\nTidy.\n");
  command_file(scratch_ / "codex-home/skills/bump/SKILL.md",
               "---\nname: bump\ndescription: Uses version 4.5 now\n---\nBump.\n");
  command_file(project_ / ".opencode/command/greet.md",
               "---\ndescription: Greets people. Use it kindly.\n---\nSay hi.\n");
  command_file(project_ / ".pi/prompts/fix-tests.md",
               "---\ndescription: Fix failing tests\n---\nFix the tests.\n");

  // Claude Code.
  Json claude = list("claude_code");
  auto claude_rows = described(claude);
  ASSERT_FALSE(claude_rows.empty()) << claude.dump().substr(0, 2000) << server_->stderr_text();
  // Claude Code marks where a command of the folder came from.
  EXPECT_EQ(claude_rows["greet"], "Greets people. Use it kindly. (project)");
  EXPECT_TRUE(claude_rows.contains("compact"));
  for (const char* own : {"fast", "rename", "clear", "model"})
    EXPECT_FALSE(claude_rows.contains(own)) << own;

  // Codex: a probe that fails answers no rows and is not kept.
  nolm::testing::write_file(scratch_ / "fail" / "codex-app-server-", "");
  EXPECT_EQ(list("codex"), Json({{"id", 1}, {"ok", Json::array()}}));
  fs::remove(scratch_ / "fail" / "codex-app-server-");
  Json codex = list("codex");
  auto codex_rows = described(codex);
  EXPECT_EQ(codex_rows["tidy"], "Tidies code.") << codex.dump();
  EXPECT_EQ(codex_rows["bump"], "Uses version 4.5 now") << codex.dump();

  // OpenCode: read from a session of its own, which is deleted after.
  size_t opencode_asked = 0;
  Json opencode = list_opencode("", &opencode_asked);
  auto opencode_rows = described(opencode);
  EXPECT_EQ(opencode_rows["greet"], "Greets people.") << opencode.dump();
  EXPECT_TRUE(opencode_rows.contains("review")) << opencode.dump();

  Json pi = list("pi");
  EXPECT_EQ(described(pi)["fix-tests"], "Fix failing tests") << pi.dump();

  // Probes so far: one each, Codex's failed one and its second (and OpenCode's
  // that timed out).
  auto probes = [&](const std::string& agent, const std::string& form) {
    size_t n = 0;
    for (const std::string& args : runs_of(agent)) n += args.starts_with(form);
    return n;
  };
  EXPECT_EQ(probes("claude", "-p "), 1u);
  EXPECT_EQ(probes("codex", "app-server"), 2u);
  EXPECT_EQ(probes("opencode", "acp"), opencode_asked);
  EXPECT_EQ(probes("pi", "--mode rpc"), 1u);
  // A second listing of each is answered without a process.
  EXPECT_EQ(list("claude_code"), claude);
  EXPECT_EQ(list("codex"), codex);
  EXPECT_EQ(list("opencode"), opencode);
  EXPECT_EQ(list("pi"), pi);
  EXPECT_EQ(probes("claude", "-p "), 1u);
  EXPECT_EQ(probes("codex", "app-server"), 2u);
  EXPECT_EQ(probes("opencode", "acp"), opencode_asked);
  EXPECT_EQ(probes("pi", "--mode rpc"), 1u);

  // Nothing but loopback was there to reach, and the fake model API was
  // never asked: a listing runs no turn.
  EXPECT_FALSE(fs::exists(scratch_ / "requests.jsonl")) << slurp(scratch_ / "requests.jsonl");
}

// OpenCode's probe session is deleted once its commands are read: it is not
// among the folder's sessions, while one whose deletion failed is.
TEST_F(RealAgentSlashCommands, OpenCodesProbeSessionIsDeleted) {
  // The folder's sessions as OpenCode lists them, with the server's settings
  // for it. The first run also readies OpenCode's store, which a fresh home
  // takes long to do.
  const fs::path home = scratch_ / "home";
  auto sessions_in = [&](const fs::path& folder) {
    return nolm::testing::run_text(
        "cd '" + folder.string() + "' && env HOME='" + home.string() + "' XDG_CONFIG_HOME='" +
        (home / ".config").string() + "' XDG_DATA_HOME='" + (home / ".local/share").string() +
        "' XDG_CACHE_HOME='" + (home / ".cache").string() + "' XDG_STATE_HOME='" +
        (home / ".local/state").string() +
        "' OPENCODE_DISABLE_MODELS_FETCH=1 npm_config_registry=http://127.0.0.1:" + model_->port +
        "/npmreg/ '" + (nolm::testing::kAgentBin / "opencode").string() +
        "' session list --format json 2>/dev/null");
  };
  // The id of the last probe session the server deleted (or tried to).
  auto deleted = [&] {
    std::string id;
    for (const std::string& args : runs_of("opencode"))
      if (args.starts_with("session delete ")) id = args.substr(args.rfind(' ') + 1);
    return id;
  };
  const fs::path kept = scratch_ / "kept";
  nolm::testing::init_repo(kept);
  nolm::testing::commit_file(kept, "kept.txt", "another project\n");
  EXPECT_EQ(sessions_in(project_).find("ses_"), std::string::npos);

  Json first = list_opencode();
  ASSERT_TRUE(described(first).contains("review")) << first.dump().substr(0, 2000);
  const std::string gone = deleted();
  ASSERT_TRUE(gone.starts_with("ses_")) << slurp(starts_);
  EXPECT_EQ(sessions_in(project_).find(gone), std::string::npos) << sessions_in(project_);

  nolm::testing::write_file(scratch_ / "fail" / "opencode-session-delete", "");
  Json second = list_opencode(fs::canonical(kept).string());
  ASSERT_TRUE(described(second).contains("review"))
      << second.dump().substr(0, 2000) << server_->stderr_text();
  const std::string left = deleted();
  ASSERT_NE(left, gone);
  EXPECT_NE(sessions_in(kept).find(left), std::string::npos) << sessions_in(kept);
}

}  // namespace
}  // namespace nolm::server
