/*
 * Gathers the server's own command registrations behind one call, so its caller needs no list of
 * them.
 */
#include "headless_server/server_rows.h"

#include "headless_server/read_file.h"
#include "headless_server/serve_hub.h"
#include "headless_server/sign_in_page.h"

namespace nolm::server {

void install_server_rows() {
  register_read_file();
  register_live_state();
  register_sign_in_start();
}

}  // namespace nolm::server
