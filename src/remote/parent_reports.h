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

// Keys this version does not know are kept and written back.
struct ParentReports {
  std::vector<std::string> owed;
  std::vector<Report> pending;
  std::vector<KeptAct> acts;
  nlohmann::json extra;
  friend bool operator==(const ParentReports&, const ParentReports&) = default;
};
NOLM_JSON_RECORD_DESC(
    ParentReports,
    record<ParentReports>("ParentReports", field("owed", &ParentReports::owed, kDefault),
                          field("pending", &ParentReports::pending, kDefault),
                          field("acts", &ParentReports::acts, kDefault | kOmitEmpty))
        .keep_unknown(&ParentReports::extra))

// The answer of "parent_reports": the reports and acts taken, the sessions
// that are gone, and the secrets asked for. "facts" is left out when absent
// and written [] when present but empty.
struct Taken {
  std::vector<Report> reports;
  std::vector<std::string> gone;
  std::optional<std::vector<nlohmann::json>> facts;
  std::vector<KeptAct> acts;
  std::vector<BotAsk> secrets;
  friend bool operator==(const Taken&, const Taken&) = default;
};
NOLM_JSON_RECORD(Taken, "Taken", field("reports", &Taken::reports), field("gone", &Taken::gone),
                 field("facts", &Taken::facts, kOmitNone),
                 field("acts", &Taken::acts, kDefault | kOmitEmpty),
                 field("secrets", &Taken::secrets, kDefault | kOmitEmpty))

asio::awaitable<Result<fs::path>> parent_reports_path();

// The file as it is (a missing file is empty); writers replace it whole.
asio::awaitable<Result<ParentReports>> load_parent_reports();

// Under the parent-reports lock, removes the session from `owed` and its
// reports and acts; the file is saved only when something was removed.
asio::awaitable<Result<>> drop_parent_reports(std::string session_id);

// Records that the session owes reports to its parent on another machine,
// unless it is recorded already.
asio::awaitable<Result<>> add_parent_report(std::string session_id);

// Under the parent-reports lock: drops the reports whose UUID v7 id is a
// week old or more (ids without a time are kept), appends this one under a
// new UUID v7 and writes the file.
asio::awaitable<Result<>> push_parent_report(std::string child, std::string parent,
                                             std::string title, std::string text);

// Under the parent-reports lock, appends the act to "acts" and writes the
// file.
asio::awaitable<Result<>> keep_act(KeptAct act);
// Under the parent-reports lock, removes the act with this id; the file is
// saved only when one was removed.
asio::awaitable<Result<>> withdraw_act(std::string id);

// When the session owes a parent on another machine its reports, queues
// `text` for it (push_parent_report, the parent and title from the
// session's index entry); nothing otherwise.
asio::awaitable<Result<>> parent_report_task(std::string session_id, std::string text);

}  // namespace nolm::remote
