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

}  // namespace nolm::server
