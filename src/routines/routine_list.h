#pragma once
// The operations people and agents use on the routine list: make, find,
// list, pause and resume, edit, remove, and ask for a run now. Each change
// goes through update_routines; the callers emit "routines_changed".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "bots/bot_list.h"
#include "routines/routine.h"
#include "routines/schedule.h"

namespace nolm::routines {

namespace asio = boost::asio;

inline constexpr size_t kMaxRoutinesPerBot = 20;

// The bot a command-line request is about: the named bot, else the bot
// whose folder the calling session works in, else none. An index that
// cannot be read fails.
asio::awaitable<Result<std::optional<bots::Bot>>> routine_bot(
    std::optional<std::string> bot, std::optional<std::string> from_session);

// By exact id first, else by trimmed name with ASCII case ignored; with a
// filter only that bot's routines count.
Result<Routine*> find_routine(std::vector<Routine>& list, std::string_view reference,
                              const std::optional<std::string>& bot_filter);

asio::awaitable<Result<Routine>> create_routine(bots::Bot bot, std::string name, std::string prompt,
                                                Schedule schedule, std::optional<std::string> check,
                                                RoutineClock clock = system_routine_clock());
// Renames and rewords the routine in `list`; answers a copy.
Result<Routine> edit_routine(std::vector<Routine>& list, std::string_view reference,
                             const std::optional<std::string>& bot_filter, std::string_view name,
                             std::string_view prompt);
asio::awaitable<Result<Routine>> update_routine(std::string reference, std::string name,
                                                std::string prompt);
asio::awaitable<Result<std::vector<Routine>>> list_routines(std::optional<std::string> bot_filter);
asio::awaitable<Result<Routine>> set_routine_paused(std::string reference,
                                                    std::optional<std::string> bot_filter,
                                                    bool paused,
                                                    RoutineClock clock = system_routine_clock());
asio::awaitable<Result<Routine>> remove_routine(std::string reference,
                                                std::optional<std::string> bot_filter);
// The run itself starts at the scheduler's next pass, even when paused.
asio::awaitable<Result<Routine>> run_routine_now(std::string reference,
                                                 std::optional<std::string> bot_filter);

// "routine_added" with the schedule's kind ("every" or "at") and whether
// it has a check.
void track_routine_added(const Schedule& schedule, bool has_check) noexcept;

}  // namespace nolm::routines
