#pragma once
// The desktop application's one menu-event handler. It knows two item ids:
// "check_update" tells the interface that the user asked for an update
// check, "quit" starts the quit flow; every other id does nothing.

#include <string>
#include <string_view>

#include "base/result.h"

namespace nolm::dispatch {

// What the handler needs of the running desktop application.
class DesktopApp {
 public:
  virtual ~DesktopApp() = default;
  // Sends an interface event; `payload` is JSON text.
  virtual Result<> emit(std::string_view event, std::string_view payload) = 0;
  // The app shell's quit flow, which asks the interface or ends at once.
  virtual void request_quit() = 0;
};

// Runs synchronously in the shell's callback; never fails towards it.
void handle_menu_event(DesktopApp& app, std::string id);

}  // namespace nolm::dispatch
