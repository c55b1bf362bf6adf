#pragma once
// The check made when a server is added over SSH: the probe and its
// forward, one hello through it, and the far server's token.

#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ssh/failure.h"
#include "ssh/target.h"
#include "ssh/tools.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::machines {

namespace asio = boost::asio;

// Cancels an add in progress ("cancel_add_server"): every wait on it ends
// at once, and a wait that starts after the cancel ends at once too. A wait
// is itself cancellable, so it can lose a race.
class AddCancel {
 public:
  void cancel();
  bool cancelled();
  // Returns when cancelled, or when the awaiting operation is cancelled.
  asio::awaitable<void> wait();

 private:
  struct Waiter;
  std::mutex mutex_;
  bool cancelled_ = false;                      // guarded by mutex_
  std::vector<std::weak_ptr<Waiter>> waiters_;  // guarded by mutex_
};

struct SshServerToken {
  std::string token;  // the far server's; never logged
};
struct Cancelled {};
using SshCheck = std::variant<SshServerToken, ssh::SshFailure, Cancelled>;

// Emits "server_adding" with connecting, then finding and starting as the
// probe reports them; opens the far server's link through the forward once
// and closes it. Ends with Cancelled as soon as `cancel` is cancelled; no
// ssh is left running either way.
asio::awaitable<SshCheck> check_ssh_server(ssh::Target target, AddCancel& cancel,
                                           events::EventSink& sink,
                                           const ssh::SshTools& tools = ssh::default_ssh_tools());

}  // namespace nolm::machines
