#pragma once
// Offering held flag changes to their machines: one delivery pass over the
// machines with holds, each worked under its machine lock, and the loop
// that runs a pass every period. A machine that fails is left alone for 30 s,
// doubled on each further failure up to 5 minutes.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace nolm::events {
class EventSink;
}
namespace nolm::runtime {
class Clock;
}

namespace nolm::stalls {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds kHeldFlagsPeriod = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kHeldAskLimit = std::chrono::seconds(15);

// One pass, over every machine with holds or only `only_machine`. A hold
// that lands leaves the file; so does one whose session is gone, archived,
// mid-turn or (with a head) on another branch. "held_flags_changed" goes out
// with the landed items when the file changed. False when the file was
// read and held nothing.
asio::awaitable<bool> apply_held_flags(std::optional<std::string> only_machine,
                                       events::EventSink& sink, runtime::Clock& clock);

// "flush_held_flags": the machine's back-off is forgotten, then one pass for
// it alone.
asio::awaitable<void> flush_held_flags(std::string machine, events::EventSink& sink,
                                       runtime::Clock& clock);

// A pass at once, then one every `period` of the monotonic clock; a pass
// that outlasts the period is followed by the next at once, and missed
// ticks are not made up. Never ends.
asio::awaitable<void> run_held_flags_loop(events::EventSink& sink, std::chrono::milliseconds period,
                                          runtime::Clock& clock);

// Forgets every machine's back-off (tests).
void forget_held_backoff_for_tests();

}  // namespace nolm::stalls
