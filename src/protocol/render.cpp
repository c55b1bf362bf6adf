#include "protocol/render.h"

#include <charconv>
#include <cstdio>

namespace nolm::protocol {

namespace {

// A server's token stays out of every rendering: the text ends up in error
// answers and logs.
void hide_tokens(Request& request) {
  if (auto* add = std::get_if<AddServer>(&request); add && add->token) *add->token = "<hidden>";
  if (auto* on = std::get_if<OnMachine>(&request)) hide_tokens(*on->request);
}

}  // namespace

void render_request(std::string& out, const Request& request) {
  Request shown = request;
  hide_tokens(shown);
  render(out, shown);
}

// A pairing code admits whoever types it: it stays out like a token.
void render_response(std::string& out, const Response& response) {
  if (const auto* pairing = std::get_if<response::AssistantPairing>(&response)) {
    Response shown = *pairing;
    std::get<response::AssistantPairing>(shown).code = "<hidden>";
    render(out, shown);
    return;
  }
  render(out, response);
}

namespace render_detail {

void quoted(std::string& out, std::string_view s) { json::append_debug_quoted(out, s); }

// At least one digit after the point; exponent form (1e16, 1.5e-7) for
// magnitudes of 1e16 or more and for non-zero ones below 1e-4.
void floating(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  const double magnitude = std::fabs(d);
  if (magnitude != 0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<size_t>(end - buf));
    const size_t e = sci.find('e');
    out += sci.substr(0, e);
    out += 'e';
    std::string_view exp = sci.substr(e + 1);
    if (exp.front() == '-') {
      out += '-';
      exp.remove_prefix(1);
    } else if (exp.front() == '+') {
      exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    out += exp;
    return;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  (void)ec;
  std::string_view fixed(buf, static_cast<size_t>(end - buf));
  out += fixed;
  if (fixed.find('.') == std::string_view::npos) out += ".0";
}

void free_value(std::string& out, const json::Value& v) { out += json::dump(v); }

void member_name(std::string& out, std::string_view key) {
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
}

void type_name(std::string& out, std::string_view tag) {
  bool upper = true;
  for (char c : tag) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
}

}  // namespace render_detail

}  // namespace nolm::protocol
