#pragma once
// The file of each agent program. Codex counts only when its help mentions
// "app-server"; of several OpenCode files the newest wins, and its major
// version is remembered for the callers that differ from OpenCode 2 on.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/harness_kind.h"

namespace nolm::harness {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using records::HarnessKind;

// Path of the Codex program inside the ChatGPT desktop application bundle.
inline constexpr const char* kChatGptBundledCodex =
    "/Applications/ChatGPT.app/Contents/Resources/codex";

asio::awaitable<fs::path> find_codex();
// Also sets the remembered OpenCode major version when it searches.
asio::awaitable<fs::path> find_agent_cli();
asio::awaitable<bool> opencode_v2_or_newer();
// The major version of the OpenCode file the last searching lookup chose.
uint64_t opencode_major();

// The six agents through their lookups; another program name is taken as a
// path, unchanged, with no search.
asio::awaitable<fs::path> resolve_agent(HarnessKind harness);
// resolve_agent gives an absolute path.
asio::awaitable<bool> harness_installed(HarnessKind harness);

// The agent's program, shell-quoted, when it was found outside the PATH the
// server started with (so a command the user copies must name it whole);
// none when the PATH finds it.
asio::awaitable<std::optional<std::string>> program_off_path(const HarnessKind& harness);
// `command` with its first word `word` replaced by `quoted`; as it is when
// it does not start with that word.
std::string with_program(std::string command, std::string_view word, std::string_view quoted);

}  // namespace nolm::harness
