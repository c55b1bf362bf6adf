#pragma once
// "remote-tasks.json": the tasks this machine started (or attached) on other
// machines, each with the session here that receives its reports. Read and
// written whole under one process-wide lock. A look-up reads a file it
// cannot read or parse as empty (the look-up of one task excepted); a change fails on it instead
// and never rewrites it, so no entry is lost to a bad read.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "json/codec.h"

namespace nolm::remote {

namespace asio = boost::asio;

struct Remote {
  std::string machine;  // the id in "servers.json" of the machine running the task
  std::string child;    // the task's session id there
  std::string parent;   // the session here that receives its reports
  friend bool operator==(const Remote&, const Remote&) = default;
};
NOLM_JSON_RECORD(Remote, "Remote", field("machine", &Remote::machine),
                 field("child", &Remote::child), field("parent", &Remote::parent))

// The entries in file order. Never fails: an unresolvable data directory
// and a missing, blank, unreadable or invalid file are an empty list,
// silently.
asio::awaitable<std::vector<Remote>> load_remote_tasks();

// The first entry whose child is the session, or none. A file that cannot
// be read or parsed fails with the reader's error (a missing or blank one
// has no entry), so a damaged list never passes for one without the task.
asio::awaitable<Result<std::optional<Remote>>> remote_task_for(std::string session_id);

// Appends the entry (one for the same child already there is kept instead).
// When the file had no entry of that machine before, it starts the hook
// below, still under the file's lock, without waiting for it.
asio::awaitable<Result<>> add_remote_task(Remote entry);
// What a machine's first task starts: the announcement of the shared
// machines, which the machines area (above this one) installs at start.
void set_first_task_of_machine_hook(std::function<void()> hook);

// Drops every entry the session is part of (as the task or as the session
// that receives its reports); the file is rewritten only when one went.
// Answers how many were dropped.
asio::awaitable<Result<size_t>> drop_remote_tasks_of(std::string session_id);

// Drops the entries whose child is one of `children` and writes the list
// back (also when none matched); nothing for an empty list. A file that
// cannot be read fails and is left as it was; a failed write is logged and
// the count goes on. Answers whether fewer machines have tasks now;
// `when_fewer`, when given, runs in that case before the file's lock is let
// go.
asio::awaitable<Result<bool>> forget_remote_tasks(std::vector<std::string> children,
                                                  std::function<void()> when_fewer = {});

}  // namespace nolm::remote
