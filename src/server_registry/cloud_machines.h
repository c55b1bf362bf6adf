#pragma once
// Nolm Cloud in the registry: the switch and the key, the status the
// interface shows ("cloud_changed"), the sync that turns the service's
// listing into server entries, starting and dropping machines, and the
// folder of transcripts kept for cloud servers. Every change of cloud
// entries holds the cloud lock, taken before the table's, the settings'
// and the credential store's locks, never while one of them is held.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "cloud/cloud_client.h"
#include "server_registry/records.h"

namespace nolm::servers {

namespace asio = boost::asio;

// The stored key ("nolm-cloud"), none when there is none or it is blank.
asio::awaitable<std::optional<std::string>> cloud_key();

asio::awaitable<CloudStatus> cloud_status();
asio::awaitable<void> emit_cloud_changed();

// Command bodies.
asio::awaitable<Result<>> set_cloud_on(bool on);
asio::awaitable<Result<>> set_cloud_key(std::string key);
// The id of the new machine's server entry, once its server answers.
asio::awaitable<Result<std::string>> start_cloud_machine();
asio::awaitable<Result<>> drop_cloud_machine(std::string id);

asio::awaitable<Result<>> refresh_cloud_machines();
// A sync unless one started less than sync_spacing ago.
asio::awaitable<void> refresh_cloud_if_stale();
// Forever: a sync, then `period`.
asio::awaitable<void> cloud_poller(std::chrono::milliseconds period);

// "cloud-transcripts/{server}"; none for an id that is not letters,
// digits, "-" and "_", or for "local". The file of one session:
// cloud_transcript_path (cloud.h).
asio::awaitable<std::optional<std::filesystem::path>> cloud_transcripts_dir(std::string server);

// "cloud-7f3a" for "bx_7f3a".
std::string cloud_entry_name(const std::string& machine);

void reset_cloud_state_for_tests();

}  // namespace nolm::servers
