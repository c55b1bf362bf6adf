#pragma once
// What tasks on other machines report back to the sessions here that
// started them. Every 10 seconds the poller reads "remote-tasks.json" and,
// for each machine that holds tasks of this one, asks it "parent_reports":
// the children still wanted here and the ones to forget go out; their
// reports, kept acts, stall facts, secret asks and the tasks that are gone
// come back. Reports are delivered into the receiving chat (the proof files
// they name copied over first), acts reach the bot's next message, and what
// was taken is acknowledged in a second request. The task's machine serves
// "parent_reports" from "parent-reports.json".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "machines/machine_link.h"
#include "machines/machines.h"
#include "orchestration/machine_backoff.h"
#include "remote/parent_reports.h"
#include "remote/remote_tasks.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kReportsFirstDelay{10};
inline constexpr std::chrono::seconds kReportsLongestDelay{30};
inline constexpr std::chrono::milliseconds kReportsPeriod = std::chrono::seconds(10);

// The body of "parent_reports" on the task's machine: the file settled
// (acknowledgements, forgets, gone children), then the open secret asks
// below the asked children and, when children were asked, their facts.
asio::awaitable<Result<remote::Taken>> report_remote_tasks(std::vector<std::string> children,
                                                           std::vector<std::string> ack,
                                                           std::vector<std::string> forget);

// "parent_reports" asked of the machine, 15 seconds at most, read as Taken.
asio::awaitable<machines::LinkAnswer<remote::Taken>> request_parent_reports(
    machines::ServerConfig machine, std::vector<std::string> children, std::vector<std::string> ack,
    std::vector<std::string> forget);

// Drops the entries of the children from "remote-tasks.json"; failures are
// logged "[remote reports err] {}". When a machine lost its last task the
// shared machines are announced again, in the background (never awaited).
asio::awaitable<void> forget_remote_tasks(std::vector<std::string> children);

// The chat that receives what is meant for the session: a bot's newest chat
// for a session in a bot's folder, else the session itself (also when a
// lookup fails).
asio::awaitable<std::string> report_chat_for(std::string session_id);

// Copies the proof files the report names (the first three) from the
// machine's "/file" route into "browser/recordings/{session}" here, at most
// 1024 MB a chat, and answers the text naming the copies. Never fails: what
// cannot be copied stays as written, with a log line.
asio::awaitable<std::string> copy_remote_proof(machines::ServerConfig machine,
                                               std::string session_id, std::string text);

// The other machine's "/file" address of a proof, its path form-encoded
// into the query's "path".
std::string proof_file_url(std::string_view base, std::string_view reference);

// What the entries directly inside a chat's proof folder take, each by its
// own metadata (a sub-folder's or a link's own size, not what it holds); an
// unreadable entry counts 0, a listing error ends the count, a missing
// folder is 0.
uint64_t proof_space_used(const std::filesystem::path& folder);

// "{folder}-{file}", the copy's name; none when either name (they come
// from the other machine) is empty, "." or "..", or holds a separator or a
// control character.
std::optional<std::string> proof_copy_name(std::string_view folder, std::string_view file);

// Delivers one task's reports, in order, into `home` (through its chat),
// each at most once: a report already in the chat's log is only
// acknowledged, and one sent but not yet logged is remembered and
// acknowledged once it shows. Answers the ids to acknowledge.
asio::awaitable<std::vector<std::string>> deliver_reports(machines::ServerConfig machine,
                                                          std::vector<remote::Report> reports,
                                                          std::string home,
                                                          events::EventSink& sink);

// One round with one machine over its entries of "remote-tasks.json". Fails
// only when the first request fails (other than "unknown command") or a
// session lookup fails: then nothing is changed.
asio::awaitable<machines::LinkAnswer<void>> take_machine_reports(
    machines::ServerConfig machine, std::vector<remote::Remote> entries, events::EventSink& sink);

// The ids that also occur in `list`, in their order.
std::vector<std::string> keep_listed(std::vector<std::string> ids,
                                     const std::vector<std::string>& list);

// One machine's round and how it ended.
struct MachineRound {
  machines::ServerConfig machine;
  machines::LinkAnswer<void> outcome;
};
// take_machine_reports for every machine at once; the results in the
// machines' order.
asio::awaitable<std::vector<MachineRound>> collect_all_machines(
    std::vector<std::pair<machines::ServerConfig, std::vector<remote::Remote>>> machines,
    events::EventSink& sink);

// One poll over every machine with tasks, `now` timing the back-offs;
// false when the list was read and held no task.
asio::awaitable<bool> run_remote_reports(events::EventSink& sink, MachineBackoff& machine_backoff,
                                         MachineBackoff::Clock::time_point now);
// A round at once, then one every `period`; never ends.
asio::awaitable<void> poll_remote_reports(events::EventSink& sink,
                                          std::chrono::milliseconds period = kReportsPeriod);

// Binds "parent_reports".
void bind_remote_reports();

// Empties the memo of reports sent but not yet seen in a log (tests).
void forget_delivery_memo_for_tests();

}  // namespace nolm::orchestration
