#pragma once
// The interface commands other machines and the interface send about
// machines: "orchestrate" (a request passed on by another machine),
// "reachable_sessions" (the session ids of every machine at once) and
// "bot_answers" (another machine collecting its bots' answers here).

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace nolm::orchestration {

// Every switched-on machine's unsettled session ids, in list order, each
// machine given 15 seconds; failures and silence add nothing.
boost::asio::awaitable<std::vector<std::string>> reachable_sessions();

void bind_machine_commands();

}  // namespace nolm::orchestration
