/*
 * Collects what tasks on other machines report and passes it into the sessions here that started
 * them. The poller groups the remembered tasks by machine and runs one round for each machine that
 * is due; a round asks for reports, acts, secret asks and facts, deals with them, and then
 * acknowledges in a second request what was dealt with. Anything left unacknowledged is not marked
 * as taken, so delivery is confirmed from the session log first. The same file answers the command
 * on the reporting side. The delivery memo is shared by all rounds in the process and keeps an
 * unconfirmed report from being sent twice.
 */
#include "orchestration/remote_reports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/form.h"
#include "base/log.h"
#include "base/uuid.h"
#include "bots/bot_lookups.h"
#include "bots/bot_sessions.h"
#include "bots/task_updates.h"
#include "dispatch/answer.h"
#include "dispatch/rows.h"
#include "events/event_sink.h"
#include "http/http_client.h"
#include "machines/machine_link.h"
#include "machines/server_list.h"
#include "orchestration/delivery.h"
#include "orchestration/fan_out.h"
#include "orchestration/machine_ask.h"
#include "orchestration/machine_routing.h"
#include "orchestration/remote_report_args.h"
#include "orchestration/secret_relay.h"
#include "orchestration/stall_scan.h"
#include "reduced_events/recording_links.h"
#include "remote/remote_tasks.h"
#include "remote/report_log.h"
#include "runtime/background.h"
#include "runtime/blocking.h"
#include "runtime/notify.h"
#include "stalls/stall_tracker.h"
#include "store/data_dir.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

namespace {

namespace fs = std::filesystem;
using remote::KeptAct;
using remote::Remote;
using remote::Report;
using remote::Taken;

template <class T>
bool listed_in(const std::vector<T>& list, const T& value) {
  return std::ranges::find(list, value) != list.end();
}

// Reports sent into a session whose log did not show them yet: by report
// id, the session sent into and its log's length just before.
struct DeliveryMemo {
  std::mutex lock;
  std::map<std::string, std::pair<std::string, uint64_t>> sent;  // guarded by lock
};
// Made on first use and never destroyed, so background rounds still running at process exit cannot
// touch a dead mutex or map.
DeliveryMemo& delivery_memo() {
  static auto* memo = new DeliveryMemo();
  return *memo;
}

}  // namespace

// Answers one poll of the asking machine. The children list is passed on without a move because
// the secret asks need it afterwards. Facts are gathered just for a poll that names children, so a
// request that merely acknowledges leaves them unset.
asio::awaitable<Result<Taken>> report_remote_tasks(std::vector<std::string> children,
                                                   std::vector<std::string> ack,
                                                   std::vector<std::string> forget) {
  auto poll_or = co_await remote::take_parent_poll(children, std::move(ack), std::move(forget));
  auto poll = CO_TRY(std::move(poll_or));
  Taken taken;
  taken.reports = std::move(poll.reports);
  taken.gone = std::move(poll.gone);
  taken.acts = std::move(poll.acts);
  taken.secrets = co_await report_secret_asks(children);
  if (!children.empty()) taken.facts = co_await parent_poll_facts(std::move(poll.here));
  co_return taken;
}

namespace {

// The keys must stay the same as the field names of ParentReportsArgs, which the answering machine
// decodes them into.
nlohmann::json parent_reports_args(std::vector<std::string> children, std::vector<std::string> ack,
                                   std::vector<std::string> forget) {
  return {
      {"children", std::move(children)}, {"ack", std::move(ack)}, {"forget", std::move(forget)}};
}

}  // namespace

// Used twice in a round: first with children and forget, later with ack alone. A reply that does
// not decode as Taken becomes a link error, just as a failed request does.
asio::awaitable<machines::LinkAnswer<Taken>> request_parent_reports(
    machines::ServerConfig machine, std::vector<std::string> children, std::vector<std::string> ack,
    std::vector<std::string> forget) {
  auto answer_or = co_await machines::ask_machine(
      machine, "parent_reports",
      parent_reports_args(std::move(children), std::move(ack), std::move(forget)),
      machine_timeout());
  auto answer = CO_TRY(std::move(answer_or));
  auto taken = nolm::json::from_json<Taken>(answer);
  if (!taken) co_return std::unexpected(taken.error().to_string());
  co_return std::move(*taken);
}

