#pragma once
// "parent-reports.json": which sessions here owe reports to a parent session
// on another machine, the reports waiting to be collected and the acts kept
// for that parent. Least form: the record and the removal of one session's
// entries; the other operations on the file come with the remote reports.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "json/codec.h"
#include "remote/remote_asks.h"

namespace nolm::remote {

namespace fs = std::filesystem;
namespace asio = boost::asio;

struct Report {
  std::string id;  // UUID v7
  std::string child;
  std::string parent;
  std::string title;
  std::string text;
  friend bool operator==(const Report&, const Report&) = default;
};
NOLM_JSON_RECORD(Report, "Report", field("id", &Report::id), field("child", &Report::child),
                 field("parent", &Report::parent), field("title", &Report::title),
                 field("text", &Report::text))

struct KeptAct {
  std::string id;
  std::string child;
  std::string task;
  std::string title;
  std::string text;
  std::optional<uint64_t> merged;
  friend bool operator==(const KeptAct&, const KeptAct&) = default;
};
NOLM_JSON_RECORD(KeptAct, "KeptAct", field("id", &KeptAct::id), field("child", &KeptAct::child),
                 field("task", &KeptAct::task), field("title", &KeptAct::title),
                 field("text", &KeptAct::text), field("merged", &KeptAct::merged, kOmitNone))

struct ParentReports {
  std::vector<std::string> owed;
  std::vector<Report> pending;
  std::vector<KeptAct> acts;
  friend bool operator==(const ParentReports&, const ParentReports&) = default;
};
// Keys it does not know are not kept: the file holds these three alone;
// "acts" is left out when empty.
NOLM_JSON_RECORD(ParentReports, "ParentReports", field("owed", &ParentReports::owed, kDefault),
                 field("pending", &ParentReports::pending, kDefault),
                 field("acts", &ParentReports::acts, kDefault | kOmitEmpty))

// The answer of "parent_reports": the reports and acts taken, the sessions
// that are gone, and the secrets asked for. "facts" is left out when absent
// and written [] when present but empty.
struct Taken {
  std::vector<Report> reports;
  std::vector<std::string> gone;
  std::optional<std::vector<nlohmann::json>> facts;
  std::vector<KeptAct> acts;
  std::vector<RemoteSecretAsk> secrets;
  friend bool operator==(const Taken&, const Taken&) = default;
};
NOLM_JSON_RECORD(Taken, "Taken", field("reports", &Taken::reports), field("gone", &Taken::gone),
                 field("facts", &Taken::facts, kDefault | kOmitNone),
                 field("acts", &Taken::acts, kDefault | kOmitEmpty),
                 field("secrets", &Taken::secrets, kDefault | kOmitEmpty))

asio::awaitable<Result<fs::path>> parent_reports_path();

inline constexpr int64_t kReportLifetimeSeconds = 604800;

// Drops the pending reports and kept acts whose UUID id (version 1, 6 or 7)
// was made a week or more before `now_seconds` (Unix time); ids without a time, and times
// ahead of `now_seconds`, have no age. The order of the rest is kept.
void prune_week_old(ParentReports& reports, int64_t now_seconds);

// The file as it is (a missing file is empty); writers replace it whole.
asio::awaitable<Result<ParentReports>> read_parent_reports();

// The sessions that owe reports to a parent on another machine. Only a
// read, so it never fails: no data directory, or a file that is missing or
// does not parse, owes nothing.
asio::awaitable<std::vector<std::string>> load_parent_reports();

// Writes the whole record to its file (temporary file and rename); the
// caller holds the parent-reports lock.
asio::awaitable<Result<>> save_parent_reports(fs::path path, ParentReports reports);

// Whether the session owes reports to a parent on another machine: its id is
// in `owed`. Only a read, so it never fails: no data directory, or a file
// that is missing or does not parse, holds no entry.
asio::awaitable<bool> parent_report_for(std::string session_id);

// Under the parent-reports lock, removes the session from `owed` and its
// reports and acts; the file is saved only when something was removed.
asio::awaitable<Result<>> drop_parent_reports(std::string session_id);

// Records that the session owes reports to its parent on another machine,
// unless it is recorded already.
asio::awaitable<Result<>> add_parent_report(std::string session_id);

// Under the parent-reports lock: prunes week-old entries, appends this
// report under a new UUID v7 and writes the file.
asio::awaitable<Result<>> push_parent_report(std::string text, std::string child,
                                             std::string parent, std::string title);

// Under the parent-reports lock, appends the act to "acts" and writes the
// file; week-old entries go only when reports or acts are passed up.
asio::awaitable<Result<>> keep_act(KeptAct act);
// An act taken from a machine below, kept for this machine's own parent
// machine: week-old entries pruned, then a copy under a new UUID v7 whose
// child is `child`.
asio::awaitable<Result<>> pass_act_up(KeptAct act, std::string child);
// Under the parent-reports lock, removes the act with this id; the file is
// saved only when one was removed.
asio::awaitable<Result<>> withdraw_act(std::string id);

// When the session owes a parent on another machine its reports, queues
// `text` for it (push_parent_report, the parent and title from the
// session's index entry); nothing otherwise.
asio::awaitable<Result<>> queue_remote_parent_report(std::string session_id, std::string text);

// What a parent machine's poll takes from "parent-reports.json": the poll's
// acknowledgements and forgets applied, the children that are no longer
// here (not a live session, or no longer owed) dropped, and what remains
// for the asked children.
struct ParentPoll {
  std::vector<Report> reports;
  std::vector<std::string> gone;
  std::vector<KeptAct> acts;
  // The asked children that are live and still owed, in asked order.
  std::vector<std::string> here;
};
// Under the parent-reports lock; the file is written only when one of its
// lists changed. A session lookup that fails (as opposed to finding
// nothing) fails the poll and changes nothing: an unreadable index must not
// drop the links.
asio::awaitable<Result<ParentPoll>> take_parent_poll(std::vector<std::string> children,
                                                     std::vector<std::string> ack,
                                                     std::vector<std::string> forget);

}  // namespace nolm::remote
