#pragma once
// The system's own programs a test needs, as links in a folder of the
// test's own: a PATH of that folder finds them and nothing else this
// machine has installed. A developer's machine has Codex, Claude Code,
// OpenCode or gh in /usr/bin or /usr/local/bin, so a PATH of system folders
// never means "no agent installed".

#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

namespace nolm::testing {

// What shell scripts, fakes and the programs under test commonly run.
inline constexpr std::initializer_list<const char*> kSystemTools = {
    "sh",    "bash", "env",     "id",     "sleep",    "cat",      "echo",    "printf",   "true",
    "false", "test", "[",       "kill",   "mkdir",    "rm",       "rmdir",   "touch",    "ls",
    "cp",    "mv",   "ln",      "chmod",  "readlink", "realpath", "grep",    "sed",      "awk",
    "head",  "tail", "tr",      "cut",    "wc",       "sort",     "uniq",    "tee",      "xargs",
    "date",  "seq",  "expr",    "stat",   "find",     "mktemp",   "dirname", "basename", "timeout",
    "git",   "node", "python3", "setsid", "ps",
    // The tests of a session's caller proof connect as clients with it.
    "socat",
    // The fake GitHub host and the fake relay make their certificates with it.
    "openssl"};

// Links in `folder` to each of `names` that /usr/bin or /bin holds; the
// folder is made when missing. Answers the folder.
inline std::filesystem::path link_system_tools(
    const std::filesystem::path& folder, std::initializer_list<const char*> names = kSystemTools) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (const char* name : names) {
    for (const char* system : {"/usr/bin", "/bin"}) {
      fs::path tool = fs::path(system) / name;
      if (!fs::exists(tool, ec)) continue;
      fs::create_symlink(tool, folder / name, ec);
      break;
    }
  }
  return folder;
}

}  // namespace nolm::testing
