#pragma once
// The scripted model API (tests/peers/fake_anthropic) on loopback for the
// tests that run real agents: its script and request log in a folder of the
// test's own.
#include <filesystem>
#include <string>

#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::testing {

struct FakeModelApi {
  Program program;
  std::string port;  // empty when it did not say it listens
};

// Writes `script` (a JSON array of replies) to `dir`/script.json and starts
// the API with its log at `dir`/requests.jsonl; waits until it listens.
inline FakeModelApi start_fake_model_api(const std::filesystem::path& dir,
                                         const std::string& script) {
  write_file(dir / "script.json", script);
  Program program = start_program_at(
      (std::filesystem::path(NOLM_SOURCE_DIR) / "tests/peers/fake_anthropic/fake_anthropic.py")
          .string(),
      {"--script", (dir / "script.json").string(), "--log", (dir / "requests.jsonl").string()},
      environment_with({}), dir / "model.out");
  std::string port;
  if (program.wait_for_output("PORT ")) {
    const std::string said = program.stderr_text();
    port = said.substr(said.find("PORT ") + 5);
    port = port.substr(0, port.find('\n'));
  }
  return {std::move(program), std::move(port)};
}

}  // namespace nolm::testing
