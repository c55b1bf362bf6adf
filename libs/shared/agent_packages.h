#pragma once
// The agent programs' pinned npm packages and installation guides, shared by
// the app's agent updates and the client's set-up.

#include <string_view>

namespace nolm::shared {

// The npm package each installable agent is installed from, version pinned.
inline constexpr const char* kClaudeCodePackage = "@anthropic-ai/claude-code@2.1.328";
inline constexpr const char* kCodexPackage = "@openai/codex@0.177.3";
inline constexpr const char* kPiPackage = "@mariozechner/pi-coding-agent@0.73.1";

// Where each agent's installation guide is.
inline constexpr std::string_view kClaudeGuide =
    "https://docs.claude.com/en/docs/claude-code/setup";
inline constexpr std::string_view kCodexGuide = "https://developers.openai.com/codex/cli";
inline constexpr std::string_view kPiGuide = "https://pi.dev/docs/install";
inline constexpr std::string_view kFxGuide = "https://fx.dev/docs/install";
inline constexpr std::string_view kGrokGuide = "https://x.ai/cli";
inline constexpr std::string_view kOpencodeGuide = "https://opencode.ai/docs";

}  // namespace nolm::shared
