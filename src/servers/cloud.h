#pragma once
// Cloud and sandbox machines in the registry: the cloud switch and key, the
// last cloud error, and the transcripts of cloud sessions kept here so they
// stay readable once their machine is gone.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "servers/records.h"

namespace nolm::cloud {
struct Listing;
}

namespace nolm::servers {

namespace asio = boost::asio;

inline constexpr const char* kCloudCredential = "nolm-cloud";

// Whether the registry holds a cloud machine of exactly this id.
bool find_cloud_machine(std::string_view id);

// Never fails: what cannot be read shows as off and unkeyed.
asio::awaitable<CloudStatus> read_cloud_info();
// "cloud_changed" with the state as it stands now.
asio::awaitable<void> emit_cloud_changed();
// Stores `nolmCloud` and switches the cloud entries to match.
asio::awaitable<Result<>> apply_cloud_settings(bool on);

// The two setting commands, serialised on the cloud lock; each ends with
// "cloud_changed" when it worked. The key is never logged, emitted or part
// of an error text.
asio::awaitable<Result<>> set_cloud_on(bool on);
asio::awaitable<Result<>> set_cloud_key(std::string key);

// The registry's cloud entries in line with the account's listing.
void sync_cloud_machines(const cloud::Listing& listing);

// The service's own operations, not in this build yet.
asio::awaitable<void> refresh_cloud_if_stale();
asio::awaitable<Result<std::string>> launch_cloud_machine();
asio::awaitable<Result<>> delete_cloud_machine(std::string id);
asio::awaitable<Result<>> extend_boat_sandbox(std::string id, std::uint32_t minutes);
asio::awaitable<Result<>> resume_server_machine(std::string id);

// "cloud-transcripts/{server}/{session}.json"; none for an id that is not
// ASCII letters, digits, "-" and "_" (or is empty), or the server "local".
asio::awaitable<std::optional<std::filesystem::path>> cloud_transcript_path(std::string server,
                                                                            std::string session_id);
// The saved snapshot, or null when there is none or it does not read.
asio::awaitable<nlohmann::json> cloud_transcript(std::string server, std::string session_id);
// "{} is not a Nolm Cloud machine", "no transcript file for that session".
asio::awaitable<Result<>> save_cloud_transcript(std::string server, std::string session_id,
                                                nlohmann::json snapshot);

// Forgets the last cloud error (tests).
void reset_cloud_for_tests();

}  // namespace nolm::servers
