#pragma once
// A session's own folder for attached and archived pictures.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::store {

// "attachments/<id>" in the data directory, created with its parents; an id
// that is not a plain file-name id is refused.
boost::asio::awaitable<Result<std::filesystem::path>> session_attachments_dir(
    std::string session_id);

}  // namespace nolm::store
