#pragma once
// Documents the interface edits in place: read whole as UTF-8 text of at
// most 1 MiB, saved whole, optionally only while the file still holds what
// the caller read ("stale" otherwise). A save never creates a file. Paths
// must lie inside a served folder.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::docs {

namespace asio = boost::asio;

inline constexpr uint64_t kDocLimit = 1048576;
inline constexpr char kNotUtf8[] = "Not UTF-8 text \u2014 nothing to show.";
inline constexpr char kNotAFileToSave[] = "Not a file \u2014 nothing to save over.";

asio::awaitable<Result<std::string>> read_doc(std::string path);
// "saved" or "stale".
asio::awaitable<Result<std::string>> save_doc(std::string path, std::string text,
                                              std::optional<std::string> expect);

}  // namespace nolm::docs
