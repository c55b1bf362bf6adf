#pragma once
// The transcripts of cloud sessions, kept here so they stay readable once
// their machine is gone. The cloud machines themselves: cloud_machines.h.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "server_registry/records.h"

namespace nolm::servers {

namespace asio = boost::asio;

inline constexpr const char* kCloudCredential = "nolm-cloud";

// Whether the registry holds a cloud machine of exactly this id.
bool find_cloud_machine(std::string_view id);

// "cloud-transcripts/{server}/{session}.json"; none for an id that is not
// ASCII letters, digits, "-" and "_" (or is empty), or the server "local".
asio::awaitable<std::optional<std::filesystem::path>> cloud_transcript_path(std::string server,
                                                                            std::string session_id);
// The saved snapshot, or null when there is none or it does not read.
asio::awaitable<nlohmann::json> cloud_transcript(std::string server, std::string session_id);
// "{} is not a Nolm Cloud machine", "no transcript file for that session".
asio::awaitable<Result<>> save_cloud_transcript(std::string server, std::string session_id,
                                                nlohmann::json snapshot);

// Forgets the cloud state: the last error, the dropped machines (tests).
void reset_cloud_for_tests();

}  // namespace nolm::servers
