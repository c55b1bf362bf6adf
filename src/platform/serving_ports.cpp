/*
 * Finds the ports served by shells that an agent started, using one process snapshot and one list
 * of listeners for all queries. shell_ports walks the agent's direct children, keeps those whose
 * command is a shell, gathers the ports of the processes below each, and drops a shell when
 * something below it runs tests. The command checks work on text alone: a command is split at
 * white space and its words are compared with fixed name lists.
 */
#include "platform/serving_ports.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/unicode.h"
#include "platform/listening_ports.h"

namespace nolm::platform {
namespace {

constexpr std::array<std::string_view, 5> kShells = {"bash", "sh", "powershell", "pwsh", "cmd"};
// Programs that run what follows them: is_test_command steps past these and judges the next word
// instead.
constexpr std::array<std::string_view, 9> kInterpreters = {
    "bun", "npx", "uvx", "node", "deno", "ruby", "bunx", "python", "python3"};
constexpr std::array<std::string_view, 11> kRunners = {
    "vitest", "mocha", "rspec", "jest", "ava", "pytest", "nextest", "phpunit", "karma", "cypress",
    "wdio"};
// Unlike kRunners, these are compared with the whole word, with no folder or extension cut off.
constexpr std::array<std::string_view, 14> kTestScripts = {
    "e2e",    "ava",    "test",    "jest",    "wdio",    "tests",   "mocha",
    "rspec",  "karma",  "vitest",  "pytest",  "nextest", "phpunit", "cypress"};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// Judges the first word only, cut down in this order: folders, leading dashes, ".exe". A login
// shell's "-bash" gives "bash". An empty command, which shell_ports passes for a process with no
// known one, is no shell.
bool is_shell(std::string_view command) {
  auto words = split_white_space(command);
  std::string_view word = words.empty() ? std::string_view() : words.front();
  auto slash = word.find_last_of("/\\");
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  while (word.starts_with('-')) word.remove_prefix(1);
  std::string name = ascii_lower(word);
  if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return one_of(kShells, name);
}

// The part after the last '/', up to its first '.', lower-cased.
std::string stem_of(std::string_view word) {
  auto slash = word.rfind('/');
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  // "/usr/bin/python3.11" becomes "python3".
  return ascii_lower(word.substr(0, word.find('.')));
}

}  // namespace

bool is_test_script_name(std::string_view word) {
  std::string lower = ascii_lower(word);
  // A slash or dot marks a path or file, so "test/run" and "test.py" do not count, while
  // "Test:Unit" does.
  if (lower.find_first_of("/.") != std::string::npos) return false;
  return one_of(kTestScripts, lower) || lower.starts_with("test:") || lower.starts_with("e2e:") ||
         lower.ends_with(":test") || lower.ends_with(":e2e");
}

bool is_test_command(std::string_view command) {
  auto words = split_white_space(command);
  std::size_t at = 0;
  // Each pass steps over one interpreter with its flags or settles the answer. For "python -m
  // pytest", python is stepped over, -m ends the flags, and pytest matches kRunners.
  while (at < words.size()) {
    std::string stem = stem_of(words[at]);
    if (one_of(kInterpreters, stem)) {
      ++at;
      while (at < words.size() && words[at].starts_with('-')) {
        if (words[at] == "--test") return true;
        if (words[at] == "-m") {
          ++at;
          break;
        }
        ++at;
      }
      continue;
    }
    if (one_of(kRunners, stem) || is_test_script_name(words[at])) return true;
    bool skip_next = false;
    for (std::size_t i = at + 1; i < words.size(); ++i) {
      if (words[i].starts_with('-')) {
        // A flag without "=" is taken to own the next word: in "make -C test all", "test" is a
        // value and does not count.
        skip_next = words[i].find('=') == std::string_view::npos;
      } else if (skip_next) {
        skip_next = false;
      } else if (is_test_script_name(words[i])) {
        return true;
      }
    }
    return false;
  }
  return false;
}

std::vector<std::uint16_t> shell_ports(const shared::ProcessTable& table,
                                       const PortsByProcess& ports, std::uint32_t agent_pid,
                                       std::uint64_t required) {
  std::vector<std::uint16_t> out;
  std::uint64_t serving = 0;
  auto kids = table.children.find(agent_pid);
  if (kids != table.children.end()) {
    for (std::uint32_t child : kids->second) {
      auto command = table.commands.find(child);
      if (!is_shell(command == table.commands.end() ? std::string_view() : command->second)) {
        continue;
      }
      auto members = shared::descendants(table, child);
      bool testing = false;
      for (std::uint32_t member : members) {
        // The shell's own text is not judged, only that of the processes below it.
        if (member == child) continue;
        auto text = table.commands.find(member);
        if (text != table.commands.end() && is_test_command(text->second)) {
          testing = true;
          break;
        }
      }
      std::vector<std::uint16_t> gathered;
      for (std::uint32_t member : members) {
        auto own = ports.find(member);
        if (own != ports.end()) gathered.insert(gathered.end(), own->second.begin(), own->second.end());
      }
      if (gathered.empty() || testing) continue;
      out.insert(out.end(), gathered.begin(), gathered.end());
      // Shells are counted, not ports: one shell listening on 3000 and 3001 adds one, so with
      // `required` at 2 the answer is empty.
      ++serving;
    }
  }
  if (serving < required) return {};
  // unique drops only neighbouring repeats, so the sort must come first.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::vector<std::uint16_t>> serving_ports(const std::vector<ServingQuery>& queries) {
  const shared::ProcessTable table = shared::process_table();
  PortsByProcess ports;
  for (const auto& listener : listening_ports()) ports[listener.pid].push_back(listener.port);
  std::vector<std::vector<std::uint16_t>> out;
  out.reserve(queries.size());
  for (const auto& q : queries) out.push_back(shell_ports(table, ports, q.agent_pid, q.required));
  return out;
}

}  // namespace nolm::platform
