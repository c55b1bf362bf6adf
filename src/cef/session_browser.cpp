/*
 * Does nothing for any session id, so repeated calls are harmless.
 */
#include "cef/session_browser.h"

namespace nolm::cef {

void close_session_browser_cef(std::string_view) {}

}  // namespace nolm::cef
