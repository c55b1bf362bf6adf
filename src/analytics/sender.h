#pragma once
// The sender behind the operations of feature_usage.h. The program installs
// one at start (the capture target above the settings); it runs one event's
// gates and request. Events wait for it in a bounded line: at most
// kMaxSending run at once and kMaxWaiting wait, so a burst cannot fill the
// blocking pool; an event beyond that is dropped (usage is lossy anyway) and
// the drops are counted in one log line a minute.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "analytics/feature_usage.h"

namespace nolm::analytics {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxSending = 2;
inline constexpr std::size_t kMaxWaiting = 512;

using EventSender = std::function<asio::awaitable<void>(AnalyticsEvent)>;

// Replaces the sender; nullptr: none (events go to the captures only, after
// the gates below). Events already waiting go to the sender they find when
// their turn comes.
void install_sender(EventSender sender);

// The sender hands each event that passed its gates here, before its
// request, so the captures see what would be sent.
void pass_to_captures(const AnalyticsEvent& event);

// Events dropped because the line was full, since the process started.
std::size_t dropped_events();

// The once-a-day table: false when `key` already holds `day`; else stores
// it and answers true. In memory, for the life of the process; a new
// capture starts it afresh.
bool first_time_today(std::string_view key, std::string_view day);

// Without a sender: today's local date as "%Y-%m-%d", or the date a test fixed.
std::string analytics_date();
// Fixes the date of the path without a sender; none: the clock's again.
void set_analytics_date(std::optional<std::string> date);

}  // namespace nolm::analytics
