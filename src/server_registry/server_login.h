#pragma once
// Interactive sign-ins on a server reached over SSH: a terminal on this
// desktop that logs in with ssh and runs the command there.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::servers {

// "no such server"; "This server was added by address, so there is no
// login to open. Run the command on it yourself."; the login terminal's
// own failures, as a sign-in on this machine meets them. Answers once the
// terminal started.
boost::asio::awaitable<Result<>> run_login_on_server(std::string id, std::string command);

}  // namespace nolm::servers
