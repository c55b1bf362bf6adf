#include "platform/suspend_watch.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <systemd/sd-bus.h>

namespace nolm::platform {

struct SuspendWatch::State {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  std::function<void()> on_suspend;
  std::atomic<bool> stop = false;
  std::thread thread;
};

namespace {

std::string failure(int r) {
  return std::string("could not watch for suspend: ") + std::strerror(r < 0 ? -r : r);
}

int on_prepare_for_sleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* state = static_cast<SuspendWatch::State*>(userdata);
  int starting = 0;
  if (sd_bus_message_read(message, "b", &starting) < 0) return 0;
  // False comes after the wake; only the way down counts as away.
  if (starting) state->on_suspend();
  return 0;
}

void serve(SuspendWatch::State* state) {
  pthread_setname_np(pthread_self(), "nolm-suspend");
  while (!state->stop) {
    int r = sd_bus_process(state->bus, nullptr);
    if (r > 0) continue;
    if (r < 0) break;  // the bus went away: nothing more will come
    // A short wait, so that a stop is seen soon.
    sd_bus_wait(state->bus, 200'000);
  }
}

}  // namespace

SuspendWatch::~SuspendWatch() {
  state_->stop = true;
  if (state_->thread.joinable()) state_->thread.join();
  sd_bus_slot_unref(state_->slot);
  sd_bus_flush_close_unref(state_->bus);
}

Result<std::unique_ptr<SuspendWatch>> watch_system_suspend(std::function<void()> on_suspend) {
  auto state = std::make_shared<SuspendWatch::State>();
  state->on_suspend = std::move(on_suspend);
  int r = sd_bus_open_system(&state->bus);
  if (r < 0) return std::unexpected(failure(r));
  // Only logind's own name may say the machine sleeps.
  r = sd_bus_match_signal(state->bus, &state->slot, "org.freedesktop.login1",
                          "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                          "PrepareForSleep", on_prepare_for_sleep, state.get());
  if (r < 0) {
    sd_bus_flush_close_unref(state->bus);
    return std::unexpected(failure(r));
  }
  // The match is sent with a reply awaited; processed here, it is in force
  // before the caller goes on.
  while ((r = sd_bus_process(state->bus, nullptr)) > 0) {
  }
  state->thread = std::thread(serve, state.get());
  return std::unique_ptr<SuspendWatch>(new SuspendWatch(std::move(state)));
}

}  // namespace nolm::platform
