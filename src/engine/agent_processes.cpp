/*
 * Ends at server start what earlier runs left running, following two trails: a JSON file of agent
 * pids and a mark in each agent's environment. While the server runs, note_agent_started adds to
 * the file; at the next start end_agents_of_earlier_runs passes its records to
 * end_left_processes_blocking, which also searches the process table for marks, stops what it
 * finds in rounds and then kills it. Both file users hold one mutex inside a blocking-pool job, so
 * their reads and writes do not interleave. A pid is trusted to name the same process only
 * together with its start time, and a record also needs the current boot id.
 */
#include "engine/agent_processes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/fnv.h"
#include "base/log.h"
#include "json/codec.h"
#include "runtime/blocking.h"
#include "shared/process_table.h"
#include "shared/processes.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::engine {

namespace fs = std::filesystem;

// These keys are what an earlier run wrote to disk, so renaming one cuts a new server off from the
// records it has to act on.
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

// A process that has ended has no start time, and an empty optional equals no number, so it gives
// false. The boot id is needed because start times count from boot and can repeat after a reboot.
bool runs_as_recorded(const AgentProcessRecord& record, const std::string& boot) {
  return record.boot_id == boot && shared::process_start_time(record.pid) == record.start_time;
}

// A damaged file is kept beside itself, each damage in a copy of its own,
// before it goes.
void keep_damaged(const fs::path& file, const std::string& why) {
  log_line("[agents file err] " + log_safe(why));
  // The removal below depends on this copy: if it cannot be made, the damaged file stays where it
  // is.
  if (auto kept = store::keep_damaged_copy_blocking(file); !kept) {
    log_line("[agents file err] " + log_safe(kept.error()));
    return;
  }
  std::error_code ec;
  fs::remove(file, ec);
}

Result<void> write_records(const fs::path& file, std::vector<AgentProcessRecord> records) {
  auto written =
      store::write_atomic_blocking(file, json::to_pretty_string(AgentsFile{std::move(records)}));
  if (!written) return std::unexpected(written.error());
  return {};
}

// The whole text has to be the number: "12x" fails because parsing stops at the x, an empty text
// fails, and 4294967296 fails for a 32-bit type as out of range.
template <typename Number>
std::optional<Number> read_number(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The mark a process was started with, when it is this user's: the
// environment as /proc keeps it is the one its program was given, whatever
// it changed since.
std::optional<RunMark> mark_of(std::uint32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || info.st_uid != ::geteuid()) return std::nullopt;
  const std::string environment = shared::read_proc_file(dir + "/environ");
  // The "=" belongs to the prefix so that a variable whose name merely begins the same does not
  // match.
  const std::string prefix = std::string(kRunMarkVariable) + "=";
  // Entries are separated by NUL bytes. In "A=1", NUL, "B=2" the first entry spans 0 to 3 and the
  // next search begins at 4; a last entry without a NUL runs to the end of the text.
  std::size_t at = 0;
  while (at < environment.size()) {
    std::size_t end = environment.find('\0', at);
    if (end == std::string::npos) end = environment.size();
    std::string_view entry(environment.data() + at, end - at);
    if (entry.starts_with(prefix)) return parse_run_mark(entry.substr(prefix.size()));
    at = end + 1;
  }
  return std::nullopt;
}

// A process found to end, and the session it is charged to.
struct Doomed {
  // Goes with the pid into the stop and kill calls, since the pid alone could by then belong to
  // another process.
  std::uint64_t start_time = 0;
  std::string session_id;
  // An agent's keeper still at its work is ended, but is not something the
  // session left.
  bool counted = true;
};

// The spaces in the pattern make it match the option as a word of its own, not as the beginning of
// a longer one.
bool is_keeper(const shared::ProcessEntry& entry) {
  return entry.exe_name == "nolm-helper" && entry.command.find(" --keep ") != std::string::npos;
}

// Bounds the search, so processes that keep starting others cannot hold up the server's start
// without end; after the last round, what was found by then is killed.
constexpr int kMaxRounds = 8;

}  // namespace

std::string format_run_mark(const RunMark& mark) {
  return mark.data_dir_key + ":" + std::to_string(mark.server_pid) + ":" +
         std::to_string(mark.server_start) + ":" + mark.session_id;
}

std::optional<RunMark> parse_run_mark(std::string_view text) {
  std::string_view parts[3];
  // Only the first three colons split, so the session id may hold colons itself: "ab:41:9000:s:1"
  // gives key "ab", pid 41, start 9000 and session "s:1".
  for (auto& part : parts) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    part = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  }
  auto pid = read_number<std::uint32_t>(parts[1]);
  auto start = read_number<std::uint64_t>(parts[2]);
  // An empty session id is accepted, as an agent can be started without one; an empty key, pid 0
  // or an unreadable number is not.
  if (parts[0].empty() || !pid || *pid == 0 || !start) return std::nullopt;
  return RunMark{std::string(parts[0]), *pid, *start, std::string(text)};
}

