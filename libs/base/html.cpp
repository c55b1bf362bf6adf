/*
 * Escapes text in a single pass, so the "&" of an entity just written is never escaped again, and
 * places a tag in a page by plain text search.
 */
#include "base/html.h"

namespace nolm {

namespace {

std::string escape(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quotes ? "&quot;" : "\"";
        break;
      case '\'':
        out += quotes ? "&#39;" : "'";
        break;
      // Bytes of multi-byte UTF-8 characters land here and pass unchanged.
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string html_escape(std::string_view text) { return escape(text, true); }

std::string html_text_escape(std::string_view text) { return escape(text, false); }

std::string with_head_tag(std::string_view html, std::string_view tag) {
  std::string out(html);
  // No closing ">" in the search, so a script tag with attributes matches too. The match is
  // case-sensitive.
  auto at = out.find("<script");
  if (at == std::string::npos) at = out.find("</head>");
  if (at == std::string::npos) return std::string(tag) + out;
  out.insert(at, tag);
  return out;
}

}  // namespace nolm
