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

// Writes `text` to `path` through a temporary file in its folder renamed
// into place: a failed write leaves the old file whole, and a link at `path`
// is replaced, not written through.
Result<void> replace_file(const std::filesystem::path& path, std::string_view text);

// The `skill` group and its command.
void declare_skill(Commands& commands);

}  // namespace nolm::cli
