#pragma once
// The head of an HTTP request on a loopback connection, bounded in time and
// size, with the few header fields that the routes use. Internal to the
// server area.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/result.h"

namespace nolm::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

inline constexpr std::size_t kHeadAllowance = 16384;

struct HeadFields {
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> bearer_token;
  std::optional<std::string> range;
  // "Expect: 100-continue": the client waits for a go-ahead before its body.
  bool expect_continue = false;
  // What ambiguous_framing needs: the first Content-Length value as written,
  // whether a later one differed from it, and any Transfer-Encoding.
  std::optional<std::string> first_length_text;
  bool lengths_differ = false;
  bool transfer_encoding = false;
};

// Both Content-Length and Transfer-Encoding, or two different Content-Length
// values: a head whose body end two readers could place differently.
bool ambiguous_framing(const HeadFields& fields);

// The head's fields (`content_length`, `bearer_token`, `range`, …) are
// its own; the connection stays the caller's, read on from `buffered`.
struct RequestHead : HeadFields {
  // The request line's second field as received (query and line end
  // included); empty when there is none.
  std::string path;
  // Bytes read past the head: the start of the body.
  std::string buffered;
};

// An optional "+" then ASCII digits, no overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// One header line (with its line end): "range", "content-length" and
// "authorization" ("Bearer " exact case) by case-insensitive name; a later
// line replaces an earlier one. "expect" and "transfer-encoding" are noted;
// others are ignored.
void apply_header_line(std::string_view line, HeadFields& fields);

// The second field of the request line split at single spaces.
std::string request_path(std::string_view request_line);

// Reads the head within 10 seconds and 16384 bytes of the connection.
// Errors: "request head timed out", "request head over 16384 bytes", or the
// connection's or a line's failure.
asio::awaitable<Result<RequestHead>> read_request_head(beast::tcp_stream& stream);

}  // namespace nolm::server