std::string data_dir_key(const fs::path& dir) {
  std::error_code ec;
  // Resolving links and dots gives two spellings of one directory the same key. The weak form also
  // takes a path whose last parts do not exist yet; on an error the path is used as given.
  fs::path canonical = fs::weakly_canonical(dir, ec);
  const std::string text = (ec ? dir : canonical).lexically_normal().string();
  return fnv1a_hex(text);
}

asio::awaitable<std::optional<std::string>> run_mark_for(std::string session_id) {
  auto dir = co_await store::resolve_data_dir();
  auto start = shared::process_start_time(static_cast<std::uint32_t>(::getpid()));
  if (!dir || !start) co_return std::nullopt;
  co_return format_run_mark(
      {data_dir_key(*dir), static_cast<std::uint32_t>(::getpid()), *start, std::move(session_id)});
}

std::string current_boot_id() {
  // The file ends in a newline, trimmed below so that the stored ids compare as bare text.
  std::string id = shared::read_proc_file("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

std::vector<AgentProcessRecord> read_agent_records_blocking(const fs::path& file) {
  // Any failure gives an empty list, so callers cannot tell it from a file without agents. Only
  // damaged content is set aside; a file that failed for another reason stays in place.
  auto read = store::read_json_file_blocking<AgentsFile>(file);
  if (!read) {
    if (read.error().damaged())
      keep_damaged(file, read.error().message);
    else
      log_line("[agents file err] " + log_safe(read.error().message));
    return {};
  }
  return std::move(read->agents);
}

EndedProcesses end_left_processes_blocking(const std::vector<AgentProcessRecord>& records,
                                           const std::string& dir_key) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::string boot = current_boot_id();
  // The shell that started this server may itself be one of them.
  std::unordered_set<std::uint32_t> spared{self};
  for (auto parent : shared::process_ancestors(self).parents) spared.insert(parent);
  std::unordered_map<std::uint32_t, Doomed> doomed;
  // Keeps the pids in the order found, so the entries from "before" onwards are the ones a round
  // added.
  std::vector<std::uint32_t> order;
  // Keyed by pid and start time: an environment is read once over all rounds, yet a new process
  // under a reused pid is still looked at.
  std::set<std::pair<std::uint32_t, std::uint64_t>> looked_at;
  std::map<std::pair<std::uint32_t, std::uint64_t>, bool> server_runs;
  auto left_by_earlier_run = [&](const RunMark& mark, std::uint64_t started) {
    // A process older than the server named in its mark cannot have been started by it.
    if (mark.data_dir_key != dir_key || started < mark.server_start) return false;
    auto [known, added] = server_runs.try_emplace({mark.server_pid, mark.server_start}, false);
    // Asked once for each server run. For a mark with pid 41 and start 9000, a process 41 that now
    // has start 12000 is a different one, so that run is over and its process was left behind.
    if (added) known->second = shared::process_start_time(mark.server_pid) == mark.server_start;
    return !known->second;
  };

  for (int round = 0; round < kMaxRounds; ++round) {
    // Each round takes a new snapshot, because a process may have forked between the last one and
    // its stop.
    const auto entries = shared::process_snapshot();
    const auto table = shared::link_processes(entries);
    std::unordered_map<std::uint32_t, const shared::ProcessEntry*> by_pid;
    for (const auto& entry : entries) by_pid[entry.pid] = &entry;
    const auto own = shared::descendants(table, self);
    const std::size_t before = order.size();
    // Every find passes through here, so the exclusions hold for all three searches and the first
    // session to claim a process keeps it. Pids of 0 or above INT_MAX are dropped since, as a
    // signed pid, they would address a process group when signalled.
    auto take = [&](const shared::ProcessEntry& entry, const std::string& session) {
      // An ended process only waits for its parent to collect it.
      if (!entry.start_time || entry.zombie || entry.pid == 0 || entry.pid > INT_MAX) return;
      if (spared.contains(entry.pid) || doomed.contains(entry.pid)) return;
      doomed.emplace(entry.pid, Doomed{*entry.start_time, session, !is_keeper(entry)});
      order.push_back(entry.pid);
    };

    for (const auto& record : records) {
      if (record.boot_id != boot || record.pid == 0 || record.pid > INT_MAX) continue;
      auto found = by_pid.find(record.pid);
      // A reused id: the kernel frees a number only once no group holds it,
      // so the agent's group had no member left either.
      if (found != by_pid.end() && found->second->start_time != record.start_time) continue;
      if (found != by_pid.end()) take(*found->second, record.session_id);
      // The agent led its group; what its children left in it goes too.
      for (const auto& entry : entries) {
        // This also runs when the leader is gone from the table. The leader itself matches too,
        // but take skips what it already has.
        if (entry.process_group == record.pid) take(entry, record.session_id);
      }
    }
    // A mark this process inherited is on its own children too.
    for (const auto& entry : entries) {
      if (!entry.start_time || doomed.contains(entry.pid) || own.contains(entry.pid)) continue;
      if (!looked_at.emplace(entry.pid, *entry.start_time).second) continue;
      auto mark = mark_of(entry.pid);
      if (mark && left_by_earlier_run(*mark, *entry.start_time)) take(entry, mark->session_id);
    }
    // What they started, though it dropped the mark from its environment.
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::string session = doomed.at(order[i]).session_id;
      for (auto below : shared::descendants(table, order[i])) {
        if (auto found = by_pid.find(below); found != by_pid.end()) take(*found->second, session);
      }
    }
    // A round that finds nothing new has all of them: the rest are stopped.
    if (order.size() == before) break;
    std::vector<shared::MarkedProcess> found;
    for (std::size_t i = before; i < order.size(); ++i)
      found.push_back({order[i], doomed.at(order[i]).start_time});
    shared::stop_marked(found);
  }

  // Killing waits until the rounds are over: children of a dead parent are given to another
  // process and could no longer be found below it.
  std::vector<shared::MarkedProcess> all;
  EndedProcesses ended;
  for (auto pid : order) {
    const auto& process = doomed.at(pid);
    all.push_back({pid, process.start_time});
    if (process.counted) ++ended[process.session_id];
  }
  shared::kill_marked(all);
  return ended;
}

