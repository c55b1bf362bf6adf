#pragma once
// A session's folders under the browser folder of the data directory: its
// profile, named by the session id, and its screen recordings in
// "recordings", and the files its pages saved in "downloads". Both browser back ends use the same
// folders, so one call serves both. Failures are ignored: nothing here is worth failing a caller.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace nolm::browser {

// Only for an id written as a UUID: the profile is moved aside to
// ".discarded-<id>-<new uuid>" at once, so a new profile of the same id can be
// made, and deleted by remove_in_background.
void discard_session_browser_folder(std::string_view session_id);

// Removes the folder with all in it on the process's one remover thread,
// which runs while there is something to remove: a sweep that finds many
// folders starts no thread for each.
void remove_in_background(std::filesystem::path folder);

// <data dir>/browser/recordings/<name>, without touching the disk.
std::filesystem::path browser_recording_path(std::string_view name);

// Only for an id made of ASCII hexadecimal digits and "-"; blocking.
void delete_session_recordings(std::string_view session_id);

// A folder at or below the browser folder, made one level at a time so each
// new one is 0700 whatever the umask; the browser folder itself is made
// private again where an earlier run left it open. The error, if any.
std::error_code make_private_browser_folder(const std::filesystem::path& folder);

// <data dir>/browser/downloads/<id>: what the session's pages saved.
std::filesystem::path browser_download_path(std::string_view session_id);
// Made private, with its parents; false when it cannot be.
bool make_browser_download_folder(std::string_view session_id);
// Only for an id made of ASCII hexadecimal digits and "-"; blocking.
void delete_browser_downloads(std::string_view session_id);

}  // namespace nolm::browser
