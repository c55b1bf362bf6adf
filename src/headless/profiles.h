#pragma once
// The profile folders of the headless browsers at the server's start: the
// Chromiums an earlier run left behind are ended, then the folders of
// sessions that are gone or archived are swept away.

#include <filesystem>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace nolm::headless {

namespace asio = boost::asio;

// Ends this user's Chromiums whose profile is a session folder of this data
// directory and whose parent is no live server.
void end_orphan_chromiums(const std::filesystem::path& proc_root = "/proc");

// Discards the profile folders whose session is not in `live`, and finishes
// the deletion of folders discarded earlier.
void sweep_browser_folder(const std::set<std::string, std::less<>>& live);
// The sweep with the live sessions of the index; nothing when it cannot be read.
asio::awaitable<void> sweep_browser_profiles();

// Both, in that order, once at the headless server's start.
asio::awaitable<void> tidy_browser_profiles();

}  // namespace nolm::headless
