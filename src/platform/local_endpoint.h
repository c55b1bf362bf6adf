#pragma once
// The local request endpoint of the command-line protocol: a Unix domain
// socket at the endpoint path.

#include <filesystem>

namespace nolm::platform {

// True when a program accepts connections on the socket at `path` (or would,
// but its queue is full). A missing file, a stale socket nobody listens on,
// or anything that is not a socket answers false.
bool local_endpoint_answers(const std::filesystem::path& path);

}  // namespace nolm::platform
