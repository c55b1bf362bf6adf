#include "cef/automation.h"

namespace nolm::cef {

browser::DrivingList& driving() {
  static browser::DrivingList list;
  return list;
}

boost::asio::awaitable<Result<>> run_embedded_action() {
  co_return std::unexpected(kNoEmbeddedBrowser);
}

}  // namespace nolm::cef
