#pragma once
// The credential store: secrets by key (a server's token under
// "server:{id}", the trackers' keys) in "credentials.json", one JSON object
// of strings, 0600 in the data directory. Changes run under one in-process
// lock and the lock file "credentials.json.lock".

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::store {

namespace asio = boost::asio;

// The value under `key`; none when the file or the key is missing (or the
// value is not a string). Fails when the file cannot be read or parsed.
asio::awaitable<Result<std::optional<std::string>>> read_credential(std::string key);

// The data directory, made when missing, joined with "credentials.json";
// "could not open the Nolm directory: {}" when it cannot be made.
asio::awaitable<Result<std::filesystem::path>> credentials_path();

// Every credential; fails when the file cannot be read or is not an object
// of strings.
asio::awaitable<Result<std::map<std::string, std::string>>> read_credentials();

// Writes the whole map to `path`, pretty-printed, through a sibling
// temporary file and a rename; "could not write the credentials file: {}"
// when that fails. Blocking.
Result<> write_credentials_file(const std::filesystem::path& path,
                                const std::map<std::string, std::string>& credentials);

// Sets `value` under `key`, or removes the key when none; the file is
// written (synced, 0600) only when something changed. A file that is not an
// object of strings is logged, kept as "credentials.json.damaged" (0600) and
// replaced; one that cannot be read is left as it is and the change fails.
// "could not open the Nolm directory: {}" when the data directory cannot be
// made.
asio::awaitable<Result<>> store_credential(std::string key, std::optional<std::string> value);

}  // namespace nolm::store
