#pragma once
// Which sessions each connected client is looking at, and whether its user
// is present: in memory, per connection id, for as long as the connection
// lives.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nolm::analytics {

using ViewClock = std::function<std::chrono::steady_clock::time_point()>;

// Replaces the clock the registry reads (tests); nullptr restores the steady
// clock.
void set_view_clock_for_tests(ViewClock clock);

// The connection looks at these sessions now (its earlier report goes).
void set_viewing(std::uint64_t connection, std::vector<std::string> sessions);
void set_present(std::uint64_t connection, bool present);
// The connection has gone.
void forget_viewer(std::uint64_t connection);

// Another connection reported the session less than 60 seconds ago (an age
// of at most 59 whole seconds); the asking connection's own report never
// counts.
bool is_viewed_elsewhere(const std::string& session_id, std::uint64_t connection);

// None, or the connection's last set_present.
std::optional<bool> is_present(std::uint64_t connection);

}  // namespace nolm::analytics
