#pragma once
// The overlay's command line, read before anything starts.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace nolm::devaze {

namespace flags {
struct Help {};
struct Version {};
struct OrbPng {
  std::filesystem::path folder;
};
struct OrbCsv {
  std::filesystem::path levels;
  float size = 0;
  uint32_t scale = 0;
  std::filesystem::path folder;
};
// The program stops with this message (a bad export argument).
struct Stop {
  std::string message;
};
struct Run {
  bool child = false;
};
}  // namespace flags

using FlagsOutcome = std::variant<flags::Help, flags::Version, flags::OrbPng, flags::OrbCsv,
                                  flags::Stop, flags::Run>;

// What --help prints.
extern const char* const kUsage;

// `args` without the program path.
FlagsOutcome read_flags(const std::vector<std::string>& args);

}  // namespace nolm::devaze
