#pragma once
// "read_file": the file view of a path inside the served folders; a video it
// answers is then served by the file route.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "folders/file_view.h"

namespace nolm::server {

boost::asio::awaitable<Result<folders::FileView>> read_file(std::string path);

// Installs the command's row in the dispatcher.
void register_read_file();

}  // namespace nolm::server
