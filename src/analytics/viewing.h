#pragma once
// What the connected clients report: whether their user is at the computer,
// and which chats they show. Two process-wide tables keyed by connection
// number, in memory only; a report counts for 60 seconds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nolm::analytics {

// The most chats a client's report keeps.
inline constexpr size_t kShownChats = 16;

using ViewClock = std::function<std::chrono::steady_clock::time_point()>;

// Replaces the clock the tables read (tests); nullptr restores the steady
// clock.
void set_view_clock_for_tests(ViewClock clock);

// "set_present": true adds or refreshes the connection's report, false
// removes it.
void record_presence(std::uint64_t connection, bool present);
// "set_viewing": the first 16 chats; an empty list removes the report.
void record_shown_chats(std::uint64_t connection, std::vector<std::string> chats);
// The connection closed.
void forget_connection(std::uint64_t connection);

// Some connection reported its user present less than 60 s ago.
bool client_present_recently();
// Some connection (another than `own_connection` when `exclude_own`) shows
// the chat, by a report less than 60 s old.
bool chat_shown_elsewhere(const std::string& chat_id, bool exclude_own,
                          std::uint64_t own_connection);

// The first 8 characters of each id joined with ", "; "nothing" for none.
std::string short_ids(const std::vector<std::string>& ids);

}  // namespace nolm::analytics
