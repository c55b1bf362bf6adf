#pragma once
// What this server's sessions start, and what its next start ends of it: a
// server killed without its shutdown (SIGKILL, the OOM killer, a power cut
// of its parent) cannot end the processes its sessions started, so its next
// start does. Each agent leads a process group of its own and gets SIGKILL
// when the server ends, but the commands it runs start sessions of their
// own and live on. So every agent's environment carries a mark, which what
// it starts inherits, naming the data directory, the server run and the
// session; the next start ends every process that carries a mark of an
// earlier run of its data directory, with what hangs below it. A command
// that drops the mark (`env -i`) and leaves its tree is ended earlier, by
// the agent's keeper (agent_keeper_program), when the server ends.
// "agents-running.json" keeps the agents' pids as well, for an agent whose
// mark is gone from sight (its environment replaced) and for the files of
// older builds.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace nolm::engine {

namespace asio = boost::asio;

// Names the mark in an agent's environment.
inline constexpr const char* kRunMarkVariable = "NOLM_SERVER_RUN";

// "{data dir key}:{server pid}:{server start}:{session id}".
struct RunMark {
  std::string data_dir_key;
  std::uint32_t server_pid = 0;
  // Clock ticks since boot, as /proc gives it.
  std::uint64_t server_start = 0;
  std::string session_id;

  friend bool operator==(const RunMark&, const RunMark&) = default;
};

std::string format_run_mark(const RunMark& mark);
std::optional<RunMark> parse_run_mark(std::string_view text);
// A short name of the data directory that stays the same from run to run:
// its canonical path, hashed.
std::string data_dir_key(const std::filesystem::path& dir);

// This server's mark for an agent of the session; none when the data
// directory or this process's start time cannot be read.
asio::awaitable<std::optional<std::string>> run_mark_for(std::string session_id);

struct AgentProcessRecord {
  std::string session_id;
  std::uint32_t pid = 0;
  // Clock ticks since boot, as /proc gives it: a reused id reads otherwise.
  std::uint64_t start_time = 0;
  // The kernel's boot id: after a reboot no recorded id names our agent.
  std::string boot_id;

  friend bool operator==(const AgentProcessRecord&, const AgentProcessRecord&) = default;
};

// Notes an agent just started; records of agents that have ended go at the
// same write. A failure is logged ("[agents file err] …"), never returned.
asio::awaitable<void> note_agent_started(std::string session_id, std::uint32_t pid);
// Ends every process below `pid`, never `pid` itself: the walk of /proc and
// the signals run on the blocking pool. Returns once each was attempted.
asio::awaitable<void> scan_local_servers(std::uint32_t pid);

// How many processes of each session were ended.
using EndedProcesses = std::map<std::string, std::size_t>;

// For the server's start, before any agent starts: ends what earlier runs
// of this data directory left (below), then empties the file.
asio::awaitable<EndedProcesses> end_agents_of_earlier_runs();

// The blocking parts (tests).
std::vector<AgentProcessRecord> read_agent_records_blocking(const std::filesystem::path& file);
// Ends, with everything below them: every recorded agent that still runs as
// recorded and what is left of its process group; every process of this
// user whose environment carries a mark of the data directory `dir_key`
// whose server no longer runs and that started after that server (never
// one below this process). Never this process or its ancestors. The
// processes are stopped round by round (none escapes by forking) before
// they are killed. An agent's keeper is ended too but not counted.
EndedProcesses end_left_processes_blocking(const std::vector<AgentProcessRecord>& records,
                                           const std::string& dir_key);
// This boot's id; empty when it cannot be read.
std::string current_boot_id();

// The keeper each agent is started through (runtime::Command::keeper):
// "nolm-helper" beside this program, which ends, as soon as this server
// ends, what an agent's commands detached that lost the mark; the next
// start ends the rest. None where it is not there (a test program): agents
// start without one.
const std::optional<std::string>& agent_keeper_program();

}  // namespace nolm::engine
