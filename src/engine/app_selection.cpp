/*
 * Keeps one optional session id behind a mutex for the whole process and tests a client's name.
 */
#include "engine/app_selection.h"

#include <mutex>

namespace nolm::engine {

namespace {

struct Selection {
  std::mutex lock;
  std::optional<std::string> session_id;  // guarded by lock
};

Selection& selection() {
  // Never deleted, so threads still running at process exit can go on using the mutex and the id.
  static auto* s = new Selection;
  return *s;
}

}  // namespace

void store_app_selection(std::optional<std::string> session_id) {
  std::lock_guard guard(selection().lock);
  selection().session_id = std::move(session_id);
}

std::optional<std::string> app_selection() {
  std::lock_guard guard(selection().lock);
  return selection().session_id;
}

bool is_devaze_client(const std::optional<std::string>& hello_client) {
  return hello_client && *hello_client == "devaze";
}

}  // namespace nolm::engine
