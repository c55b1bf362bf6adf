/*
 * Writes the built-in skill document into one folder per agent under the user's home.
 * run_skill_install walks the targets in order, creates each folder and passes the file path to
 * write_skill_file, which does the raw system calls. The first failure ends the run, and targets
 * already written stay in place.
 */
#include "cli/skill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

#include "base/home.h"
#include "base/os_error.h"
#include "cli/command.h"
#include "cli/output.h"

namespace nolm::cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTargets[] = {".claude", ".codex", ".agents"};

// Takes the error number by value, so a later call that changes errno cannot alter the cause
// reported.
Result<void> write_failure(const fs::path& path, int error) {
  return std::unexpected("could not write " + path.string() + ": " + os_error_text(error));
}

}  // namespace

Result<void> write_skill_file(const fs::path& path, std::string_view text) {
  // Created as any file the user writes, or an existing one cut to nothing:
  // its mode, its owner and a link standing at the name are kept.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return write_failure(path, errno);
  int error = 0;
  // One write may take only part of the text, so the loop goes on from `done`: if 4096 of 10000
  // bytes are taken, the next call offers the remaining 5904. Empty text skips the loop and leaves
  // an empty file.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so it is reported as EIO; retrying it could loop
      // forever.
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Close can report a write error that came late, so its result counts, but it never replaces an
  // earlier error. An interrupted close is not treated as a failure.
  if (::close(fd) != 0 && !error && errno != EINTR) error = errno;
  if (error) return write_failure(path, error);
  return {};
}

Result<void> run_skill_install() {
  // A relative HOME would put the skill under the current folder.
  auto home = home_dir();
  if (!home || !home->is_absolute()) {
    return std::unexpected(std::string("could not resolve your home directory"));
  }
  for (const char* agent : kTargets) {
    const fs::path folder = *home / agent / "skills" / "nolm";
    std::error_code ec;
    // Folders that already exist are no error here, so the install can be repeated.
    fs::create_directories(folder, ec);
    if (ec) {
      return std::unexpected("could not create " + folder.string() + ": " +
                             os_error_text(ec.value()));
    }
    const fs::path file = folder / "SKILL.md";
    TRY(write_skill_file(file, kSkillDocument));
    err("Installed the nolm skill to " + file.string() + "\n");
  }
  return {};
}

void declare_skill(Commands& commands) {
  commands.add({.path = "skill", .about = "Manage the skill that documents this CLI"});
  commands.add({.path = "skill install",
                .about = "Write the skill to ~/.claude/skills/nolm/, ~/.codex/skills/nolm/ and "
                         "~/.agents/skills/nolm/, where Claude Code, Codex and pi find it",
                .declare = [](CLI::App&) -> Runner { return [] { return run_skill_install(); }; }});
}

}  // namespace nolm::cli
