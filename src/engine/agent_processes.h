#pragma once
// The agent processes this server started, kept in "agents-running.json" in
// the data directory: a server killed without its shutdown (SIGKILL, the OOM
// killer, a power cut of its parent) cannot end them, so its next start does.
// Each agent leads a process group of its own and gets SIGKILL when the
// server ends; the record is for what that leaves behind (the agent's own
// children, or an agent whose parent-death signal was never armed).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace nolm::engine {

namespace asio = boost::asio;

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

// For the server's start, before any agent starts: ends every recorded agent
// still running as recorded (with its tree) and what is left of its process
// group, then empties the file. Answers the ended ids.
asio::awaitable<std::vector<std::uint32_t>> end_agents_of_earlier_runs();

// The blocking parts, by path (tests).
std::vector<AgentProcessRecord> read_agent_records_blocking(const std::filesystem::path& file);
std::vector<std::uint32_t> end_recorded_agents_blocking(
    const std::vector<AgentProcessRecord>& records);
// This boot's id; empty when it cannot be read.
std::string current_boot_id();

}  // namespace nolm::engine
