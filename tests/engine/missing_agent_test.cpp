/*
 * Compares the text a user gets when the chosen agent is not installed, for a known harness, an
 * unknown id and Claude Code.
 */
#include "engine/missing_agent.h"

#include <gtest/gtest.h>

namespace nolm::engine {
namespace {

using records::HarnessKind;
using Kind = HarnessKind::Kind;

// The refusal is the label and the agent's own install hint, nothing more.
TEST(MissingAgent, TheRefusalIsTheLabelAndTheInstallHint) {
  // An id that is not known serves as its own label, and its hint says that it cannot be
  // installed.
  const struct {
    HarnessKind chosen;
    std::string text;
  } cases[] = {
      {HarnessKind(Kind::OpenCode),
       "OpenCode isn't installed. Install it from https://opencode.ai/docs, then send again."},
      {HarnessKind::from_id("zed"),
       "zed isn't installed. Nolm can't install zed, then send again."},
  };
  for (const auto& c : cases) EXPECT_EQ(missing_agent_text(c.chosen), c.text);
  // Only the start and the end are compared, leaving the options inside the npm command open.
  const std::string claude = missing_agent_text(HarnessKind(Kind::ClaudeCode));
  EXPECT_TRUE(claude.starts_with("Claude Code isn't installed. Install it with `npm install "))
      << claude;
  EXPECT_TRUE(claude.ends_with("@anthropic-ai/claude-code@2.1.328`, then send again.")) << claude;
}

}  // namespace
}  // namespace nolm::engine
