#include "platform/suspend_watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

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

SleepDelay& SleepDelay::operator=(SleepDelay&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SleepDelay::~SleepDelay() {
  if (fd_ >= 0) ::close(fd_);
}

Result<SleepDelay> take_sleep_delay(const std::string& why) {
  auto fail = [](int r) -> Result<SleepDelay> {
    return std::unexpected(std::string("could not delay suspend: ") +
                           std::strerror(r < 0 ? -r : r));
  };
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return fail(r);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                         "sleep", "Nolm", why.c_str(), "delay");
  int fd = -1;
  if (r >= 0) {
    int received = -1;
    r = sd_bus_message_read(reply, "h", &received);
    // The message owns its descriptor; ours is a copy.
    if (r >= 0) fd = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
    if (r >= 0 && fd < 0) r = -errno;
  }
  std::string message = error.message ? error.message : "";
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  if (r < 0) {
    if (!message.empty()) return std::unexpected("could not delay suspend: " + message);
    return fail(r);
  }
  return SleepDelay(fd);
}

}  // namespace nolm::platform
