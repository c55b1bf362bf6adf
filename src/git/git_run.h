#pragma once
// One run of git in a folder, without a shell and without prompts.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace nolm::git {

struct GitRun {
  bool ok = false;
  std::string out;
  std::string err;  // git's own message, or why it could not run
};

boost::asio::awaitable<GitRun> run_git(const std::filesystem::path& folder,
                                       std::vector<std::string> args,
                                       std::vector<std::pair<std::string, std::string>> env = {},
                                       std::chrono::seconds limit = std::chrono::seconds(60));

// The commit a ref names (passed after "--end-of-options"), or none.
boost::asio::awaitable<std::optional<std::string>> commit_of(const std::filesystem::path& folder,
                                                             const std::string& ref);

// The lines of git's output, trimmed, blank ones left out.
std::vector<std::string> output_lines(const std::string& text);

}  // namespace nolm::git
