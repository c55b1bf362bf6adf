#pragma once
// libpulse's functions as the sound server's users here call them, from the
// library opened at the first call rather than linked (platform/
// loaded_library.h says why). Its headers give the types.

#include <pulse/pulseaudio.h>

#include "base/result.h"
#include "platform/loaded_library.h"

namespace nolm::platform {

#define NOLM_PULSE_CALLS(X)             \
  X(pa_channel_map_valid)               \
  X(pa_context_connect)                 \
  X(pa_context_disconnect)              \
  X(pa_context_errno)                   \
  X(pa_context_get_server_info)         \
  X(pa_context_get_sink_info_by_name)   \
  X(pa_context_get_source_info_by_name) \
  X(pa_context_get_source_info_list)    \
  X(pa_context_get_state)               \
  X(pa_context_new)                     \
  X(pa_context_set_sink_mute_by_name)   \
  X(pa_context_set_state_callback)      \
  X(pa_context_unref)                   \
  X(pa_mainloop_dispatch)               \
  X(pa_mainloop_free)                   \
  X(pa_mainloop_get_api)                \
  X(pa_mainloop_iterate)                \
  X(pa_mainloop_new)                    \
  X(pa_mainloop_poll)                   \
  X(pa_mainloop_prepare)                \
  X(pa_operation_cancel)                \
  X(pa_operation_get_state)             \
  X(pa_operation_unref)                 \
  X(pa_sample_spec_valid)               \
  X(pa_stream_connect_record)           \
  X(pa_stream_disconnect)               \
  X(pa_stream_drop)                     \
  X(pa_stream_get_state)                \
  X(pa_stream_new)                      \
  X(pa_stream_peek)                     \
  X(pa_stream_set_read_callback)        \
  X(pa_stream_set_state_callback)       \
  X(pa_stream_unref)                    \
  X(pa_strerror)                        \
  X(pa_threaded_mainloop_free)          \
  X(pa_threaded_mainloop_get_api)       \
  X(pa_threaded_mainloop_lock)          \
  X(pa_threaded_mainloop_new)           \
  X(pa_threaded_mainloop_signal)        \
  X(pa_threaded_mainloop_start)         \
  X(pa_threaded_mainloop_stop)          \
  X(pa_threaded_mainloop_unlock)        \
  X(pa_threaded_mainloop_wait)          \
  X(pa_usec_to_bytes)

struct PulseCalls {
  NOLM_PULSE_CALLS(NOLM_LIBRARY_FIELD)
};

// The table, loaded at the first call; a library that could not be loaded
// is answered with the same error ever after.
Result<const PulseCalls*> pulse_calls();

}  // namespace nolm::platform
