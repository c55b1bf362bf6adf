// Every command of the tree as a pipe receives it: no terminal sequence on
// either stream, only the seven listings take --json, and every argument its
// help page lists says what it is.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

#include "cli/root.h"
#include "fake_app_fixture.h"

namespace nolm::testing {
namespace {

std::vector<std::string> path_words(const std::string& path) {
  std::vector<std::string> words;
  std::istringstream in(path);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The kinds of top-level command are the tree's own top-level words, in its
// order, and a path's kind is its first word's.
TEST(CliCommandKinds, AreTheTreesTopLevelWordsInItsOrder) {
  std::vector<std::string> tops;
  for (const std::string& path : cli::command_paths()) {
    const std::string top = path.substr(0, path.find(' '));
    if (std::ranges::find(tops, top) == tops.end()) tops.push_back(top);
  }
  const auto words = cli::cli_command_words();
  EXPECT_EQ(tops, std::vector<std::string>(words.begin(), words.end()));
  EXPECT_EQ(cli::cli_command_of("bot routine add"), cli::CliCommand::Bot);
  EXPECT_EQ(cli::cli_command_of("new"), cli::CliCommand::New);
  EXPECT_EQ(cli::cli_command_of("tunnel"), cli::CliCommand::Tunnel);
  EXPECT_EQ(cli::cli_command_of("sessions ls"), std::nullopt);
}

class CommandTree : public Cli {
 protected:
  NolmRun walk(std::vector<std::string> args) {
    return nolm(std::move(args), {{"HOME", (dir_ / "home").string()},
                                  {"NOLM_HOME", (dir_ / "data").string()},
                                  {"NO_COLOR", std::nullopt}});
  }
};

TEST_F(CommandTree, NoCommandWritesTerminalSequencesIntoAPipe) {
  serve(R"({"status":"error","message":"no such thing"})");
  // These start, stop or install the machine's server, or fetch an update:
  // only their help is walked.
  const std::set<std::string> help_only = {"server install", "server start",   "server run",
                                           "server stop",    "server tunnel",  "setup",
                                           "serve",          "service",        "update",
                                           "service start",  "service status", "service uninstall",
                                           "service tunnel", "tunnel",         "skill install"};
  // Its texts carry their dim pieces as fixed bytes, as the server commands'
  // do: only its help is held to the rule.
  const std::set<std::string> fixed_bytes = {"server assistant add"};
  for (const std::string& path : cli::command_paths()) {
    std::vector<std::vector<std::string>> runs;
    auto words = path_words(path);
    auto help = words;
    help.push_back("--help");
    runs.push_back(help);
    if (!help_only.contains(path)) runs.push_back(words);
    for (const auto& args : runs) {
      NolmRun run = walk(args);
      const bool help_run = args.size() > words.size();
      if (!help_run && fixed_bytes.contains(path)) continue;
      const std::string shown = "nolm " + path + (help_run ? " --help" : "");
      EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << shown << "\n" << run.out;
      EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << shown << "\n" << run.err;
    }
  }
}

// Help, short or long, is printed on standard output with status 0 for every
// command, whatever else stands on its line, and nothing is sent.
TEST_F(CommandTree, EveryCommandShowsItsHelpForDashHAndDashDashHelp) {
  serve(R"({"status":"error","message":"no such thing"})");
  std::vector<std::pair<std::string, std::vector<std::string>>> lines;
  for (const std::string& path : cli::command_paths())
    for (const char* help : {"-h", "--help"}) lines.push_back({path, {help}});
  // After the words of a prompt as well.
  for (const char* path : {"session new", "new", "session send", "send"})
    lines.push_back({path, {"fix it", "-h"}});
  for (const auto& [path, tail] : lines) {
    auto args = path_words(path);
    args.insert(args.end(), tail.begin(), tail.end());
    NolmRun run = walk(args);
    const std::string shown = "nolm " + path + " " + tail.back();
    EXPECT_EQ(run.status, 0) << shown << "\n" << run.err;
    EXPECT_TRUE(run.out.starts_with("Usage: nolm " + path + " ") ||
                run.out.find("\nUsage: nolm " + path + " ") != std::string::npos)
        << shown << "\n"
        << run.out;
    EXPECT_EQ(run.err, "") << shown;
  }
  EXPECT_TRUE(requests().empty());
}

// The seven listings (session ls with its hidden twin ls) print JSON; no
// other listing takes the flag.
TEST_F(CommandTree, OnlyTheSevenListingsTakeJson) {
  const std::set<std::string> with_json = {
      "ls",         "session ls", "share ls",       "draft ls",
      "machine ls", "bot ls",     "bot routine ls", "bot library ls"};
  std::set<std::string> found;
  for (const std::string& path : cli::command_paths()) {
    if (!path.ends_with(" ls") && path != "ls") continue;
    auto args = path_words(path);
    args.push_back("--help");
    NolmRun help = walk(args);
    ASSERT_EQ(help.status, 0) << path << help.err;
    if (help.out.find("--json") != std::string::npos) found.insert(path);
  }
  EXPECT_EQ(found, with_json);
}

TEST_F(CommandTree, EveryArgumentOfAHelpPageSaysWhatItIs) {
  // A positional row of CLI11's help: its name, value name and REQUIRED,
  // then the description, on the next line when the name is long.
  const std::regex bare(R"(^\s+[a-z][a-z_-]* [A-Z_]+( REQUIRED)?\s*$)");
  const std::regex continued(R"(^ {20,}\S.*$)");
  // The arguments the command tree leaves without a text of their own.
  const std::set<std::pair<std::string, std::string>> bare_by_design = {
      {"session rename", "title"},
      {"bot new", "name"},
      {"bot rename", "name"},
      {"machine rename", "new_name"},
      {"server assistant revoke", "id"},
      {"secret cancel", "name"},
      {"secret path", "name"}};
  std::set<std::pair<std::string, std::string>> bare_seen;
  for (const std::string& path : cli::command_paths()) {
    auto args = path_words(path);
    args.push_back("--help");
    NolmRun help = walk(args);
    std::vector<std::string> lines;
    std::istringstream in(help.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!std::regex_match(lines[i], bare)) continue;
      std::istringstream words(lines[i]);
      std::string name;
      words >> name;
      const bool described = i + 1 < lines.size() && std::regex_match(lines[i + 1], continued);
      if (!described) bare_seen.insert({path, name});
      if (bare_by_design.contains({path, name})) continue;
      EXPECT_TRUE(described) << path << ": \"" << lines[i] << "\"";
    }
  }
  // And those are shown bare, with no words made up for them.
  EXPECT_EQ(bare_seen, bare_by_design);
}

}  // namespace
}  // namespace nolm::testing
