// Which shells of an agent serve ports, and which command texts run tests.

#include "platform/serving_ports.h"

#include <gtest/gtest.h>

namespace nolm::platform {
namespace {

TEST(TestCommands, TheTable) {
  const std::pair<std::string_view, bool> cases[] = {
      {"npm run test", true},
      {"npm run test:unit", true},
      {"npx vitest run", true},
      {"node --test", true},
      {"python -m pytest -q", true},
      {"pnpm e2e", true},
      {"vitest.exe", true},
      {"/usr/local/bin/jest --watch", true},
      {"npm run --prefix app test", true},  // "app" is the option's value, "test" then counts
      {"cargo nextest run", true},
      {"yarn ci:e2e", true},
      {"npm run dev", false},
      {"node server.js", false},
      {"python -m venv env", false},
      {"bun run start", false},
      {"python3 -m", false},
      {"python3 /srv/app.py --port 3000", false},
      {"npx /tmp/x/srv vitest run", true},
      {"", false},
      {"node\u00a0--test", true},  // words split at any Unicode white space
  };
  for (auto [command, tests] : cases) EXPECT_EQ(is_test_command(command), tests) << command;
}

TEST(TestCommands, ScriptNames) {
  for (std::string_view yes : {"test", "TESTS", "e2e", "test:unit", "e2e:ci", "ci:test", "x:e2e",
                               "vitest", "cypress"}) {
    EXPECT_TRUE(is_test_script_name(yes)) << yes;
  }
  for (std::string_view no : {"dev", "test.js", "./test", "testing", "pretest", ""}) {
    EXPECT_FALSE(is_test_script_name(no)) << no;
  }
}

shared::ProcessTable tree(std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> rows) {
  std::vector<shared::ProcessEntry> entries;
  for (auto& [pid, parent, command] : rows) entries.push_back({pid, parent, "", 1, command});
  return shared::link_processes(entries);
}

TEST(ShellPorts, ShellsServingTestsAndTheRequiredCount) {
  // Agent 1: shell 2 runs a dev server (3), shell 4 runs a test runner (5) that listens.
  auto table = tree({{1, 0, "claude"},
                     {2, 1, "/usr/bin/bash -c npm run dev"},
                     {3, 2, "node.exe"},
                     {4, 1, "-bash"},
                     {5, 4, "vitest.exe"},
                     {6, 1, "node direct.js"}});  // not a shell: its port never counts
  PortsByProcess ports = {{3, {5173, 5173}}, {5, {51204}}, {6, {9000}}, {1, {4000}}};
  EXPECT_EQ(shell_ports(table, ports, 1, 1), (std::vector<std::uint16_t>{5173}));
  EXPECT_EQ(shell_ports(table, ports, 1, 2), (std::vector<std::uint16_t>{}));
  EXPECT_EQ(shell_ports(table, ports, 1, 0), (std::vector<std::uint16_t>{5173}));
  EXPECT_TRUE(shell_ports(table, ports, 99, 0).empty());
}

TEST(ShellPorts, ShellNamesAndMembers) {
  const std::pair<std::string_view, bool> names[] = {
      {"BASH.EXE", true}, {"-bash", true}, {"/usr/bin/bash", true}, {"sh -c x", true},
      {"C:\\Windows\\pwsh.exe", true}, {"bash.exe.bak", false}, {"bashx", false}, {"", false}};
  for (auto [name, shell] : names) {
    auto table = tree({{1, 0, "agent"}, {2, 1, std::string(name)}});
    // The shell itself listening counts: it is one of its own members.
    EXPECT_EQ(shell_ports(table, {{2, {8080}}}, 1, 1).size(), shell ? 1u : 0u) << name;
  }
  // A member without a command text is passed over, not taken for a test.
  std::vector<shared::ProcessEntry> entries = {
      {1, 0, "", 1, "agent"}, {2, 1, "", 1, "bash"}, {3, 2, "", 1, "vitest"}};
  auto table = shared::link_processes(entries);
  table.commands.erase(3);
  EXPECT_EQ(shell_ports(table, {{3, {3000}}}, 1, 1), (std::vector<std::uint16_t>{3000}));
}

}  // namespace
}  // namespace nolm::platform
