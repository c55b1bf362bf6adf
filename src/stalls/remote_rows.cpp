/*
 * Keeps the latest index entry per session id in a mutex-guarded map and hands out copies, so
 * callers hold nothing that points into the map once the lock is released.
 */
#include "stalls/remote_rows.h"

#include <map>
#include <mutex>

namespace nolm::stalls {
namespace {

std::mutex rows_mutex;
std::map<std::string, records::SessionIndexItem>& rows() {  // guarded by rows_mutex
  static std::map<std::string, records::SessionIndexItem> map;
  return map;
}

}  // namespace

std::optional<records::SessionIndexItem> cached_remote_session(const std::string& session_id) {
  std::lock_guard guard(rows_mutex);
  auto it = rows().find(session_id);
  if (it == rows().end()) return std::nullopt;
  return it->second;
}

void remember_remote_session(records::SessionIndexItem item) {
  std::lock_guard guard(rows_mutex);
  std::string id = item.session_id;
  // Storing a session again replaces its earlier row whole.
  rows()[std::move(id)] = std::move(item);
}

void forget_remote_sessions_for_tests() {
  std::lock_guard guard(rows_mutex);
  rows().clear();
}

}  // namespace nolm::stalls
