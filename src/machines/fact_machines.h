#pragma once
// The machines whose reported stall facts are still wanted: those that run
// a task of this machine ("remote-tasks.json") and are still listed in
// "servers.json".

#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace nolm::machines {

namespace asio = boost::asio;

// An unreadable "remote-tasks.json" wants none.
asio::awaitable<std::set<std::string>> remote_fact_machines();

}  // namespace nolm::machines
