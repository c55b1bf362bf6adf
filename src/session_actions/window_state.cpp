/*
 * Holds one process-wide saver behind a mutex and runs it from the updater's before-exit hook,
 * logging failures instead of passing them on.
 */
#include "session_actions/window_state.h"

#include <mutex>

#include "base/log.h"
#include "updater/before_exit.h"

namespace nolm::session_actions {

namespace {

struct Saver {
  std::mutex lock;  // guards saver
  WindowStateSaver saver;
};

// Never deleted, so the hook can still use it while static objects are being destroyed.
Saver& installed() {
  static auto* s = new Saver();
  return *s;
}

}  // namespace

void install_window_state_saver(WindowStateSaver saver) {
  Saver& s = installed();
  std::lock_guard guard(s.lock);
  s.saver = std::move(saver);
}

void save_window_state_before_update() noexcept {
  try {
    // Copied under the lock and called outside it, so a slow saver, or one that installs another,
    // does not block on the mutex.
    WindowStateSaver saver;
    {
      Saver& s = installed();
      std::lock_guard guard(s.lock);
      saver = s.saver;
    }
    if (!saver) return;
    if (auto saved = saver(kAllWindowStateFlags); !saved)
      log_line("[window state save err] " + log_safe(saved.error()));
  } catch (const std::exception& e) {
    log_line(std::string("[window state save err] ") + log_safe(e.what()));
  } catch (...) {
    log_line("[window state save err] the saver failed");
  }
}

void register_window_state_save() { updater::updater_before_exit(save_window_state_before_update); }

}  // namespace nolm::session_actions
