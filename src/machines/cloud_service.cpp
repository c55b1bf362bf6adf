/*
 * Answers each request with the same error, leaving the key it receives unused.
 */
#include "machines/cloud_service.h"

namespace nolm::machines {

asio::awaitable<Result<CloudListing>> list_cloud_machines(std::string) {
  co_return std::unexpected(std::string("cloud machines are not available in this build yet."));
}

}  // namespace nolm::machines
