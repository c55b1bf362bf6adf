#pragma once
// The first frame of the WebSocket link, `Hello`, and the check that admits
// or refuses a connection by it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.h"

namespace nolm::server {

inline constexpr std::uint32_t SERVE_PROTOCOL = 1;

struct HostOffer {
  bool browser = false;
};
NOLM_JSON_RECORD(HostOffer, "HostOffer", field("browser", &HostOffer::browser, json::kDefault))

// "host" of the first frame: null for no offer, else the offer's record.
template <class S>
json::Status read_host_offer(S& s, std::optional<HostOffer>& out) {
  return json::Codec<std::optional<HostOffer>>::read(s, out);
}

struct HostOfferField {
  template <class S>
  static json::Status read(S& s, std::optional<HostOffer>& out) {
    return read_host_offer(s, out);
  }
  template <class W>
  static void write(W& w, const std::optional<HostOffer>& v) {
    json::Codec<std::optional<HostOffer>>::write(w, v);
  }
};

struct Hello {
  std::uint32_t v = 0;
  std::string token;  // empty when absent, which never matches
  std::optional<HostOffer> host;
  std::optional<std::string> client;
  bool counts = false;
  bool deflate = false;
  std::optional<std::uint16_t> forward;
  std::optional<std::string> via;
};
NOLM_JSON_RECORD(Hello, "Hello", field("v", &Hello::v),
                 field("token", &Hello::token, json::kDefault),
                 field<HostOfferField>("host", &Hello::host, json::kDefault),
                 field("client", &Hello::client, json::kDefault),
                 field("counts", &Hello::counts, json::kDefault),
                 field("deflate", &Hello::deflate, json::kDefault),
                 field("forward", &Hello::forward, json::kDefault),
                 field("via", &Hello::via, json::kDefault))

// One JSON document, object or array form, only white space after it.
json::Result<Hello> read_hello(std::string_view text);

// Admits the frame, or gives the refusal text sent back as {"err": text}:
// the fixed first-frame text for anything unreadable, then the protocol
// number, then the token (an empty server token refuses everyone). The
// caller reads the admitted record again with `read_hello`.
std::expected<void, std::string> serve_protocol_check(std::string_view text,
                                                      std::string_view serve_token);

// Whether the first frame came from the overlay: false without a frame or
// without its `client`, else true exactly for "devaze".
bool is_devaze_client(const std::optional<Hello>& hello);

}  // namespace nolm::server