asio::awaitable<void> forget_remote_tasks(std::vector<std::string> children) {
  // Started while the file is still held; the round goes on meanwhile, and
  // the announcement is for every window.
  auto forgot = co_await remote::forget_remote_tasks(std::move(children), [] {
    runtime::spawn_background(machines::announce_share_state(events::EventSink::global()));
  });
  if (!forgot) log_line("[remote reports err] " + log_safe(forgot.error()));
}

// Falls back to the given id when the lookup fails or finds nothing, so callers get a usable
// target either way.
asio::awaitable<std::string> report_chat_for(std::string session_id) {
  auto entry = co_await store::find_session(session_id);
  if (!entry || !*entry) co_return session_id;
  co_return (co_await bots::bot_chat_for(std::move(**entry))).session_id;
}

// ---- proof copies --------------------------------------------------------

namespace {

constexpr uint64_t kProofBudget = 1073741824;  // 1024 MB a chat
// Counts links tried, not copies made: with five links in a report, the fourth and fifth keep
// their original text even if the first three fail.
constexpr size_t kProofsPerReport = 3;
// Applies to each download. They run one after another before the report is delivered, so three
// slow ones can hold a report back for up to 360 seconds.
constexpr auto kProofDownloadLimit = std::chrono::seconds(120);

void proof_error(std::string_view line) {
  log_line("[remote reports proof err] " + std::string(line));
}

std::string http_base(const std::string& address) {
  if (address.starts_with("wss://")) return "https://" + address.substr(6);
  std::string base = address;
  if (auto at = base.find("ws://"); at != std::string::npos) base.replace(at, 5, "http://");
  return base;
}

// Must be called before any other system call, which could overwrite errno.
std::string errno_text() { return std::error_code(errno, std::system_category()).message(); }

// A name from another machine becomes part of a path here: no control
// characters, no separators, nothing that walks out of the folder.
bool plain_proof_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::ranges::none_of(name, [](char c) {
    // Plain char may be signed; without the cast, a byte of a UTF-8 name such as 0xC3 would be
    // negative, fall below 0x20 and be refused as a control character.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f || c == '/' || c == '\\';
  });
}

