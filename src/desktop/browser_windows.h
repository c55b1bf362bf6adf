#pragma once
// The desktop app's side of the embedded browser: its main thread as the
// browser's, the session Chromiums, the idle-tab sweep and the exit.

class QWidget;

namespace nolm::desktop {

// Call once the QApplication exists, on its thread, with the widget that
// shows the page: the tab windows are laid over it.
void start_chromium_at_launch(QWidget* page_view);
// After the event loop has ended: strips and histories written, each
// session's Chromium closed.
void stop_embedded_browser();

}  // namespace nolm::desktop
