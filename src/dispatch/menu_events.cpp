#include "dispatch/menu_events.h"

#include "base/log.h"

namespace nolm::dispatch {

void handle_menu_event(DesktopApp& app, std::string id) {
  // Whole ids, byte for byte: no trimming, no case folding.
  if (id == "check_update") {
    if (auto sent = app.emit("check_update_requested", "null"); !sent)
      log_line("[check update emit err] " + log_safe(sent.error()));
  } else if (id == "quit") {
    app.request_quit();
  }
}

}  // namespace nolm::dispatch