// Downloads into a temporary beside `dest` and renames it into place; the
// temporary is made once the other machine has answered, and removed on
// any failure after. Answers the bytes written.
asio::awaitable<Result<uint64_t>> download_proof(const std::string& base, const std::string& token,
                                                 const std::string& reference, const fs::path& dest,
                                                 uint64_t remaining) {
  // Kept in the destination's own folder so that the rename stays within one file system. The
  // fresh UUID keeps two downloads of the same proof from writing into one temporary.
  const fs::path temp = dest.parent_path() /
                        ("." + dest.filename().string() + "." + to_string(new_uuid_v4()) + ".part");
  // Stays -1 until the temporary exists; the steps after the stream use this to tell whether there
  // is anything to close and remove.
  int fd = -1;
  auto open_temp = [&]() -> Result<> {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("could not create " + temp.string() + ": " + errno_text());
    return {};
  };
  uint64_t received = 0;
  http::HttpRequest request;
  request.url = proof_file_url(base, reference);
  request.headers = {"Authorization: Bearer " + token};
  request.timeout = kProofDownloadLimit;
  auto streamed =
      co_await http::http_stream(std::move(request), [&](std::string_view chunk) -> Result<> {
        if (fd < 0) {
          if (auto opened = open_temp(); !opened) return opened;
        }
        // Counted before the write, so the chunk that goes over the limit is never written. With
        // 100 bytes remaining and 90 received, a chunk of 10 still passes and one of 20 ends the
        // download.
        received += chunk.size();
        if (received > remaining)
          return std::unexpected(std::string("over the chat's 1024 MB of copied proof"));
        // One write may take only part of the chunk: if 1000 of 4096 bytes go out, the next turn
        // starts at offset 1000 with 3096 left. An interrupted write is repeated from the same
        // offset.
        for (size_t done = 0; done < chunk.size();) {
          const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
          if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("could not write " + temp.string() + ": " + errno_text());
          }
          done += static_cast<size_t>(n);
        }
        return {};
      });
  // An empty body still makes an empty copy.
  if (streamed && fd < 0) {
    if (auto opened = open_temp(); !opened) co_return std::unexpected(opened.error());
  }
  std::error_code ec;
  // Reached without a file only if the stream failed, since a successful one has opened the
  // temporary by now; reading the error is therefore valid.
  if (fd < 0) co_return std::unexpected(streamed.error());
  // Flushed before the rename, because a later report takes a file under the final name as
  // complete and does not download it again. The error text is saved before close can change
  // errno.
  const bool flushed = ::fsync(fd) == 0;
  const std::string flush_error = flushed ? std::string() : errno_text();
  ::close(fd);
  if (!streamed || !flushed) {
    fs::remove(temp, ec);
    co_return std::unexpected(!streamed ? streamed.error()
                                        : "could not flush " + temp.string() + ": " + flush_error);
  }
  fs::rename(temp, dest, ec);
  if (ec) {
    fs::remove(temp, ec);
    co_return std::unexpected("could not rename " + temp.string() + ": " + ec.message());
  }
  co_return received;
}

}  // namespace

// The reference is encoded so that a character such as "&" in it stays part of the path value
// instead of starting another parameter.
std::string proof_file_url(std::string_view base, std::string_view reference) {
  return std::string(base) + "/file?path=" + form_urlencode(reference);
}

// Adds up the entries directly in the folder. A folder that cannot be opened, such as one not made
// yet, counts as 0, and an error midway ends the count with the sum so far.
uint64_t proof_space_used(const fs::path& folder) {
  uint64_t used = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The entry's own size, whatever it is: a link is not followed, a
    // folder is not descended into.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) used += static_cast<uint64_t>(st.st_size);
  }
  return used;
}

// Joins both parts into one flat name: "run1" and "a.webm" give "run1-a.webm". None when either
// part could not serve as a plain file name.
std::optional<std::string> proof_copy_name(std::string_view folder, std::string_view file) {
  if (!plain_proof_name(folder) || !plain_proof_name(file)) return std::nullopt;
  return std::string(folder) + "-" + std::string(file);
}

