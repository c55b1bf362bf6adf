#include "engine/missing_agent.h"

#include <gtest/gtest.h>

namespace nolm::engine {
namespace {

using records::HarnessKind;
using Kind = HarnessKind::Kind;

// The default agent missing where others are installed: the refusal names
// them and the way the one who asked picks another.
TEST(MissingAgent, NamesTheInstalledAgentsAndTheWayToPickOne) {
  const HarnessKind claude(Kind::ClaudeCode), codex(Kind::Codex), pi(Kind::Pi),
      opencode(Kind::OpenCode);
  const std::string claude_first =
      "Claude Code isn't installed. Install it with `npm install --global --prefix ";
  struct Case {
    const char* what;
    HarnessKind chosen;
    std::vector<HarnessKind> installed;
    AgentChoice choice;
    std::string ends;
  };
  const Case cases[] = {
      {"nothing else installed",
       claude,
       {},
       AgentChoice::flag,
       "@anthropic-ai/claude-code@2.1.328`, then send again."},
      {"one, on the page",
       claude,
       {codex},
       AgentChoice::picker,
       ", then send again. Codex is installed here: pick it under Agent in the model picker."},
      {"one, from the client",
       claude,
       {codex},
       AgentChoice::flag,
       ", then send again. Codex is installed here: pass --harness codex."},
      {"one, from a draft",
       claude,
       {codex},
       AgentChoice::draft,
       ", then send again. Codex is installed here: save the task again with nolm draft new "
       "--harness codex."},
      {"several, on the page",
       claude,
       {codex, pi, opencode},
       AgentChoice::picker,
       ", then send again. Codex, pi and OpenCode are installed here: pick one under Agent in "
       "the model picker."},
      {"two, from the client",
       claude,
       {codex, pi},
       AgentChoice::flag,
       ", then send again. Codex and pi are installed here: pass --harness codex or --harness "
       "pi."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = missing_agent_text(c.chosen, c.installed, c.choice);
    EXPECT_TRUE(text.starts_with(claude_first)) << text;
    EXPECT_TRUE(text.ends_with(c.ends)) << text;
  }
  // An agent without a package, and a name outside the six.
  EXPECT_EQ(missing_agent_text(opencode, {opencode, claude}, AgentChoice::flag),
            "OpenCode isn't installed. Install it from https://opencode.ai/docs, then send again. "
            "Claude Code is installed here: pass --harness claude_code.");
  EXPECT_EQ(missing_agent_text(HarnessKind::from_id("zed"), {}, AgentChoice::picker),
            "zed isn't installed. Nolm can't install zed, then send again.");
}

}  // namespace
}  // namespace nolm::engine
