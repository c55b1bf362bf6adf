#pragma once
// The secret store's start: the open cards read back, every stored value
// remembered for masking, and the hourly sweep of one-time files begun.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace nolm::secrets {

namespace asio = boost::asio;

struct SweepOptions {
  std::chrono::seconds period{3600};
  std::chrono::seconds max_age{86400};
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// The open cards that their session does not show as open, because the
// server ended between saving the list and recording the card, or between
// recording an answer and saving the list, are taken out of the list; a
// log that cannot be read keeps its cards. Never fails.
asio::awaitable<void> close_unrecorded_cards();

// Once, at the server's start, closing the cards no session shows first.
// Never fails.
asio::awaitable<void> load_secret_values(SweepOptions sweep = {});

// One pass over "secrets/once": each file whose last change is `max_age` or
// more (whole seconds) before now is deleted; folders, unreadable entries
// and times in the future are left.
asio::awaitable<void> sweep_once_pass(const SweepOptions& options);

// sweep_once_pass at once, then every period, for ever.
asio::awaitable<void> sweep_once_folder(SweepOptions options);

}  // namespace nolm::secrets