// Returns the text with each link that has a local copy replaced by that copy's path. Failures are
// logged and leave the link as it was, so a missing proof does not hold back the report itself.
asio::awaitable<std::string> copy_remote_proof(machines::ServerConfig machine,
                                               std::string session_id, std::string text) {
  const auto links = files::recording_links(text);
  if (links.empty()) co_return text;
  struct Ref {
    std::string link, folder, file;
  };
  // The parts are copied into strings because the text is rewritten further down while these are
  // still in use.
  std::vector<Ref> refs;
  for (const auto& l : links)
    refs.push_back({std::string(l.link), std::string(l.folder), std::string(l.file)});

  auto endpoint = co_await machines::machine_endpoint(machine);
  if (!endpoint) {
    proof_error(log_safe(machine.name) + ": " + log_safe(endpoint.error()));
    co_return text;
  }
  const std::string base = http_base(endpoint->address);
  auto dir = co_await store::resolve_data_dir();
  if (!dir) {
    proof_error(log_safe(dir.error()));
    co_return text;
  }
  // The id becomes a folder name below, so it is checked before the path is built.
  if (!store::check_safe_id(session_id)) {
    proof_error(log_safe(machine.name) + ": not a session id: " + log_safe(session_id));
    co_return text;
  }
  const fs::path folder = *dir / "browser" / "recordings" / session_id;
  // Reading the folder can block, so it runs off the coroutine's thread. The lambda may refer to
  // folder because the result is awaited right here.
  auto used = co_await runtime::spawn_blocking([&] { return proof_space_used(folder); });
  // The min keeps the unsigned subtraction from wrapping: 1000 MB used leaves 24 MB, and 1100 MB
  // used leaves 0. A count that could not be made is taken as 0 used.
  uint64_t remaining = kProofBudget - std::min(kProofBudget, used.value_or(0));

  for (size_t i = 0; i < refs.size() && i < kProofsPerReport; ++i) {
    const Ref& ref = refs[i];
    auto failed = [&](const std::string& why) {
      proof_error(log_safe(machine.name) + ": " + log_safe(ref.link) + ": " + log_safe(why));
    };
    auto name = proof_copy_name(ref.folder, ref.file);
    if (!name) {
      failed("not a plain file name");
      continue;
    }
    const fs::path dest = folder / *name;
    if (dest.parent_path() != folder) {
      failed("outside the chat's proof folder");
      continue;
    }
    std::error_code ec;
    // A copy already in place is reused, as when an earlier delivery failed after copying. It is
    // not charged to remaining, since the folder count above already includes it.
    if (!fs::exists(dest, ec)) {
      fs::create_directories(folder, ec);
      if (ec) {
        failed("could not create " + folder.string() + ": " + ec.message());
        continue;
      }
      auto copied = co_await download_proof(base, endpoint->token, ref.link, dest, remaining);
      if (!copied) {
        failed(copied.error());
        continue;
      }
      remaining -= std::min(remaining, *copied);
    }
    const std::string copy = dest.string();
    // Replaces each occurrence of the link. The search resumes behind the inserted path, so a path
    // that itself contains the link text cannot make the loop run forever: a match at 10 with a
    // 40-character path continues at 50.
    for (size_t at = text.find(ref.link); at != std::string::npos;
         at = text.find(ref.link, at + copy.size()))
      text.replace(at, ref.link.size(), copy);
  }
  co_return text;
}

// ---- delivery ------------------------------------------------------------

asio::awaitable<std::vector<std::string>> deliver_reports(machines::ServerConfig machine,
                                                          std::vector<Report> reports,
                                                          std::string home,
                                                          events::EventSink& sink) {
  // Holds the ids whose arrival a session log has confirmed; a send that merely returned success
  // is not enough. Reports are handled in turn, so those of one child go in by the order given.
  std::vector<std::string> acked;
  DeliveryMemo& memo = delivery_memo();
  for (auto& report : reports) {
    std::optional<std::pair<std::string, uint64_t>> sent;
    {
      // The lock covers just the map lookup and is released before the next co_await; a std::mutex
      // must not be held across a suspension, after which another thread may resume the coroutine.
      std::lock_guard guard(memo.lock);
      if (auto it = memo.sent.find(report.id); it != memo.sent.end()) sent = it->second;
    }
    if (sent) {
      // The search starts at the log length noted before the send, in the session sent into then,
      // even if the bot has a newer chat by now.
      if (co_await remote::log_has_report(sent->first, report.id, sent->second)) {
        {
          std::lock_guard guard(memo.lock);
          memo.sent.erase(report.id);
        }
        acked.push_back(report.id);
      }
      // A report in the memo is not sent again here; until its log shows it, its id stays out of
      // the acknowledgement.
      continue;
    }
    // Covers reports the memo does not know, for example after a restart, which empties it. Both
    // the home session and its bot's current chat are searched from the start of their logs.
    if (co_await remote::log_has_report(home, report.id, 0) ||
        co_await remote::log_has_report(co_await report_chat_for(home), report.id, 0)) {
      acked.push_back(report.id);
      continue;
    }
    std::string text = co_await copy_remote_proof(machine, home, std::move(report.text));
    // Looked up after the proof copy, which can take minutes, so that the target and its log
    // length are as close to the send as possible. The length must be read before the send, or the
    // check below could start behind the new message.
    const std::string target = co_await report_chat_for(home);
    const uint64_t before = co_await remote::session_log_size(target);
    records::MessageSender sender;
    sender.session_id = report.child;
    sender.title = report.title;
    sender.machine = machine.name;
    sender.report = report.id;
    auto delivered = co_await deliver_to_session(home, std::move(text), std::move(sender), sink);
    // Nothing enters the memo on failure, so the report is tried afresh when a later round brings
    // it again.
    if (!delivered) {
      log_line("[remote reports deliver err] " + log_safe(delivered.error()));
      continue;
    }
    if (co_await remote::log_has_report(target, report.id, before)) {
      acked.push_back(report.id);
      continue;
    }
    // The send succeeded but the log does not show it yet. The next round that brings this report
    // looks for it from this point instead of sending it twice.
    std::lock_guard guard(memo.lock);
    memo.sent[report.id] = {target, before};
  }
  co_return acked;
}

