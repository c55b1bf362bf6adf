#include "server/server_rows.h"

#include "server/read_file.h"
#include "server/serve_hub.h"
#include "server/sign_in_page.h"

namespace nolm::server {

void install_server_rows() {
  register_read_file();
  register_live_state();
  register_sign_in_start();
}

}  // namespace nolm::server
