#pragma once
// A session's folders under the browser folder of the data directory: its
// profile, named by the session id, and its screen recordings in
// "recordings". Both browser back ends use the same folders, so one call
// serves both. Failures are ignored: nothing here is worth failing a caller.

#include <filesystem>
#include <string_view>

namespace nolm::browser {

// Only for an id written as a UUID: the profile is moved aside to
// ".discarded-<id>-<new uuid>" at once, so a new profile of the same id can be
// made, and deleted on a thread of its own.
void discard_browser_profile(std::string_view session_id);

// <data dir>/browser/recordings/<name>, without touching the disk.
std::filesystem::path browser_recording_path(std::string_view name);

// Only for an id made of ASCII hexadecimal digits and "-"; blocking.
void delete_browser_recordings(std::string_view session_id);

}  // namespace nolm::browser
