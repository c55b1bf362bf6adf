#include "updater/pending_update.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace nolm::updater {

namespace {

// The update downloaded in this run, held for the install.
struct PendingUpdate {
  std::mutex mutex;
  std::optional<DownloadedUpdate> update;  // guarded by mutex
  bool poisoned = false;                   // guarded by mutex; never cleared in a run
};
PendingUpdate& pending_update_state() {
  static auto* slot = new PendingUpdate();
  return *slot;
}

}  // namespace

Result<std::optional<DownloadedUpdate>> pending_update() {
  PendingUpdate& slot = pending_update_state();
  std::lock_guard lock(slot.mutex);
  if (slot.poisoned) return std::unexpected(std::string(kPendingPoisoned));
  try {
    return slot.update;
  } catch (...) {
    slot.poisoned = true;
    return std::unexpected(std::string(kPendingPoisoned));
  }
}

Result<> replace_pending_update(DownloadedUpdate update) {
  PendingUpdate& slot = pending_update_state();
  std::optional<DownloadedUpdate> earlier;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.poisoned) return std::unexpected(std::string(kPendingPoisoned));
    earlier = std::exchange(slot.update, std::move(update));
  }
  // The earlier package is released here, outside the lock.
  return {};
}

void reset_pending_update_for_tests(bool poisoned) {
  PendingUpdate& slot = pending_update_state();
  std::lock_guard lock(slot.mutex);
  slot.update.reset();
  slot.poisoned = poisoned;
}

std::string update_status_json(const UpdateStatus& status) {
  // Written by hand: the keys go in this order, which a sorted value would lose.
  auto text = [](std::string_view s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  if (const auto* d = std::get_if<Downloading>(&status)) {
    return R"({"state":"downloading","version":)" + text(d->version) + R"(,"percent":)" +
           (d->percent ? std::to_string(*d->percent) : "null") + "}";
  }
  const auto& r = std::get<Ready>(status);
  return R"({"state":"ready","version":)" + text(r.version) + R"(,"notes":)" +
         (r.notes ? text(*r.notes) : "null") + "}";
}

void emit_update_status(const UpdateEmitter& emit, const UpdateStatus& status) {
  const std::string payload = update_status_json(status);
  // No emitter: nobody listens, so there is nothing to send and nothing failed.
  if (!emit) return;
  Result<> sent = emit("update_status", payload);
  if (!sent) log_line("[update status emit err] " + log_safe(sent.error()));
}

}  // namespace nolm::updater
