#pragma once
// Finding bots: a bot by reference, the bot chat a session descends from,
// whether a session works for a bot, a bot's open tasks; and the
// bookkeeping that keeps bots from talking to each other without end (the
// exchange each session is in, and what passed between two bots).

#include <chrono>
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
#include "records/session_index_item.h"

namespace nolm::bots {

// The reference trimmed; an id matched exactly first; else the one bot
// whose name equals the reference once both are trimmed and lower-cased. Fails with "no bot named
// {} — `nolm bot ls` lists them", "{} bots are named {} — name one by id:
// {}" (the reference in quoted_name form) or the failure to read "bots.json".
asio::awaitable<Result<Bot>> find_bot(std::string reference);
// A bot's name as refusals write it: in double quotes, with inner quotes
// and backslashes escaped by a backslash and control characters escaped, so
// blanks or quotes in a name cannot blur where it ends.
std::string quoted_name(std::string_view name);
// Equal once both are trimmed and lower-cased (Unicode).
bool same_bot_name(std::string_view a, std::string_view b);
// The same match over a list already read.
Result<Bot> match_bot(std::span<const Bot> bots, std::string_view reference);

// The first bot whose folder is the path, compared component by component
// (so a trailing or doubled "/" makes no difference); none also when
// "bots.json" cannot be read.
asio::awaitable<std::optional<Bot>> bot_for_folder(std::string path);
bool same_components(std::string_view a, std::string_view b);

// The nearest of the session and at most seven of its ancestors (through
// parentSessionId, eight sessions in all) whose folder is a bot's; none
// when "bots.json" lists no bot, the chain ends, or a read fails.
asio::awaitable<std::optional<records::SessionIndexItem>> nearest_bot_chat(
    records::SessionIndexItem entry);

// Whether the session is a task of a bot here: a bot's chat is among its
// ancestors; a bot's own chat is none.
asio::awaitable<bool> is_bot_task(records::SessionIndexItem entry);

// Whether the session works for a bot: a bot's chat is among it and its
// ancestors, or it or one of its first seven ancestors owes reports to a
// parent on another machine. False when a file cannot be read.
asio::awaitable<bool> task_bot(records::SessionIndexItem entry);

// The unarchived entries of the index, in index order, that `where` takes
// and task_bot would attribute to a bot; "bots.json", the index and the
// parent reports each read once.
asio::awaitable<std::vector<records::SessionIndexItem>> open_bot_tasks_where(
    std::function<bool(const records::SessionIndexItem&)> where);

// The nearest of the session and at most seven of its ancestors that is
// listed in "owed" of "parent-reports.json"; none when nothing is owed or
// the chain ends first.
asio::awaitable<Result<std::optional<std::string>>> owing_ancestor(records::SessionIndexItem entry);

// The unsettled sessions of the list below one of the bot's chats (within
// eight sessions, through parentSessionId), the chats themselves left out;
// in list order.
std::vector<records::SessionIndexItem> bot_open_tasks(
    const Bot& bot, std::span<const records::SessionIndexItem> sessions, std::span<const Bot> bots);
// The same for every bot at once, by bot id (a bot without tasks has no
// entry): one walk over the list.
std::map<std::string, std::vector<records::SessionIndexItem>, std::less<>> open_tasks_by_bot(
    std::span<const records::SessionIndexItem> sessions, std::span<const Bot> bots);

// Talk between bots. The exchange travels with each message: the sender
// record of a bot's message carries its chain and hop, the session it
// reaches takes part from then on, and its next input of any other kind
// (the user's message) ends that.
inline constexpr uint32_t max_hops = 4;
inline constexpr size_t kMaxBotMessages = 20;
inline constexpr std::chrono::seconds kBotTalkWindow{300};

struct BotExchange {
  std::string chain;
  uint32_t hop = 1;
};
// The exchange the session's next message to a bot belongs to: that of the
// bot message its newest turn input came with, one hop further; otherwise a
// fresh chain (UUID v4) at hop 1, which is not kept for the sender.
asio::awaitable<BotExchange> outgoing_exchange(std::string session_id);

enum class TalkVerdict : uint8_t { Allowed, TooDeep, Repeat, TooFast };
// Refuses a hop above 4, the same trimmed text to the same bot again in
// the chain, and a message when 20 between the two bots (either way) are
// younger than 300 seconds; otherwise records the message and allows it.
// The exchange log, then the pair windows, are held from the check to the
// record, so the two are one step.
TalkVerdict check_bot_message(std::string_view from_bot, std::string_view to_bot,
                              std::string_view chain, uint32_t hop, std::string_view text);

// Counts a message between the two bots in their rate window without the
// check (an answer passed back).
void count_bot_talk(std::string_view from_bot, std::string_view to_bot);

// The clock of the rate window (tests move it); the steady clock otherwise.
using BotTalkClock = std::function<std::chrono::steady_clock::time_point()>;
void set_bot_talk_clock_for_tests(BotTalkClock clock);
void forget_bot_talk_for_tests();

}  // namespace nolm::bots
