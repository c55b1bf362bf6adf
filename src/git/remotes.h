#pragma once
// The remotes of a repository as git lists them. Least form: the output of
// "git remote -v" in a folder, for the remote list to read.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::git {

namespace asio = boost::asio;

// The output of "git remote -v" run in `repo`; fails with git's error text.
asio::awaitable<Result<std::string>> remote_list_output(std::filesystem::path repo);

}  // namespace nolm::git
