#pragma once
// A session's own folder for attached and archived pictures, and the name a
// picture is copied under inside it before it is renamed into place.

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/fault.h"
#include "base/result.h"

namespace nolm::store {

// "attachments/<id>" in the data directory; nothing is created. An id that
// is not a plain file-name id is refused.
boost::asio::awaitable<Result<std::filesystem::path>> session_attachments_dir(
    std::string session_id);
// The same folder, created with its parents.
boost::asio::awaitable<FaultResult<std::filesystem::path>> ensure_session_attachments_dir(
    std::string session_id);

// ".<uuid v4>.part": a picture being copied into a session's folder.
std::string picture_staged_name();
// True for such a name: what a copy cut by a crash leaves and the start may
// remove.
bool is_picture_staged_name(std::string_view name);

}  // namespace nolm::store
