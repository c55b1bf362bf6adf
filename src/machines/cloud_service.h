#pragma once
// The cloud-machine service ("Nolm Cloud") as the machines reach it. The
// service's client is not in this build yet: every request answers so.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::machines {

namespace asio = boost::asio;

// What GET "/machines" answers for an account.
struct CloudListing {
  std::vector<std::string> machine_ids;
  std::string token;
};

// "cloud machines are not available in this build yet."; the key is never
// part of an answer.
asio::awaitable<Result<CloudListing>> list_cloud_machines(std::string key);

}  // namespace nolm::machines
