#pragma once
// The program's outgoing HTTP client (libcurl: HTTPS with HTTP/2 and the
// system trust store). Requests run on the blocking pool, each with its own
// whole-request time limit.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "base/result.h"

namespace nolm::http {

namespace asio = boost::asio;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  // A body read piece by piece while it is sent, in place of `body`: each
  // call answers the next piece, an empty one at its end, or an error that
  // fails the request with that error. `body_size` is its Content-Length.
  std::function<Result<std::string>()> body_source;
  std::uint64_t body_size = 0;
  std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
  std::chrono::milliseconds timeout{15000};                       // 0: none
  // The most of the answer's body read; 0: no cap. Past it, or when the
  // answer declares a longer "Content-Length", the request fails as
  // too_large. Redirects are never followed.
  std::size_t max_body = 0;
  // When set, the body is kept in `pieces` of this many bytes (the last
  // shorter) as it arrives, in place of `body`: a caller that keeps it in
  // parts then never copies it again.
  std::size_t piece_bytes = 0;
  // Asked while the request runs (at least once a second); true gives it up
  // with "the request was given up".
  std::function<bool()> given_up;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<std::string> pieces;  // the body, when the request asked for pieces
  // The final answer's headers as sent, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view name) const;
};

// What of a request's failures callers tell apart.
// connect: no connection was made (the host did not resolve or nothing
// took the connection).
enum class HttpFailureKind { other, too_large, connect };
struct HttpFailure : Failure<HttpFailureKind> {
  // The answer's status when one came before the failure (a too_large
  // answer's), else 0: a caller that judges the status first still can.
  long status = 0;
};
template <typename T>
using HttpResult = std::expected<T, HttpFailure>;

// The answer with any status, or the client's error when no answer came:
// too_large (answer_too_large's text) past `max_body`.
asio::awaitable<HttpResult<HttpResponse>> http_send(HttpRequest request);

// The body handed on chunk by chunk as it arrives (on the blocking pool);
// a chunk's error ends the transfer with that error. A status of 400 or
// above fails ("HTTP {status}") before any chunk. Answers the status.
using HttpChunk = std::function<Result<>(std::string_view)>;
asio::awaitable<Result<long>> http_stream(HttpRequest request, HttpChunk chunk);

// A GET that follows redirects and has no whole-request limit, for large
// files: the final answer's status goes to `head` once its headers are in
// (an error there ends the transfer before any body), then the body to
// `chunk` piece by piece, on the blocking pool. Nothing times it: a quiet
// connection is waited for.
struct StreamFailure {
  enum class Kind {
    unreachable,  // no answer's head came
    interrupted,  // the body broke off
    refused,      // `head` or `chunk` answered an error: that error
  };
  Kind kind = Kind::unreachable;
  std::string text;
};
using HttpHead = std::function<Result<>(long status)>;
asio::awaitable<std::expected<void, StreamFailure>> http_get_stream(std::string url, HttpHead head,
                                                                    HttpChunk chunk);

// A GET whose answer is handed on as it arrives, for downloads that name
// their own client: its user agent, up to 10 redirects followed (each by a
// request of its own, so no redirect body is waited for) only to
// `redirect_protocols`, no time limit. The final answer's status and headers
// (names in lower case) go to `head` before any body (an error there ends
// the transfer), then the body to `chunk` piece by piece, on the blocking
// pool. The body ends where a well-formed Content-Length says, else where the
// transfer ends; a value curl would misread ("1e3", "-5") frames nothing.
struct FetchRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string user_agent;
  std::string redirect_protocols = "https";
};
using FetchHead = std::function<Result<>(
    long status, const std::vector<std::pair<std::string, std::string>>& headers)>;
asio::awaitable<Result<>> http_fetch(FetchRequest request, FetchHead head, HttpChunk chunk);

// A Content-Length value: an optional "+" and decimal digits that fit in 64
// bits; anything else is none.
std::optional<std::uint64_t> content_length_value(std::string_view value);

// The failure of a request whose answer passed its max_body.
std::string answer_too_large(std::size_t max_body);

// The scheme and host of an absolute URL, both as written in it (the host
// in lower case); none for text that does not parse as one.
struct UrlParts {
  std::string scheme;
  std::string host;
};
std::optional<UrlParts> url_parts(std::string_view url);

// "400 Bad Request": the number and its standard reason phrase, or
// "599 <unknown status code>" for a number that has none.
std::string status_text(long status);

// A certificate file trusted in place of the system store (tests point the
// client at a local fixture this way); empty: the system store.
void set_extra_ca_file(std::string path);
// That file, empty for the system store (the relay client's TLS trusts it too).
std::string extra_ca_file();

}  // namespace nolm::http
