/*
 * Pure decisions on text and paths for the desktop window: where a link goes, which local files a
 * page may load, and how small settings are read and written. The functions share no state;
 * in_asset_scope alone touches the file system, to resolve links. For a local file, asset_url
 * builds the address, asset_url_path turns it back into a path, and the caller resolves that path
 * before in_asset_scope judges it. Input that does not parse gives nullopt or a refusal instead of
 * an exception.
 */
#include "desktop/rules/rules.h"

#include <charconv>
#include <cstdio>

#include "base/html.h"

namespace nolm::desktop {

namespace fs = std::filesystem;

namespace {

// ASCII letters alone are changed, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Without a colon the scheme is empty, which link_rule refuses.
std::string_view scheme_of(std::string_view url) {
  auto colon = url.find(':');
  return colon == std::string_view::npos ? std::string_view{} : url.substr(0, colon);
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `path` lies below `root` (both canonical), root itself excluded.
bool below(const fs::path& root, const fs::path& path) {
  // Compared by whole components: "/a/bc" is not below "/a/b", though its text starts the same
  // way.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return p != path.end();
}

// weakly_canonical accepts a path whose last parts do not exist yet, so a folder not created so
// far still gives a usable root.
fs::path canonical_or_self(const fs::path& path) {
  std::error_code ec;
  auto out = fs::weakly_canonical(path, ec);
  return ec ? path : out;
}

}  // namespace

LinkGo link_rule(std::string_view url, bool main_frame) {
  const std::string scheme = lower(scheme_of(url));
  if (scheme == "nolm-app") {
    // Only the app's own host; "nolm-app://app" alone or with a path.
    std::string_view rest = url.substr(scheme.size());
    if (rest == "://app" || rest.starts_with("://app/") || rest.starts_with("://app?") ||
        rest.starts_with("://app#"))
      return LinkGo::Stay;
    return LinkGo::Refuse;
  }
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel")
    return LinkGo::Outside;
  // Files and server files load inside the page, never in its place.
  if (!main_frame && (scheme == "nolm-asset" || scheme == "nolmserver" || scheme == "data" ||
                      scheme == "blob" || scheme == "about"))
    return LinkGo::Stay;
  return LinkGo::Refuse;
}

std::optional<std::string> asset_url_path(std::string_view url) {
  constexpr std::string_view kPrefix = "nolm-asset://localhost/";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  std::string_view encoded = url.substr(kPrefix.size() - 1);
  // Cut before decoding, so that an encoded "%3F" or "%23" stays part of the file name.
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      // An escape cut short by the end, such as "%4", gets -1 for the missing digit and voids the
      // address.
      int hi = i + 1 < encoded.size() ? hex(encoded[i + 1]) : -1;
      int lo = i + 2 < encoded.size() ? hex(encoded[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      char c = static_cast<char>(hi * 16 + lo);
      // A zero byte would end the path early in system calls that take C strings.
      if (c == '\0') return std::nullopt;
      out.push_back(c);
      i += 2;
    } else {
      out.push_back(encoded[i]);
    }
  }
  if (out.empty() || out[0] != '/') return std::nullopt;
  return out;
}

// The inverse of asset_url_path for an absolute path. "%" itself is escaped, so a name that
// contains "%20" comes back unchanged.
std::string asset_url(std::string_view path) {
  std::string out = "nolm-asset://localhost";
  // Unsigned, so a byte above 127 prints as two hex digits: "é" in UTF-8 becomes "%C3%A9".
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

bool in_asset_scope(const AssetScope& scope, const fs::path& canonical) {
  for (const auto& file : scope.files) {
    if (canonical_or_self(file) == canonical) return true;
  }
  std::vector<fs::path> roots;
  for (const char* dir : {".nolm", ".nolm-dev"}) {
    roots.push_back(scope.home / dir / "attachments");
    roots.push_back(scope.home / dir / "browser" / "recordings");
  }
  if (scope.data_dir) {
    roots.push_back(*scope.data_dir / "attachments");
    roots.push_back(*scope.data_dir / "browser" / "recordings");
  }
  // Roots are resolved like the requested file; otherwise a home reached through a link would
  // never match.
  for (const auto& root : roots) {
    if (below(canonical_or_self(root), canonical)) return true;
  }
  // "$HOME/.nolm-worktrees/*/attachments/**" and ".../browser/recordings/**".
  fs::path worktrees = canonical_or_self(scope.home / ".nolm-worktrees");
  if (below(worktrees, canonical)) {
    // Both paths are canonical, so the lexical difference is the real one. "w1/attachments/a.png"
    // leaves the tail "attachments", "a.png" and passes; "w1/attachments" leaves one part and does
    // not.
    fs::path rest = canonical.lexically_relative(worktrees);
    auto part = rest.begin();
    if (part == rest.end()) return false;
    ++part;  // the one "*" component
    std::vector<fs::path> tail(part, rest.end());
    if (tail.size() >= 2 && tail[0] == "attachments") return true;
    if (tail.size() >= 3 && tail[0] == "browser" && tail[1] == "recordings") return true;
  }
  return false;
}

namespace {

// A text search, not a JSON parser: the first quoted `key` counts, wherever it stands. The quotes
// keep "x" from matching inside "max". A number too large for long long gives none.
std::optional<long long> field_number(std::string_view text, std::string_view key) {
  std::string quoted = "\"" + std::string(key) + "\"";
  auto at = text.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  at = text.find(':', at + quoted.size());
  if (at == std::string_view::npos) return std::nullopt;
  ++at;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\t')) ++at;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<WindowGeometry> read_window_geometry(std::string_view text) {
  WindowGeometry g;
  auto x = field_number(text, "x");
  auto y = field_number(text, "y");
  auto w = field_number(text, "width");
  auto h = field_number(text, "height");
  if (!x || !y || !w || !h) return std::nullopt;
  // Checked while still long long, so the casts to int below cannot lose anything. A width of 719
  // rejects the whole record.
  if (*w < 720 || *h < 480 || *w > 100000 || *h > 100000) return std::nullopt;
  if (*x < -100000 || *x > 100000 || *y < -100000 || *y > 100000) return std::nullopt;
  g.x = static_cast<int>(*x);
  g.y = static_cast<int>(*y);
  g.width = static_cast<int>(*w);
  g.height = static_cast<int>(*h);
  // Unlike the four numbers this may be absent, and then means false.
  g.maximized = text.find("\"maximized\":true") != std::string_view::npos ||
                text.find("\"maximized\": true") != std::string_view::npos;
  return g;
}

// The spacing matters to read_window_geometry, which looks for "maximized" and its value as
// literal text.
std::string write_window_geometry(const WindowGeometry& g) {
  return "{\"height\":" + std::to_string(g.height) +
         ",\"maximized\":" + (g.maximized ? "true" : "false") +
         ",\"width\":" + std::to_string(g.width) + ",\"x\":" + std::to_string(g.x) +
         ",\"y\":" + std::to_string(g.y) + "}\n";
}

std::string with_policy(std::string_view html, std::string_view policy) {
  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  // A bare double quote in the policy would end the attribute early.
  for (char c : policy) meta += c == '"' ? std::string("&quot;") : std::string(1, c);
  meta += "\" />";
  return with_head_tag(html, meta);
}

std::optional<std::string> debugging_port(std::string_view setting) {
  auto colon = setting.rfind(':');
  std::string_view port = colon == std::string_view::npos ? setting : setting.substr(colon + 1);
  if (port.empty()) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(port);
}

std::string notification_text(std::string_view text) { return html_text_escape(text); }

bool pasted_image_fits(long long width, long long height) {
  // Dividing avoids the overflow that width * height could have, and the check on height comes
  // first so it is never zero here. For a height of 8000 the limit is 64000000 / 8000 = 8000: a
  // width of 8000 fits, 8001 does not.
  return width > 0 && height > 0 && width <= kMaxPastedPixels / height;
}

}  // namespace nolm::desktop