const std::optional<std::string>& agent_keeper_program() {
  // Worked out on the first call and kept for the life of the process, so the returned reference
  // stays valid.
  static const std::optional<std::string> keeper = []() -> std::optional<std::string> {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    const fs::path helper = self.parent_path() / "nolm-helper";
    if (::access(helper.c_str(), X_OK) != 0) return std::nullopt;
    return helper.string();
  }();
  return keeper;
}

asio::awaitable<void> note_agent_started(std::string session_id, std::uint32_t pid) {
  auto dir = co_await store::resolve_data_dir();
  if (!dir) {
    log_line("[agents file err] " + log_safe(dir.error()));
    co_return;
  }
  auto job = [file = *dir / kFileName, session_id = std::move(session_id), pid]() -> Result<void> {
    std::lock_guard guard(file_lock());
    // No start time means the agent has already ended, and a record without one could not be told
    // from a later process with the same pid.
    auto start = shared::process_start_time(pid);
    if (!start) return {};  // ended already
    const std::string boot = current_boot_id();
    auto records = read_agent_records_blocking(file);
    std::erase_if(records, [&](const auto& record) { return !runs_as_recorded(record, boot); });
    records.push_back({session_id, pid, *start, boot});
    return write_records(file, std::move(records));
  };
  auto done = co_await runtime::spawn_blocking(std::move(job));
  // The outer result tells whether the job ran, the inner one whether the file was written;
  // folding them lets one log line serve both.
  if (done && !*done) done = std::unexpected(done->error());
  if (!done) log_line("[agents file err] " + log_safe(done.error()));
}

asio::awaitable<EndedProcesses> end_agents_of_earlier_runs() {
  auto dir = co_await store::resolve_data_dir();
  if (!dir) {
    log_line("[agents file err] " + log_safe(dir.error()));
    co_return EndedProcesses{};
  }
  auto job = [dir = *dir] {
    std::lock_guard guard(file_lock());
    const fs::path file = dir / kFileName;
    std::error_code ec;
    // Without a file the search still runs, on marks alone.
    const bool recorded = fs::exists(file, ec);
    auto ended = end_left_processes_blocking(
        recorded ? read_agent_records_blocking(file) : std::vector<AgentProcessRecord>{},
        data_dir_key(dir));
    // Looked up again because reading may have moved a damaged file away, and then there is
    // nothing to empty.
    if (recorded && fs::exists(file, ec)) {
      if (auto written = write_records(file, {}); !written)
        log_line("[agents file err] " + log_safe(written.error()));
    }
    return ended;
  };
  auto ended = co_await runtime::spawn_blocking(std::move(job));
  if (!ended) {
    log_line("[agents file err] " + log_safe(ended.error()));
    co_return EndedProcesses{};
  }
  for (const auto& [session, count] : *ended) {
    log_line("[serve] ended " + std::to_string(count) + " process" + (count == 1 ? "" : "es") +
             " that session " + log_safe(session.empty() ? "(none)" : session) +
             " left from an earlier run");
  }
  co_return std::move(*ended);
}

asio::awaitable<void> scan_local_servers(std::uint32_t pid) {
  auto job = [pid] {
    shared::kill_descendants(pid);
    return true;
  };
  // A failed task has terminated nothing; there is nothing more to do.
  (void)co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace nolm::engine
