// Which addresses an agent may open, and when two share an origin. Parsed
// with Boost.URL: a text with no scheme is a relative reference, which the
// browser cannot open without a base.

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/unicode.h"
#include "browser_automation/state.h"

namespace nolm::browser::automation {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Scheme, host and port of an address with a tuple origin.
std::optional<std::tuple<std::string, std::string, std::string>> origin_of(
    std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return std::nullopt;
  const std::string scheme = lower(parsed->scheme());
  std::string port;
  if (scheme == "http" || scheme == "ws") {
    port = "80";
  } else if (scheme == "https" || scheme == "wss") {
    port = "443";
  } else if (scheme == "ftp") {
    port = "21";
  } else {
    return std::nullopt;  // an opaque origin
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  if (parsed->has_port() && !parsed->port().empty()) port = std::to_string(parsed->port_number());
  return std::make_tuple(scheme, lower(parsed->encoded_host()), port);
}

}  // namespace

Result<> check_openable_url(std::string_view address) {
  if (trim_white_space(address) == "about:blank") return {};
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) {
    const std::string quoted = json(std::string(address)).dump();
    std::string why = boost::urls::parse_relative_ref(address)
                          ? std::string("relative URL without a base")
                          : parsed.error().message();
    return std::unexpected(quoted + " is not a URL: " + why);
  }
  const std::string scheme = lower(parsed->scheme());
  if (scheme == "http" || scheme == "https") return {};
  return std::unexpected("only http and https pages can be opened from here, not " + scheme + ":");
}

bool same_origin(std::string_view a, std::string_view b) {
  auto first = origin_of(a);
  auto second = origin_of(b);
  return first && second && *first == *second;
}

}  // namespace nolm::browser::automation
