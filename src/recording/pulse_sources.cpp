/*
 * Asks the PulseAudio server for its sources and returns them as recording devices, blocking until
 * the answer is complete. The calling thread turns the main loop itself, first until the context
 * is ready and then until on_source() marks the listing done. The callback therefore runs inside
 * those turns, and the Listing on the stack needs no lock.
 */
#include "recording/pulse_sources.h"

#include <memory>

#include "platform/pulse_calls.h"

namespace nolm::recording {

namespace {

struct Listing {
  std::vector<HostDevice> devices;
  bool done = false;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* listing = static_cast<Listing*>(data);
  // The list ends with a call that carries no source, so this has to come before `info` is read.
  if (eol != 0 || !info) {
    listing->done = true;
    return;
  }
  HostDevice device;
  device.can_record = true;
  if (info->name) device.id = std::string("PulseAudio:") + info->name;
  if (info->description) device.name = info->description;
  listing->devices.push_back(std::move(device));
}

}  // namespace

Result<std::vector<HostDevice>> pulse_input_devices() {
  auto loaded = platform::pulse_calls();
  if (!loaded) return std::unexpected("could not reach PulseAudio: " + loaded.error());
  const platform::PulseCalls& pa = **loaded;
  // Declared before the context so that it is destroyed after it: the context uses this loop's
  // API.
  std::unique_ptr<pa_mainloop, decltype(pa.pa_mainloop_free)> loop(pa.pa_mainloop_new(),
                                                                   pa.pa_mainloop_free);
  if (!loop) return std::unexpected(std::string("could not reach PulseAudio: no main loop"));
  std::unique_ptr<pa_context, decltype(pa.pa_context_unref)> context(
      pa.pa_context_new(pa.pa_mainloop_get_api(loop.get()), "nolm"), pa.pa_context_unref);
  if (!context) return std::unexpected(std::string("could not reach PulseAudio: no context"));
  auto fail = [&](int error) -> Result<std::vector<HostDevice>> {
    return std::unexpected(std::string("could not reach PulseAudio: ") + pa.pa_strerror(error));
  };
  // The flag keeps a mere listing from starting a server that is not running.
  if (pa.pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail(pa.pa_context_errno(context.get()));
  for (;;) {
    const pa_context_state_t state = pa.pa_context_get_state(context.get());
    if (state == PA_CONTEXT_READY) break;
    // A failed or terminated connection never becomes ready, so waiting on would not end.
    if (!PA_CONTEXT_IS_GOOD(state)) return fail(pa.pa_context_errno(context.get()));
    if (pa.pa_mainloop_iterate(loop.get(), 1, nullptr) < 0)
      return fail(PA_ERR_CONNECTIONTERMINATED);
  }
  Listing listing;
  pa_operation* op = pa.pa_context_get_source_info_list(context.get(), on_source, &listing);
  if (!op) return fail(pa.pa_context_errno(context.get()));
  while (!listing.done) {
    if (pa.pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) {
      // The operation is a plain pointer, so each way out after this point has to release it by
      // hand.
      pa.pa_operation_unref(op);
      return fail(PA_ERR_CONNECTIONTERMINATED);
    }
  }
  pa.pa_operation_unref(op);
  pa.pa_context_disconnect(context.get());
  return std::move(listing.devices);
}

}  // namespace nolm::recording
