#pragma once
// The UI thread's side of the model: the start body and the message pump.

#include "main/model.h"

namespace nolm::devaze {

// Builds the model on the UI thread (the running QApplication's) and drains
// the channel into it, one message at a time, in arrival order.
Devaze& start_devaze_app(LinkHandle link, EventSender sender, Timings timings);

// Standard error carries the overlay's own lines; Qt's warnings and errors
// come as "devaze: WARN qt: …" lines, its debug output not at all.
void install_log_sink();

}  // namespace nolm::devaze
