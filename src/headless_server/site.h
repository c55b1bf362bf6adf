#pragma once
// The product website's origin: the release notes and their media come from
// it, so the page's policy admits it and the page is told it. NOLM_SITE_URL
// points it elsewhere (tests serve a loopback fake).

#include <optional>
#include <string>
#include <string_view>

namespace nolm::server {

// The built-in website.
inline constexpr std::string_view kDefaultSite = "https://nolm.dev";

// "scheme://host[:port]" of an http or https address with nothing after the
// origin but an optional "/"; none for anything else, so that no outside text
// can add to the policy.
std::optional<std::string> site_origin_of(std::string_view address);

// The origin from NOLM_SITE_URL when it is one, else the built-in website.
std::string site_origin();

// The page with a <meta name="nolm-site"> naming the origin, before its first
// script.
std::string with_site(std::string_view html, std::string_view origin);

// The other outside hosts the page may load pictures from or link to. Only
// these are ever asked; NOLM_OUTSIDE_HOSTS ("githubAvatars=ORIGIN,gravatar=
// ORIGIN,github=ORIGIN", any subset) puts origins in their place, so tests
// can point them at loopback fakes.
struct OutsideHosts {
  std::string github_avatars = "https://avatars.githubusercontent.com";
  std::string gravatar = "https://gravatar.com";
  std::string github = "https://github.com";
  // Commit authors' pictures are asked only of picture hosts named in the
  // setting: by default a commit row shows its author's initial and the
  // history reaches no outside service (an account's own picture still may).
  bool author_pictures = false;
};

OutsideHosts outside_hosts_of(std::string_view setting);
OutsideHosts outside_hosts();

// The page with a <meta name="nolm-hosts"> holding the table as JSON.
std::string with_hosts(std::string_view html, const OutsideHosts& hosts);

}  // namespace nolm::server
