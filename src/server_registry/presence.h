#pragma once
// Telling the servers this app is connected to whether its user is at this
// machine: the set_present call on a server's link, the suspend handler that
// says "away" at once, and the task that repeats it after a wake.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server_registry/link_queue.h"

namespace nolm::servers {

// Each connected remote server with its link's queue, copied under the
// servers' lock ("local", this machine's own server, is not among them).
std::vector<std::pair<std::string, LinkSender>> connected_servers();

// Queues {"cmd": "set_present", "args": {"present": …}} without waiting for
// its answer; dropped when the link has closed.
void send_set_present(const LinkSender& connection, bool present);

// The value reported: false, as nothing here tells whether the user is at
// this machine.
bool present_here();

// The machine is about to suspend: the away time, the next generation, and
// false to every connected server at once.
void on_system_suspend();
std::uint64_t presence_generation();

// One pass every `pass` for the life of the process: after a suspend, every
// server then connected is told again; later passes tell a server only when
// the value changed on the link it was told on.
asio::awaitable<void> run_presence(std::chrono::milliseconds pass);
// Passes made so far (tests wait for one).
std::uint64_t presence_passes();

// Starts the suspend watch (a failure is logged) and the presence task,
// once per registry start.
void start_presence(std::chrono::milliseconds pass);
// Stops the suspend watch (tests; the task ends with the registry's).
void stop_presence_for_tests();

}  // namespace nolm::servers
