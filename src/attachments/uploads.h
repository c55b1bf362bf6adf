#pragma once
// The uploads folder ("attachments/uploads"), the folder pasted pictures go
// to, and the pruning of what is older than 7 days in either.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::attachments {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The last component of `name` read as a "/" path ("a/./" gives "a"); none
// for an empty name, ".", "..", a bare root, or a name holding a NUL byte.
std::optional<std::string> upload_file_name(std::string_view name);

// "attachments/uploads" in the data directory; not created here.
asio::awaitable<Result<fs::path>> uploads_dir();

// "nolm-paste" in the data directory, created 0700. The shared temporary
// folder would let every user of the machine read and plant pictures.
// Entries older than 7 days are pruned from it first.
asio::awaitable<Result<fs::path>> paste_dir();

// Removes the entries of `dir` modified more than 7 days before `now`, with
// what they hold; unreadable or future times stay; failures are ignored.
// Blocking.
void prune_stale_entries(const fs::path& dir, std::chrono::system_clock::time_point now =
                                                  std::chrono::system_clock::now());

// Prunes the uploads folder, creates a new folder in it named by a UUID v7
// and answers that folder joined with the file name of `name`. Errors: "not
// a file name", the data directory's, or the folder's creation.
asio::awaitable<Result<fs::path>> upload_path(std::string name);

}  // namespace nolm::attachments
