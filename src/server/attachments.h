#pragma once
// What the file and upload routes need of the attachments folder: media
// types by extension, the uploads folder, its pruning and the place of a new
// upload. These belong to the projects-and-files area and move there when it
// is built.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::server {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// By the extension of the last component, ASCII letters folded: png, jpg,
// jpeg, gif, webp, mp4, m4v, mov, webm; else "application/octet-stream".
std::string content_type_for(const fs::path& path);

// The last component of `name` read as a "/" path ("a/./" gives "a"); none
// for an empty name, ".", "..", a bare root, or a name holding a NUL byte.
std::optional<std::string> upload_file_name(std::string_view name);

// "attachments/uploads" in the data directory; not created here.
asio::awaitable<Result<fs::path>> uploads_dir();

// Removes the entries of `dir` modified more than 7 days before `now`, with
// what they hold; unreadable or future times stay; failures are ignored.
// Blocking.
void prune_uploads(const fs::path& dir,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Prunes the uploads folder, creates a new folder in it named by a UUID v7
// and answers that folder joined with the file name of `name`. Errors: "not
// a file name", the data directory's, or the folder's creation.
asio::awaitable<Result<fs::path>> upload_path(std::string name);

}  // namespace nolm::server
