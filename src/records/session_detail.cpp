/*
 * Turns a session detail into JSON text through its write-only codec.
 */
#include "records/session_detail.h"

namespace nolm::records {

std::string write_session_detail(const SessionDetail& detail) { return json::to_string(detail); }

}  // namespace nolm::records
