#pragma once
// Making, loading and changing bots: a bot and its folder, the file that
// points Claude Code at the bot's AGENTS.md, the one-time default bot, the
// list with its worked-out greeting and merge permission, and the file
// steps of adding, renaming, reordering and removing a bot. Each change of
// "bots.json" runs under bots_lock; removal first takes the bot's own
// lock.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "bots/bot_list.h"
#include "events/event_sink.h"

namespace nolm::bots {

inline constexpr std::string_view kDefaultBotName = "Nolm Bot";
inline constexpr std::string_view kMadeMarker = ".nolm-bot-made";

// A face from the given shape (trimmed, lower-cased, one of nine) and hue
// (0 to 360); what is not given is drawn at random. Fails with "no shape
// "{}" — try {}" or "hue {} is out of range — give degrees, 0 to 360".
Result<BotAvatar> pick_avatar(std::optional<std::string_view> shape, std::optional<double> hue);

// "there is already a bot named {}" (the name trimmed, in quoted_name form)
// when a bot other than `skip_id` has the name (trimmed, lower-cased).
Result<> check_bot_name_free(std::span<const Bot> bots, std::string_view name,
                             std::optional<std::string_view> skip_id = std::nullopt);

// ".gitignore" gains "/CLAUDE.md" unless a line names it, and "CLAUDE.md"
// ("@AGENTS.md\n") is written where nothing stands. A ".gitignore" that
// cannot be read as text is left alone. Failures are logged.
asio::awaitable<void> ensure_claude_files(std::string folder);

// A new bot appended to "bots.json", its folder made with AGENTS.md,
// CLAUDE.md, .gitignore, memory and docs, and its history started (a
// failure there only logged). The caller holds bots_lock.
asio::awaitable<Result<Bot>> make_bot(std::string name, std::optional<BotAvatar> avatar,
                                      std::optional<std::string> welcome);

// Once per data directory: "Nolm Bot" when no bot has a welcome text, then
// the marker. Two callers at once make one bot.
asio::awaitable<Result<>> make_first_bot();

// The set-up (a failure logged), then the list with each welcoming bot's
// greeting and each bot's autoMerge filled in.
asio::awaitable<Result<std::vector<Bot>>> load_bots();

// A new bot of that name (refused when taken), without a welcome text.
asio::awaitable<Result<Bot>> add_bot(std::string name, std::optional<BotAvatar> avatar);

struct RenamedBot {
  Bot bot;
  std::string old_name;
};
// The bot the reference names, renamed (and its face replaced when one is
// given) in "bots.json". Fails with "a bot needs a name", match_bot's and
// check_bot_name_free's refusals, and file errors.
asio::awaitable<Result<RenamedBot>> rename_bot_record(std::string reference, std::string name,
                                                      std::optional<BotAvatar> avatar);
std::string rename_note(std::string_view old_name, std::string_view new_name);

// Sets the order of each listed bot; whether any was unset or different.
bool apply_bot_order(std::vector<Bot>& bots, const std::map<std::string, int64_t>& places);
// Stores the listed bots' order and, when one changed, emits "bots_changed"
// after bots_lock is released; an unchanged order writes and emits nothing.
asio::awaitable<Result<>> set_bot_order(std::map<std::string, int64_t> places,
                                        events::EventSink& sink);

// The steps of a removal that other owners carry out: the bot's chats are
// stopped before its record goes (a failure keeps the bot), its routines
// dropped and its library entry forgotten after (failures only logged).
using BotStep = std::function<asio::awaitable<Result<>>(Bot bot)>;
struct BotRemovalSteps {
  BotStep stop_chats;
  BotStep drop_routines;
  BotStep forget_library;
};
// Under the bot's lock and bots_lock: stop its chats, drop its record,
// its routines and library entry (failures there logged) and then its
// folder, which is deleted only when it lies strictly inside the bots
// folder. An id no bot has changes nothing.
asio::awaitable<Result<>> remove_bot(std::string id, BotRemovalSteps steps);

// For the start: the folder of each bot whose making a crash cut before it
// was listed is removed. Nothing is removed while "bots.json" cannot be
// read; failures are logged ("[bot sweep err] …").
// A listed bot whose note is left gets the first commit of its history
// that the crash cut.
asio::awaitable<void> undo_unmade_bots();
// For the start: the removal of each bot that a crash cut after its record
// went is finished, its routines dropped, its library entry forgotten and
// its folder deleted (only inside the bots folder); one still listed stays.
// Nothing is done while "bots.json" cannot be read ("[bot sweep err] …").
asio::awaitable<void> finish_cut_bot_removals(BotRemovalSteps steps);

// Deletes `folder` when, resolved, it lies strictly inside `bots_folder`,
// following no link (a link is removed, never its target). Blocking.
bool delete_bot_folder_blocking(const fs::path& bots_folder, const fs::path& folder);

}  // namespace nolm::bots