void forget_delivery_memo_for_tests() {
  std::lock_guard guard(delivery_memo().lock);
  delivery_memo().sent.clear();
}

// ---- one machine's round -------------------------------------------------

namespace {

// A remembered task whose parent session still exists. Acts go by the parent itself, while reports
// and secret asks go to home, the nearest session not archived, which can be a different one.
struct Kept {
  Remote entry;
  records::SessionIndexItem parent;
  std::string home;
};

// Null when the other machine names a child this round did not ask about; callers skip such items.
// The pointer is valid only while the vector is not changed.
const Kept* kept_for(const std::vector<Kept>& kept, const std::string& child) {
  auto it = std::ranges::find_if(kept, [&](const Kept& k) { return k.entry.child == child; });
  return it == kept.end() ? nullptr : &*it;
}

// Whether the act was dealt with here (and may be acknowledged).
asio::awaitable<bool> take_act(const KeptAct& act, const Kept& pair) {
  // An act for a bot's session is shown there; otherwise it is handed to the ancestor that is owed
  // it. False after a failed lookup or hand-over keeps the act unacknowledged.
  if (auto chat = co_await bots::bot_for_session_id(pair.entry.parent)) {
    bots::bot_task_updates(*chat, act.task, act.title, act.text, act.merged);
    co_return true;
  }
  auto owing = co_await bots::owing_ancestor(pair.parent);
  if (!owing) {
    log_line("[bot since err] " + log_safe(owing.error()));
    co_return false;
  }
  if (!*owing) co_return true;  // nobody further up wants it
  auto passed = co_await remote::pass_act_up(act, **owing);
  if (!passed) {
    log_line("[bot since err] " + log_safe(passed.error()));
    co_return false;
  }
  co_return true;
}

}  // namespace

