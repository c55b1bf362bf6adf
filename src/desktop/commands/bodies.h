#pragma once
// The groups of rows of the desktop table kept beside their bodies, one file
// per owner; the table is their sum.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "desktop/commands/row.h"

namespace nolm::desktop_commands {

// browser_pane.cpp: the embedded browser's pane, pins and shutter.
std::span<const DesktopRow> pane_rows();
// The shutter counter's value (the screenshot code waits on it).
std::uint64_t shutter_count();

struct SessionTabArgs {
  std::string session_id;
  std::optional<std::int32_t> tab;
};
NOLM_JSON_RECORD(SessionTabArgs, "Args", field("sessionId", &SessionTabArgs::session_id),
                 field("tab", &SessionTabArgs::tab))
// The pane's picture of the session's tab, or of `tab` where it is the
// session's.
asio::awaitable<Reply> browser_snapshot(SessionTabArgs args);

// dictation.cpp: speech models, dictation settings and the recorder.
std::span<const DesktopRow> dictation_rows();

// devaze.cpp: the overlay's process and preferences.
std::span<const DesktopRow> devaze_rows();

// cloud.cpp: cloud and sandbox machines, and the cloud transcripts.
std::span<const DesktopRow> cloud_rows();

// servers.cpp: other servers' names, switches, removal, sign-ins, host keys,
// updates, the page's caches of them and uploads to them.
std::span<const DesktopRow> server_rows();

}  // namespace nolm::desktop_commands
