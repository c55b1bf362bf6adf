#include "headless_server/request_head.h"

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>

#include "base/unicode.h"

namespace nolm::server {
namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr auto kHeadDeadline = std::chrono::seconds(10);

// Reads a connection the way a buffered line reader over a byte allowance
// does: the buffer is refilled only once it is used up, with at most 8192
// bytes, and the end of the allowance reads as the end of data.
class HeadReader {
 public:
  explicit HeadReader(beast::tcp_stream& stream) : stream_(stream) {}

  // The next line with its "\n"; at the end of data what is left (maybe
  // nothing).
  asio::awaitable<Result<std::string>> read_line() {
    std::string line;
    for (;;) {
      std::string_view rest = std::string_view(buffer_).substr(pos_);
      auto lf = rest.find('\n');
      if (lf != std::string_view::npos) {
        line.append(rest.substr(0, lf + 1));
        pos_ += lf + 1;
        break;
      }
      line.append(rest);
      pos_ = buffer_.size();
      auto more_or = co_await fill();
      auto more = CO_TRY(std::move(more_or));
      if (!more) break;
    }
    if (!is_valid_utf8(line)) co_return std::unexpected("stream did not contain valid UTF-8");
    co_return line;
  }

  bool allowance_used_up() const { return allowance_ == 0; }
  std::string take_buffered() { return buffer_.substr(pos_); }

 private:
  asio::awaitable<Result<bool>> fill() {
    if (allowance_ == 0 || at_end_) co_return false;
    buffer_.resize(std::min(kReadBuffer, allowance_));
    pos_ = 0;
    // What has come already is read at once; only an empty socket waits.
    auto [ec, n] = read_now();
    if (ec == asio::error::would_block) {
      auto waited = co_await stream_.async_read_some(asio::buffer(buffer_),
                                                     asio::as_tuple(asio::use_awaitable));
      ec = std::get<0>(waited);
      n = std::get<1>(waited);
    }
    buffer_.resize(n);
    allowance_ -= n;
    if (ec == asio::error::eof) {
      // The stream does not answer a read after its end; the end stays.
      at_end_ = true;
      co_return n > 0;
    }
    // Only the deadline cancels a read of the head.
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
      co_return std::unexpected("request head timed out");
    }
    if (ec) co_return std::unexpected(ec.message());
    co_return n > 0;
  }

  std::pair<boost::system::error_code, std::size_t> read_now() {
    ssize_t n;
    do {
      n = ::recv(stream_.socket().native_handle(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return {{}, static_cast<std::size_t>(n)};
    if (n == 0) return {asio::error::eof, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0};
    return {boost::system::error_code(errno, boost::system::system_category()), 0};
  }

  beast::tcp_stream& stream_;
  std::size_t allowance_ = kHeadAllowance;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool at_end_ = false;
};

// The request line, then the header lines up to the blank one, with the
// recognised fields.
asio::awaitable<Result<RequestHead>> read_head_lines(beast::tcp_stream& stream) {
  HeadReader reader(stream);
  auto request_line_or = co_await reader.read_line();
  auto request_line = CO_TRY(std::move(request_line_or));
  RequestHead head;
  for (;;) {
    auto line_or = co_await reader.read_line();
    auto line = CO_TRY(std::move(line_or));
    if (line.size() < 3) break;
    apply_header_line(line, head);
  }
  if (reader.allowance_used_up()) {
    co_return std::unexpected("request head over " + std::to_string(kHeadAllowance) + " bytes");
  }
  head.path = request_path(request_line);
  head.buffered = reader.take_buffered();
  co_return head;
}

}  // namespace

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void apply_header_line(std::string_view line, HeadFields& fields) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim_white_space(line.substr(colon + 1));
  if (beast::iequals(name, "range")) {
    fields.range = std::string(value);
  } else if (beast::iequals(name, "content-length")) {
    auto parsed = parse_decimal_u64(value);
    if (!fields.first_length_text) {
      fields.first_length_text = std::string(value);
    } else if (*fields.first_length_text != value) {
      auto first = parse_decimal_u64(*fields.first_length_text);
      if (!first || !parsed || *first != *parsed) fields.lengths_differ = true;
    }
    fields.content_length = parsed;
  } else if (beast::iequals(name, "transfer-encoding")) {
    fields.transfer_encoding = true;
  } else if (beast::iequals(name, "expect")) {
    fields.expect_continue = beast::iequals(value, "100-continue");
  } else if (beast::iequals(name, "authorization")) {
    if (value.starts_with("Bearer ")) {
      fields.bearer_token = std::string(value.substr(7));
    } else {
      fields.bearer_token.reset();
    }
  }
}

bool ambiguous_framing(const HeadFields& fields) {
  return fields.lengths_differ || (fields.transfer_encoding && fields.first_length_text);
}

std::string request_path(std::string_view request_line) {
  auto first = request_line.find(' ');
  if (first == std::string_view::npos) return {};
  std::string_view rest = request_line.substr(first + 1);
  return std::string(rest.substr(0, rest.find(' ')));
}

asio::awaitable<Result<RequestHead>> read_request_head(beast::tcp_stream& stream) {
  stream.expires_after(kHeadDeadline);
  auto head = co_await read_head_lines(stream);
  stream.expires_never();
  co_return head;
}

}  // namespace nolm::server
