// Each agent's instructions, byte for byte, against the text it is given
// today. A change to a text shows here as a diff of the fixture; set
// NOLM_REWRITE_TEXTS=1 to write the fixtures anew and review that diff.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/agent_start.h"
#include "engine/launch_lines.h"
#include "harness/grok/session.h"
#include "harness/opencode/config.h"

namespace nolm::engine {
namespace {

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(NOLM_SOURCE_DIR) / "tests/engine/instruction_texts" / (name + ".md");
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(InstructionTexts, EachAgentGetsItsTextByteForByte) {
  struct Case {
    const char* name;
    const std::string& text;
  } cases[] = {
      {"claude_code", claude_instructions()},
      {"codex", codex_instructions()},
      {"pi", pi_instructions()},
      {"fx", fx_instructions()},
      {"opencode", opencode::opencode_instructions()},
      {"grok", grok::grok_instructions()},
  };
  const bool rewrite = std::getenv("NOLM_REWRITE_TEXTS") != nullptr;
  for (const auto& c : cases) {
    const auto path = fixture(c.name);
    if (rewrite) {
      std::ofstream(path, std::ios::binary) << c.text;
      continue;
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(c.text, read_whole(path)) << c.name;
  }
}

}  // namespace
}  // namespace nolm::engine