// Runs one machine's round. Acknowledging comes last, once deliveries are confirmed, so a round
// that breaks off earlier leaves the reports unacknowledged on the other machine.
asio::awaitable<machines::LinkAnswer<void>> take_machine_reports(machines::ServerConfig machine,
                                                                 std::vector<Remote> entries,
                                                                 events::EventSink& sink) {
  std::vector<Kept> kept;
  std::vector<std::string> forget;
  std::vector<std::string> children;
  for (auto& entry : entries) {
    // A lookup that fails is not a parent that is gone: forgetting would
    // drop the link on both machines for good.
    auto parent_or = co_await store::find_session(entry.parent);
    // Ends the whole round for this machine with an error, before anything is requested or
    // forgotten.
    auto parent = CO_TRY(std::move(parent_or));
    if (!parent) {
      forget.push_back(entry.child);
      continue;
    }
    // A parent that exists but has no unarchived session to report to is treated like a missing
    // one: its child goes on the forget list.
    auto home_or = co_await store::nearest_unarchived_session(*parent);
    auto home = CO_TRY(std::move(home_or));
    if (!home) {
      forget.push_back(entry.child);
      continue;
    }
    // Copied before the entry is moved into kept below.
    children.push_back(entry.child);
    std::string home_id = home->session_id;
    kept.push_back(Kept{std::move(entry), std::move(*parent), std::move(home_id)});
  }

  // Sends copies of both lists, as they are needed again for forgetting on this side. Nothing is
  // acknowledged yet because nothing has been delivered.
  auto taken = co_await request_parent_reports(machine, children, {}, forget);
  if (!taken) {
    if (!dispatch::mentions_unknown_command(taken.error()))
      co_return std::unexpected(taken.error());
    // The machine predates the exchange: nothing of it can be collected.
    co_await stalls::store_remote_facts(machine.id, machine.name, std::nullopt);
    co_await forget_remote_tasks(forget);
    co_await forget_remote_tasks(children);
    co_return Result<>{};
  }

  std::vector<std::string> acked_acts;
  for (const auto& act : taken->acts) {
    const Kept* pair = kept_for(kept, act.child);
    if (!pair) continue;
    if (co_await take_act(act, *pair)) acked_acts.push_back(act.id);
  }
  co_await stalls::store_remote_facts(machine.id, machine.name, taken->facts);
  co_await stalls::note_remote_said(machine.id, taken->reports);
  for (const auto& ask : taken->secrets) {
    const Kept* pair = kept_for(kept, ask.child);
    if (!pair) continue;
    auto relayed = co_await relay_secret_ask(ask, machine.id, machine.name, pair->home, sink);
    if (!relayed)
      log_line("[secrets] relay from " + log_safe(machine.name) + ": " + log_safe(relayed.error()));
  }
  co_await withdraw_relayed_secret_cards(machine.id, machine.name, taken->secrets, sink);

  co_await forget_remote_tasks(forget);
  // Only children asked about in this round are dropped, so a machine cannot remove the link to a
  // task it was not asked for.
  co_await forget_remote_tasks(keep_listed(std::move(taken->gone), children));

  std::vector<asio::awaitable<std::vector<std::string>>> deliveries;
  // A child listed twice gets one delivery; two running together could both miss the other's send
  // and post the same report twice.
  std::set<std::string> started;
  for (const auto& pair : kept) {
    if (!started.insert(pair.entry.child).second) continue;
    std::vector<Report> group;
    for (const auto& r : taken->reports) {
      if (r.child == pair.entry.child) group.push_back(r);
    }
    if (group.empty()) continue;
    // The coroutine takes the machine, group and home by value, so it does not depend on the loop
    // variables when it runs later.
    deliveries.push_back(deliver_reports(machine, std::move(group), pair.home, sink));
  }
  std::vector<std::string> ack;
  for (auto& ids : co_await all_of(std::move(deliveries)))
    ack.insert(ack.end(), ids.begin(), ids.end());
  ack.insert(ack.end(), acked_acts.begin(), acked_acts.end());
  if (ack.empty()) co_return Result<>{};
  // What the acknowledgement takes is not used; a failed one is only logged.
  auto acknowledged = co_await request_parent_reports(machine, {}, std::move(ack), {});
  if (!acknowledged)
    log_line("[remote reports ack err] " + log_safe(machine.name) + ": " +
             log_safe(acknowledged.error().text));
  co_return Result<>{};
}

// ---- the poller ----------------------------------------------------------

std::vector<std::string> keep_listed(std::vector<std::string> ids,
                                     const std::vector<std::string>& list) {
  // Order is kept: ids a, b, c against the list b, c, d leave b, c.
  std::erase_if(ids, [&](const std::string& id) { return !listed_in(list, id); });
  return ids;
}

namespace {

// Keeps the machine beside its outcome, failure included, so the caller knows whose back-off to
// change. The round gets a copy of the machine because the original is moved into the result
// afterwards.
asio::awaitable<MachineRound> round_of(machines::ServerConfig machine, std::vector<Remote> entries,
                                       events::EventSink& sink) {
  auto outcome = co_await take_machine_reports(machine, std::move(entries), sink);
  co_return MachineRound{std::move(machine), std::move(outcome)};
}

}  // namespace

