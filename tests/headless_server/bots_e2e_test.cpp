// Bots made, listed, renamed and removed through request lines on a real
// headless server's "nolm.sock". The server's HOME holds a global git hook,
// an excludes file and a signing setup that would each break or change the
// bot's first commit; none of them may act on a bot's folder. Removing a bot
// stops the fake Claude Code running in its chat first.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <vector>

#include "two_machines_support.h"

namespace nolm::testing {
namespace {

class BotsE2e : public TwoMachines {
 protected:
  BotsE2e() {
    const fs::path hooks = a_.user / "hooks";
    fs::create_directories(hooks);
    write_file(hooks / "pre-commit", "#!/bin/sh\ntouch \"" + hook_ran().string() + "\"\nexit 1\n");
    fs::permissions(hooks / "pre-commit", fs::perms::owner_all);
    write_file(a_.user / "excludes", "AGENTS.md\n.gitignore\n");
    write_file(a_.user / ".gitconfig", "[core]\n\thooksPath = " + hooks.string() +
                                           "\n\texcludesFile = " + (a_.user / "excludes").string() +
                                           "\n[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = " +
                                           "/bin/false\n[user]\n\tsigningKey = ABCDEF\n");
  }
  fs::path hook_ran() const { return scratch_ / "hook-ran"; }
  json ask(json req) { return request(a_, std::move(req)); }
  std::string git_out(const fs::path& dir, const std::string& args) {
    return run_text("git -C '" + dir.string() + "' " + args);
  }
  json bots_file() { return read_json(a_.home / "bots.json"); }
};

TEST_F(BotsE2e, ABotIsMadeWithItsOwnHistoryListedRenamedAndRemoved) {
  start(a_);
  json made = ask({{"cmd", "create_bot"}, {"name", "Ada"}, {"shape", "round"}, {"hue", 120}});
  ASSERT_EQ(made["status"], "bot") << made.dump() << a_.program->stderr_text();
  const std::string id = made["bot"]["id"];
  const fs::path folder = made["bot"]["path"].get<std::string>();

  // One "Start history" commit on main in the bot's name, with AGENTS.md
  // and .gitignore and without CLAUDE.md; the HOME's hook, excludes and
  // signing did nothing.
  EXPECT_EQ(git_out(folder, "rev-list --count main"), "1\n");
  EXPECT_EQ(git_out(folder, "log -1 --format=%an%n%ae%n%s main"),
            "Ada\n" + id + "@bots.nolm.invalid\nStart history\n");
  const std::string files = git_out(folder, "show --name-only --format= main");
  EXPECT_NE(files.find("AGENTS.md\n"), std::string::npos) << files;
  EXPECT_NE(files.find(".gitignore\n"), std::string::npos) << files;
  EXPECT_EQ(files.find("CLAUDE.md"), std::string::npos) << files;
  EXPECT_EQ(git_out(folder, "log -1 --format=%G? main"), "N\n") << "not signed";
  EXPECT_FALSE(fs::exists(hook_ran()));

  // The entry as written, beside the default bot made once with the list.
  json listed = bots_file();
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "Nolm Bot");
  const json& ada = listed[1];
  EXPECT_EQ(ada["id"], id);
  EXPECT_EQ(ada["name"], "Ada");
  EXPECT_EQ(ada["path"], folder.string());
  EXPECT_EQ(ada["avatar"], (json{{"hue", 120.0}, {"shape", "round"}}));
  const std::string text = read_file(a_.home / "bots.json");
  EXPECT_NE(text.find("\"hue\": 120.0"), std::string::npos) << text;
  EXPECT_TRUE(ada["created"].get<std::string>().ends_with("+00:00")) << ada.dump();

  // Refusals leave nothing behind.
  struct Refusal {
    json req;
    std::string begins;
  } refusals[] = {
      {{{"cmd", "create_bot"}, {"name", "  "}}, "a bot needs a name"},
      {{{"cmd", "create_bot"}, {"name", "Bo"}, {"shape", "blob"}}, "no shape"},
      {{{"cmd", "create_bot"}, {"name", "Bo"}, {"hue", 400}}, "hue"},
      {{{"cmd", "create_bot"}, {"name", "ada"}}, ""},
  };
  const auto folders_before = std::distance(fs::directory_iterator(folder.parent_path()), {});
  for (const auto& r : refusals) {
    json answer = ask(r.req);
    EXPECT_EQ(answer["status"], "error") << answer.dump();
    EXPECT_TRUE(answer.value("message", "").starts_with(r.begins)) << answer.dump();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.parent_path()), {}), folders_before);
  EXPECT_EQ(bots_file().size(), 2u);

  // Listed with its role and state.
  json bots = ask({{"cmd", "list_bots"}});
  ASSERT_EQ(bots["status"], "bots") << bots.dump();
  bool found = false;
  for (const auto& b : bots["bots"]) {
    if (b["id"] != id) continue;
    found = true;
    EXPECT_EQ(b["name"], "Ada");
    EXPECT_TRUE(b.contains("working")) << b.dump();
  }
  EXPECT_TRUE(found) << bots.dump();

  json renamed = ask({{"cmd", "rename_bot"}, {"bot", "Ada"}, {"name", "Bea"}});
  ASSERT_EQ(renamed["status"], "bot") << renamed.dump();
  EXPECT_EQ(renamed["bot"]["name"], "Bea");
  EXPECT_EQ(bots_file()[1]["name"], "Bea");

  json removed = ask({{"cmd", "remove_bot"}, {"bot", "Bea"}});
  ASSERT_EQ(removed["status"], "bot") << removed.dump();
  EXPECT_FALSE(fs::exists(folder));
  for (const auto& b : bots_file()) EXPECT_NE(b["id"], id);
  EXPECT_TRUE(fs::exists(folder.parent_path())) << "only the bot's own folder goes";
}

// The processes whose working folder is `folder`.
std::vector<int> working_in(const fs::path& folder) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::error_code cwd_ec;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", cwd_ec);
    if (!cwd_ec && cwd == folder) out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(BotsE2e, RemovingABotStopsTheAgentOfItsChatBeforeItsFolderGoes) {
  start(a_);
  json made = ask({{"cmd", "create_bot"}, {"name", "Ada"}});
  ASSERT_EQ(made["status"], "bot") << made.dump();
  const fs::path folder = made["bot"]["path"].get<std::string>();
  json sent = ask({{"cmd", "send_to_bot"}, {"bot", "Ada"}, {"prompt", "hello"}});
  ASSERT_NE(sent["status"], "error") << sent.dump() << a_.program->stderr_text();
  ASSERT_TRUE(eventually([&] { return !working_in(folder).empty(); }))
      << "the chat's agent runs in the bot's folder\n"
      << a_.program->stderr_text();

  json removed = ask({{"cmd", "remove_bot"}, {"bot", "Ada"}});
  ASSERT_EQ(removed["status"], "bot") << removed.dump() << a_.program->stderr_text();
  EXPECT_TRUE(working_in(folder).empty()) << "stopped before the answer";
  EXPECT_FALSE(fs::exists(folder));
  for (const auto& b : bots_file()) EXPECT_NE(b["name"], "Ada");
}

}  // namespace
}  // namespace nolm::testing
