#include "engine/log_appender.h"

#include "runtime/blocking.h"
#include "store/agent_event_lines.h"
#include "store/data_dir.h"
#include "store/session_log.h"

namespace nolm::engine {

LogAppender::~LogAppender() = default;

asio::awaitable<FaultResult<>> LogAppender::append(const records::AgentEvent& event) {
  std::string line = store::agent_event_line(event);
  co_return co_await append_line(event.session_id, std::move(line));
}

asio::awaitable<FaultResult<>> LogAppender::append_line(const std::string& session_id,
                                                        std::string line) {
  // Every append goes the store's whole way on the blocking pool: a log on a
  // stalled file system must not hold a runtime thread, and a last line torn
  // by anyone gets its line feed before the next event.
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  CO_TRY_VOID(store::check_safe_id(session_id));
  std::filesystem::path sessions = dir / "sessions";
  std::filesystem::path path = sessions / (session_id + ".jsonl");
  auto job = [&] { return store::append_log_line(sessions, path, line); };
  auto done_or = co_await runtime::spawn_blocking(std::move(job));
  auto done = CO_TRY(std::move(done_or));
  co_return done;
}

}  // namespace nolm::engine
