// Which addresses an agent may open, and when two share an origin. Read as
// a browser reads what it is given (the WHATWG URL rules): spaces and
// control characters around it and tabs and line breaks in it are dropped, a
// special scheme takes any slashes and backslashes before its host, and the
// host is read as a domain (to ASCII, by UTS #46), an IPv4 number or an IPv6
// address. Only what decides whether the address parses, and its origin, is
// read here; the address itself goes to the browser as given.

#include <arpa/inet.h>

#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/unicode.h"
#include "browser_automation/state.h"

namespace nolm::browser::automation {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::string default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return "";
}

// What the parser reads: no C0 control or space at either end, no tab or
// line break anywhere.
std::string cleaned(std::string_view input) {
  auto outside = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && outside(input.front())) input.remove_prefix(1);
  while (!input.empty() && outside(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

bool forbidden_domain_character(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// One part of an IPv4 number: decimal, "0x" hex or leading-zero octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    if (value > 0xffffffffULL * 256) return value;  // too big whatever follows
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  while (true) {
    const size_t dot = host.find('.', from);
    parts.push_back(host.substr(from, dot == std::string_view::npos ? dot : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return parts;
}

// The last label is a number: then the host must be an IPv4 address.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

// The address as a dotted quad, or nothing when it is no IPv4 address.
std::optional<std::string> ipv4_address(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  uint64_t limit = 1;
  for (size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t value = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
         std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

// The ASCII form of a domain, or the parser's error text.
Result<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::unexpected(std::string("invalid international domain name"));
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  // Hyphens and lengths are not checked by the URL rules.
  const uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                           UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                           UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || length <= 0)
    return std::unexpected(std::string("invalid international domain name"));
  out.resize(static_cast<size_t>(length));
  return out;
}

struct Parsed {
  std::string scheme;
  // Special schemes other than file: the host (ASCII, lower case) and port.
  std::string host;
  std::string port;
};

Result<std::string> parse_host(std::string_view text) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']')) return std::unexpected(std::string("invalid IPv6 address"));
    std::string inner(text.substr(1, text.size() - 2));
    in6_addr address{};
    if (inet_pton(AF_INET6, inner.c_str(), &address) != 1)
      return std::unexpected(std::string("invalid IPv6 address"));
    return lower(text);
  }
  auto ascii = TRY(domain_to_ascii(percent_decoded(text)));
  if (ascii.empty()) return std::unexpected(std::string("empty host"));
  for (char c : ascii)
    if (forbidden_domain_character(static_cast<unsigned char>(c)))
      return std::unexpected(std::string("invalid domain character"));
  if (!ends_in_a_number(ascii)) return ascii;
  auto quad = ipv4_address(ascii);
  if (!quad) return std::unexpected(std::string("invalid IPv4 address"));
  return *quad;
}

Result<Parsed> parse_url(std::string_view given) {
  const std::string input = cleaned(given);
  size_t colon = 0;
  if (input.empty() || !is_alpha(input[0]))
    return std::unexpected(std::string("relative URL without a base"));
  while (colon < input.size() &&
         (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
          input[colon] == '-' || input[colon] == '.'))
    ++colon;
  if (colon >= input.size() || input[colon] != ':')
    return std::unexpected(std::string("relative URL without a base"));
  Parsed parsed{lower(std::string_view(input).substr(0, colon)), "", ""};
  if (!special(parsed.scheme) || parsed.scheme == "file") return parsed;
  std::string_view rest = std::string_view(input).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::unexpected(std::string("empty host"));
  }
  std::string_view host = authority;
  std::string_view port;
  const size_t bracket = authority.rfind(']');
  const size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos &&
      (bracket == std::string_view::npos || port_colon > bracket)) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  if (host.empty()) return std::unexpected(std::string("empty host"));
  parsed.host = TRY(parse_host(host));
  if (!port.empty()) {
    uint64_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::unexpected(std::string("invalid port number"));
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > 65535) return std::unexpected(std::string("invalid port number"));
    }
    parsed.port = std::to_string(value);
  }
  if (parsed.port.empty()) parsed.port = default_port(parsed.scheme);
  return parsed;
}

}  // namespace

Result<> check_openable_url(std::string_view address) {
  if (trim_white_space(address) == "about:blank") return {};
  auto parsed = parse_url(address);
  if (!parsed)
    return std::unexpected(json(std::string(address)).dump() + " is not a URL: " + parsed.error());
  if (parsed->scheme == "http" || parsed->scheme == "https") return {};
  return std::unexpected("only http and https pages can be opened from here, not " +
                         parsed->scheme + ":");
}

bool same_origin(std::string_view a, std::string_view b) {
  auto first = parse_url(a);
  auto second = parse_url(b);
  // Only special schemes other than file have a tuple origin here; any
  // other is opaque and equals nothing.
  auto tuple = [](const Result<Parsed>& p) {
    return p && special(p->scheme) && p->scheme != "file";
  };
  if (!tuple(first) || !tuple(second)) return false;
  return std::tie(first->scheme, first->host, first->port) ==
         std::tie(second->scheme, second->host, second->port);
}

}  // namespace nolm::browser::automation
