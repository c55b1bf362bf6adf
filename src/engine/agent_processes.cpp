#include "engine/agent_processes.h"

#include <climits>
#include <mutex>
#include <unordered_map>

#include "base/log.h"
#include "json/codec.h"
#include "runtime/blocking.h"
#include "shared/process_table.h"
#include "shared/processes.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::engine {

namespace fs = std::filesystem;

NOLM_JSON_RECORD(AgentProcessRecord, "AgentProcessRecord",
                 field("sessionId", &AgentProcessRecord::session_id),
                 field("pid", &AgentProcessRecord::pid),
                 field("startTime", &AgentProcessRecord::start_time),
                 field("bootId", &AgentProcessRecord::boot_id))

namespace {

struct AgentsFile {
  std::vector<AgentProcessRecord> agents;
};
NOLM_JSON_RECORD(AgentsFile, "AgentsFile", field("agents", &AgentsFile::agents, kDefault))

constexpr const char* kFileName = "agents-running.json";

// Orders the read-modify-write of the file among this server's agent starts.
std::mutex& file_lock() {
  static std::mutex lock;
  return lock;
}

bool runs_as_recorded(const AgentProcessRecord& record, const std::string& boot) {
  return record.boot_id == boot && shared::process_start_time(record.pid) == record.start_time;
}

// A file that does not parse is kept beside itself, not overwritten.
void keep_damaged(const fs::path& file, const std::string& why) {
  log_line("[agents file err] " + log_safe(why));
  std::error_code ec;
  fs::rename(file, fs::path(file.string() + ".damaged"), ec);
}

Result<void> write_records(const fs::path& file, std::vector<AgentProcessRecord> records) {
  auto written =
      store::write_atomic_blocking(file, json::to_pretty_string(AgentsFile{std::move(records)}));
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace

std::string current_boot_id() {
  std::string id = shared::read_proc_file("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

std::vector<AgentProcessRecord> read_agent_records_blocking(const fs::path& file) {
  auto read = store::read_json_file_blocking<AgentsFile>(file);
  if (!read) {
    if (read.error().kind == store::ReadError::Kind::Parse)
      keep_damaged(file, read.error().message);
    else
      log_line("[agents file err] " + log_safe(read.error().message));
    return {};
  }
  return std::move(read->agents);
}

std::vector<std::uint32_t> end_recorded_agents_blocking(
    const std::vector<AgentProcessRecord>& records) {
  std::vector<std::uint32_t> ended;
  if (records.empty()) return ended;
  const std::string boot = current_boot_id();
  const auto entries = shared::process_snapshot();
  std::unordered_map<std::uint32_t, const shared::ProcessEntry*> by_pid;
  for (const auto& entry : entries) by_pid[entry.pid] = &entry;
  for (const auto& record : records) {
    if (record.boot_id != boot || record.pid == 0 || record.pid > INT_MAX) continue;
    auto found = by_pid.find(record.pid);
    // A reused id: the kernel frees a number only once no group holds it,
    // so the agent's group had no member left either.
    if (found != by_pid.end() && found->second->start_time != record.start_time) continue;
    bool any = false;
    if (found != by_pid.end()) {
      shared::kill_process_tree(record.pid);
      any = true;
    }
    // The agent led its group; what its children left in it goes too.
    std::vector<shared::MarkedProcess> left;
    for (const auto& entry : entries) {
      if (entry.process_group != record.pid || entry.pid == record.pid || !entry.start_time)
        continue;
      left.push_back({entry.pid, *entry.start_time});
    }
    if (!left.empty()) {
      shared::kill_marked(left);
      any = true;
    }
    if (any) ended.push_back(record.pid);
  }
  return ended;
}

asio::awaitable<void> note_agent_started(std::string session_id, std::uint32_t pid) {
  auto dir = co_await store::resolve_data_dir();
  if (!dir) {
    log_line("[agents file err] " + log_safe(dir.error()));
    co_return;
  }
  auto job = [file = *dir / kFileName, session_id = std::move(session_id), pid]() -> Result<void> {
    std::lock_guard guard(file_lock());
    auto start = shared::process_start_time(pid);
    if (!start) return {};  // ended already
    const std::string boot = current_boot_id();
    auto records = read_agent_records_blocking(file);
    std::erase_if(records, [&](const auto& record) { return !runs_as_recorded(record, boot); });
    records.push_back({session_id, pid, *start, boot});
    return write_records(file, std::move(records));
  };
  auto done = co_await runtime::spawn_blocking(std::move(job));
  if (done && !*done) done = std::unexpected(done->error());
  if (!done) log_line("[agents file err] " + log_safe(done.error()));
}

asio::awaitable<std::vector<std::uint32_t>> end_agents_of_earlier_runs() {
  auto dir = co_await store::resolve_data_dir();
  if (!dir) {
    log_line("[agents file err] " + log_safe(dir.error()));
    co_return std::vector<std::uint32_t>{};
  }
  auto job = [file = *dir / kFileName] {
    std::lock_guard guard(file_lock());
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::vector<std::uint32_t>{};
    auto ended = end_recorded_agents_blocking(read_agent_records_blocking(file));
    if (fs::exists(file, ec)) {
      if (auto written = write_records(file, {}); !written)
        log_line("[agents file err] " + log_safe(written.error()));
    }
    return ended;
  };
  auto ended = co_await runtime::spawn_blocking(std::move(job));
  if (!ended) {
    log_line("[agents file err] " + log_safe(ended.error()));
    co_return std::vector<std::uint32_t>{};
  }
  for (auto pid : *ended)
    log_line("[serve] ended agent " + std::to_string(pid) + " left by an earlier run");
  co_return std::move(*ended);
}

}  // namespace nolm::engine
