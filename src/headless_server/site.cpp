/*
 * Reads the outside addresses the page may use from the environment and writes them into its head.
 * Each address from a setting goes through site_origin_of, which rebuilds it from checked
 * characters; with_site and with_hosts rely on that and insert the text unescaped. A setting that
 * fails the check leaves the built-in value in place.
 */
#include "headless_server/site.h"

#include <cstdlib>

#include "base/html.h"

namespace nolm::server {
namespace {

// ASCII only. Leaving out "@", "/", "[", "%" and quotes is what refuses user names, paths, IPv6
// literals and markup.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

}  // namespace

// The scheme must be in lower case, while the host is lowered: "LocalHost:8080/" behind a scheme
// comes out as "localhost:8080" behind the same one.
std::optional<std::string> site_origin_of(std::string_view address) {
  std::string_view rest = address;
  std::string scheme;
  if (rest.starts_with("https://")) {
    scheme = "https://";
  } else if (rest.starts_with("http://")) {
    scheme = "http://";
  } else {
    return std::nullopt;
  }
  rest.remove_prefix(scheme.size());
  // Takes off one "/" only; a second one stays in the host or port and is refused there.
  if (rest.ends_with("/")) rest.remove_suffix(1);
  std::string_view host = rest;
  std::string_view port;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    // A colon must be followed by one to five digits. A second colon lands in the port and fails
    // the digit check.
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
  }
  if (host.empty() || host.front() == '.' || host.front() == '-') return std::nullopt;
  std::string lowered;
  for (char c : host) {
    if (!host_char(c)) return std::nullopt;
    lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::string origin = scheme + lowered;
  if (!port.empty()) origin.append(":").append(port);
  return origin;
}

std::string site_origin() {
  const char* set = std::getenv("NOLM_SITE_URL");
  if (set && *set) {
    // A value that is no origin is passed over silently, like an unset or empty one.
    if (auto origin = site_origin_of(set)) return *origin;
  }
  return std::string(kDefaultSite);
}

std::string with_site(std::string_view html, std::string_view origin) {
  // The origin passed site_origin_of: no character that needs escaping.
  return with_head_tag(html, "<meta name=\"nolm-site\" content=\"" + std::string(origin) + "\" />");
}

OutsideHosts outside_hosts_of(std::string_view setting) {
  OutsideHosts hosts;
  while (!setting.empty()) {
    const auto comma = setting.find(',');
    std::string_view entry = setting.substr(0, comma);
    // Moves past the entry before any `continue` below, so each round shortens the setting and the
    // loop ends.
    setting = comma == std::string_view::npos ? std::string_view{} : setting.substr(comma + 1);
    const auto eq = entry.find('=');
    // A bad entry is skipped alone and the others still count; of a repeated name the last valid
    // one wins.
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    const auto origin = site_origin_of(entry.substr(eq + 1));
    if (!origin) continue;
    if (name == "githubAvatars")
      hosts.github_avatars = *origin;
    else if (name == "gravatar")
      hosts.gravatar = *origin;
    else if (name == "github")
      hosts.github = *origin;
    // Reached only with a valid origin: "github=ORIGIN" alone leaves the pictures off.
    if (name == "githubAvatars" || name == "gravatar") hosts.author_pictures = true;
  }
  return hosts;
}

OutsideHosts outside_hosts() {
  const char* set = std::getenv("NOLM_OUTSIDE_HOSTS");
  return outside_hosts_of(set ? set : "");
}

std::string with_hosts(std::string_view html, const OutsideHosts& hosts) {
  // Origins only (site_origin_of): no quote or markup can get in.
  const std::string json = "{\"githubAvatars\":\"" + hosts.github_avatars + "\",\"gravatar\":\"" +
                           hosts.gravatar + "\",\"github\":\"" + hosts.github +
                           "\",\"authorPictures\":" + (hosts.author_pictures ? "true" : "false") +
                           "}";
  // Single quotes around the content, because the JSON inside is full of double ones.
  return with_head_tag(html, "<meta name=\"nolm-hosts\" content='" + json + "' />");
}

}  // namespace nolm::server
