// What the install and the survey send to another machine and read back,
// without a machine: the scripts' texts and the survey's reading.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "machines/far_install.h"

namespace nolm::machines {
namespace {

TEST(FarInstallScript, PicksBecomeOneInstallOptionInTheirOrder) {
  // The far shell reads the installer from stdin into s, runs it, and starts setup only if it
  // succeeded. Setup comes last, so an option appended to this text goes to setup and not to the
  // installer.
  const std::string base =
      "PATH=\"$HOME/.local/bin:$HOME/.grok/bin:$HOME/.pi/agent/bin:$HOME/.bun/bin:"
      "$HOME/.npm-global/bin:$PATH\"; echo NOLM-SSH hello; exec 2>&1; s=$(cat); NOLM_UPDATING=1 "
      "sh -c \"$s\" && \"$HOME/.local/bin/nolm\" setup";
  EXPECT_EQ(install_script({}), base);
  EXPECT_EQ(install_script({"claude_code", "gh"}), base + " --install claude_code,gh");
  // Picks are joined as given: a repeated id stays repeated.
  EXPECT_EQ(install_script({"gh", "gh"}), base + " --install gh,gh");
  // Pins the ids and their order; the survey's JSON below lists its tools in the same order.
  std::vector<std::string> ids;
  for (const auto& tool : known_tools()) ids.emplace_back(tool.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"git", "gh", "claude_code", "codex", "pi", "fx", "grok",
                                           "opencode"}));
  // Both go inside single quotes.
  EXPECT_EQ(survey_script().find('\''), std::string::npos) << survey_script();
  EXPECT_EQ(install_script({"gh"}).find('\''), std::string::npos);
}

TEST(FarSurveyReading, TheGitCommandFollowsGitAdminAndThePackageManager) {
  const std::string apt = "sudo sh -c 'apt-get update && apt-get install -y git'";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // Empty when git was found, when an "admin" line came, or when no known package manager was
    // named.
    std::optional<std::string> git_command;
  } cases[] = {
      {"git there", {"os Linux", "found git", "pm apt-get"}, std::nullopt},
      {"admin", {"os Linux", "pm apt-get", "admin"}, std::nullopt},
      {"apt-get", {"os Linux", "pm apt-get"}, apt},
      {"dnf", {"pm dnf"}, "sudo sh -c 'dnf install -y git'"},
      {"yum", {"pm yum"}, "sudo sh -c 'yum install -y git'"},
      {"apk", {"pm apk"}, "sudo sh -c 'apk add git'"},
      {"pacman", {"pm pacman"}, "sudo sh -c 'pacman -S --noconfirm git'"},
      {"zypper", {"pm zypper"}, "sudo sh -c 'zypper install -y git'"},
      {"only the first manager", {"pm apt-get", "pm dnf"}, apt},
      {"no known manager", {"pm brew"}, std::nullopt},
      {"nothing at all", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_survey(c.lines).git_command, c.git_command) << c.name;

  // The first "os" line wins, so Darwin stays. "claude" marks claude_code as found, while "found
  // gith" and "foundgh" leave gh unfound: the word and the name must match whole.
  auto survey = read_survey({"os Darwin", "os Linux", "found claude", "found gith", "foundgh"});
  // Comparing parsed values ignores the order of object keys, but not that of the tools array.
  EXPECT_EQ(nlohmann::json::parse(json::to_string(survey)),
            nlohmann::json::parse(R"({"os":"Darwin","tools":[
      {"id":"git","name":"git","found":false},{"id":"gh","name":"GitHub CLI","found":false},
      {"id":"claude_code","name":"Claude Code","found":true},{"id":"codex","name":"Codex","found":false},
      {"id":"pi","name":"pi","found":false},{"id":"fx","name":"fx","found":false},
      {"id":"grok","name":"Grok Build","found":false},{"id":"opencode","name":"OpenCode","found":false}],
      "gitCommand":null})"));
  // The raw text is checked as well, because key order is lost in parsing.
  EXPECT_TRUE(json::to_string(survey).starts_with(R"({"os":"Darwin","tools":[{"id":"git","name")"));
  // Without an "os" line the field is an empty string.
  EXPECT_EQ(read_survey({"found git"}).os, "");
}

}  // namespace
}  // namespace nolm::machines
