#pragma once
// The skill file that teaches agents this command line, carried inside the
// client and written where Claude Code, Codex and pi look for skills.

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "cli/command.h"

namespace nolm::cli {

// The document, written byte for byte.
extern const std::string_view kSkillDocument;

Result<void> run_skill_install();

// Writes `text` to `path`, creating the file or cutting an existing one to
// nothing first; the error is "could not write {path}: {cause}".
Result<void> write_skill_file(const std::filesystem::path& path, std::string_view text);

// The `skill` group and its command.
void declare_skill(Commands& commands);

}  // namespace nolm::cli
