#pragma once
// The rows of the commands whose bodies are the local server's own (the file
// route's reads, the hub's snapshot, the sign-in page's start), installed
// before the server serves.

namespace nolm::server {

void install_server_rows();

}  // namespace nolm::server
