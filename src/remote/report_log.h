#pragma once
// Whether a report from another machine has landed in a session: its
// delivery records the report's id in the sender of the message, so the
// session's log then holds `"report":"{id}"`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::remote {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// "sessions/{id}.jsonl" in the data directory, the folder made when it is
// missing (the file is not). None when the folder cannot be made or the id
// is no plain id.
asio::awaitable<std::optional<fs::path>> report_log_path(std::string session_id);

// `"report":"{id}"`, the id as given (no escaping).
std::string report_marker(std::string_view report_id);

// Whether the file, read from byte `from` to its end, holds `marker`. Reads
// in pieces, keeping the marker's length less one of each piece for the
// next, so memory stays bounded on a long log. A missing file holds
// nothing; other failures are errors. Blocking.
Result<bool> file_holds_from(const fs::path& path, std::string_view marker, uint64_t from);

// file_holds_from on the session's log, on the blocking pool; a failure
// other than a missing log is logged "[remote reports log err] {id}: {}"
// and answers false.
asio::awaitable<bool> log_has_report(std::string session_id, std::string report_id, uint64_t from);

// The log's size now; 0 without a log.
asio::awaitable<uint64_t> session_log_size(std::string session_id);

}  // namespace nolm::remote
