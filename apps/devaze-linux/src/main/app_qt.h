#pragma once
// The UI thread's side of the model: the start body and the message pump.

#include "main/model.h"

namespace nolm::devaze {

// Builds the model on the UI thread (the running QApplication's) and drains
// the channel into it, one message at a time, in arrival order.
Devaze& new_devaze(LinkHandle link, EventSender sender, Timings timings);

// The pump: what the channel holds, applied to the model on the UI thread,
// each message to completion before the next. Run by a queued call whenever
// the empty channel gets a message; a channel that is gone ends it.
void run_devaze_messages(Devaze& model, const std::weak_ptr<EventChannel>& channel);

// Standard error carries the overlay's own lines; Qt's warnings and errors
// come as "devaze: WARN qt: …" lines, its debug output not at all.
void install_log_sink();

}  // namespace nolm::devaze