asio::awaitable<std::vector<MachineRound>> collect_all_machines(
    std::vector<std::pair<machines::ServerConfig, std::vector<Remote>>> machines,
    events::EventSink& sink) {
  std::vector<asio::awaitable<MachineRound>> rounds;
  for (auto& [machine, entries] : machines)
    rounds.push_back(round_of(std::move(machine), std::move(entries), sink));
  co_return co_await all_of(std::move(rounds));
}

// False only when no tasks are remembered; a round that could not read the machine list still
// answers true.
asio::awaitable<bool> run_remote_reports(events::EventSink& sink, MachineBackoff& machine_backoff,
                                         MachineBackoff::Clock::time_point now) {
  auto tasks = co_await remote::load_remote_tasks();
  if (tasks.empty()) co_return false;
  // An unreadable list is no empty one: its machines' tasks wait for a
  // round that can read it, rather than being forgotten as removed.
  auto servers = co_await machines::read_servers();
  if (!servers) {
    log_line("[remote reports err] " + log_safe(servers.error()));
    co_return true;
  }
  std::map<std::string, std::vector<Remote>> groups;
  for (auto& t : tasks) groups[t.machine].push_back(std::move(t));

  std::vector<std::pair<machines::ServerConfig, std::vector<Remote>>> due;
  for (auto& [id, entries] : groups) {
    auto machine = std::ranges::find(*servers, id, &machines::ServerConfig::id);
    // The list was read and no longer has this machine, so its tasks are forgotten here without
    // asking it.
    if (machine == servers->end()) {
      std::vector<std::string> children;
      for (const auto& e : entries) children.push_back(e.child);
      co_await forget_remote_tasks(std::move(children));
      continue;
    }
    // A machine switched off keeps its tasks; it is only marked offline and not contacted.
    if (machine->off) {
      co_await stalls::mark_remote_offline(id);
      continue;
    }
    if (machine_backoff.waiting(id, now)) continue;
    due.emplace_back(*machine, std::move(entries));
  }
  auto done_rounds = co_await collect_all_machines(std::move(due), sink);
  for (auto& done : done_rounds) {
    if (done.outcome) {
      machine_backoff.succeeded(done.machine.id);
      continue;
    }
    co_await stalls::mark_remote_offline(done.machine.id);
    // The delay is given the time the round began, not the time the failure came back.
    machine_backoff.failed(done.machine.id, now, kReportsFirstDelay, kReportsLongestDelay);
    // The machine's name, then the failure as the link words it (which may
    // itself begin with the name).
    log_line("[remote reports err] " +
             log_safe(done.machine.name + ": " + done.outcome.error().text));
  }
  co_return true;
}

asio::awaitable<void> poll_remote_reports(events::EventSink& sink,
                                          std::chrono::milliseconds period) {
  using Clock = MachineBackoff::Clock;
  // Lives outside the loop so that delays from failed rounds carry over to the next ones.
  MachineBackoff machine_backoff;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Taken before the round, so its duration counts towards the period: with a period of 10
    // seconds, a round of 4 is followed 6 seconds later and one of 13 at once.
    const auto started = Clock::now();
    // Every period, tasks or none: the file is read afresh each round.
    (void)co_await run_remote_reports(sink, machine_backoff, started);
    // A late round is followed at once; missed periods are not made up.
    timer.expires_at(std::max(started + period, Clock::now()));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// ---- the command ---------------------------------------------------------

namespace {

asio::awaitable<Result<Taken>> parent_reports_body(ParentReportsArgs args, events::EventSink&) {
  co_return co_await report_remote_tasks(
      std::move(args.children), std::move(args.ack),
      std::move(args.forget).value_or(std::vector<std::string>{}));
}

}  // namespace

void bind_remote_reports() {
  // Static, so the rows still exist after this function returns.
  static const dispatch::Row rows[] = {
      {"parent_reports", parent_reports_body},
  };
  dispatch::install_rows(rows);
}

}  // namespace nolm::orchestration
