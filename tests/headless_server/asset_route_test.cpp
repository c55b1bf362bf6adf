/*
 * Checks how the server recognises a plain page request and what it sends back: the path and media
 * type it picks, the content security policy, the tags put into the page and the 404 reply.
 * Table-driven tests feed literal inputs to one function at a time, and the policy tests build a
 * small asset table from local arrays instead of real page files. The site, analytics and
 * outside-host settings come from environment variables, which is the state these tests share. Two
 * of them therefore change it only inside a death-test child, which reports back through stderr
 * and its exit status.
 */
#include "headless_server/asset_route.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "headless_server/site.h"

namespace nolm::server {
namespace {

using web_assets::AssetEntry;
using web_assets::AssetTable;
using web_assets::PageHash;

TEST(AssetRequest, IsAGetWhoseHeadAsksForNoWebSocket) {
  struct Case {
    std::string head;
    bool asset;
  };
  // The method is matched with its case, so "get" is refused, while the header name and its value
  // are not. The Upgrade value is read as a list: "h2c" alone is still an asset request, but "h2c,
  // websocket" is not. X-Upgrade must not count as Upgrade.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET /x.js HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nupgrade:WebSocket\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nUpgrade: h2c, websocket\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nUpgrade: h2c\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nX-Upgrade: websocket\r\n\r\n", true},
      {"POST / HTTP/1.1\r\n\r\n", false},
      {"get / HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_asset_request(c.head), c.asset) << c.head;
}

TEST(AssetPath, DropsTheQueryAndReadsTheRootAsIndex) {
  EXPECT_EQ(asset_path("/"), "/index.html");
  // The query goes first and the root rule second: "/?token=a..." becomes "/", which then reads as
  // "/index.html". In the other order the root would be missed.
  EXPECT_EQ(asset_path("/?token=a&server=ws://127.0.0.1:1"), "/index.html");
  EXPECT_EQ(asset_path("/assets/a.js?v=1"), "/assets/a.js");
  EXPECT_EQ(asset_path("/index.htm"), "/index.htm");
  // Only the root is rewritten; a path without its leading slash comes back as it was.
  EXPECT_EQ(asset_path("index.html"), "index.html");
}

TEST(AssetTypeFor, KnowsTheWebKindsAndFallsBackToFileTypes) {
  EXPECT_EQ(asset_type_for("/index.html"), "text/html; charset=utf-8");
  // The extension is compared without regard to case.
  EXPECT_EQ(asset_type_for("/assets/a-1.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(asset_type_for("/assets/a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(asset_type_for("/file-icons/ts.svg"), "image/svg+xml");
  EXPECT_EQ(asset_type_for("/assets/f.woff2"), "font/woff2");
  EXPECT_EQ(asset_type_for("/notification.wav"), "audio/wav");
  EXPECT_EQ(asset_type_for("/logo.png"), "image/png");
  EXPECT_EQ(asset_type_for("/LICENSE"), "application/octet-stream");
}

TEST(ContentSecurityPolicy, AdmitsOnlyTheOriginTheHashesAndTheOwnServer) {
  const std::string_view hashes[] = {"'sha256-A='", "'sha256-B='"};
  // Inline script hashes belong to one page. The policy is asked for "/index.html", so BOOT must
  // appear, while the hash of "/other.html" must stay out, as the second loop checks.
  const PageHash own[] = {{"/index.html", "'sha256-BOOT='"}, {"/other.html", "'sha256-O='"}};
  AssetTable table{{}, hashes, own};
  std::string policy = content_security_policy(table, "/index.html", 4242);
  // Parts that end in ";" also pin the end of the source list, so a further source added to that
  // directive fails here.
  for (std::string_view part :
       {"default-src 'none'", "script-src 'self' 'sha256-A=' 'sha256-B=' 'sha256-BOOT=';",
        "connect-src 'self' ws://127.0.0.1:4242 ws://localhost:4242 https://nolm.dev;",
        "img-src 'self' data: blob: https://nolm.dev https://avatars.githubusercontent.com "
        "https://lh3.googleusercontent.com https://gravatar.com;",
        "media-src 'self' data: blob: https://nolm.dev;", "object-src 'none'", "frame-src 'none'",
        "base-uri 'none'", "form-action 'none'", "frame-ancestors 'none'"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part << "\n" << policy;
  }
  // "http:" does not match inside "https:", so this rules out plain http sources without touching
  // the https ones.
  for (std::string_view never : {"unsafe-inline", "unsafe-eval", "sha256-O=", "http:", "*"})
    EXPECT_EQ(policy.find(never), std::string::npos) << never;
}

TEST(SiteOrigin, TakesOnlyAnHttpOriginWithNothingAfterIt) {
  struct Case {
    std::string_view address;
    std::optional<std::string> origin;
  };
  // An accepted origin loses one trailing slash and has its host lowercased. The text ends up
  // inside a policy, where ";" or a quote would change its meaning, so such an address yields
  // nothing at all instead of a trimmed origin. A port must be present after ":" and "123456" is
  // too long for one.
  const Case cases[] = {
      {"https://nolm.dev", "https://nolm.dev"},
      {"https://Nolm.DEV/", "https://nolm.dev"},
      {"http://127.0.0.1:43117", "http://127.0.0.1:43117"},
      {"http://127.0.0.1:43117/", "http://127.0.0.1:43117"},
      {"https://nolm.dev/changelog.json", std::nullopt},
      {"https://nolm.dev; script-src *", std::nullopt},
      {"https://nolm.dev'", std::nullopt},
      {"https://a.b:", std::nullopt},
      {"https://a.b:123456", std::nullopt},
      {"https://user@nolm.dev", std::nullopt},
      {"ftp://nolm.dev", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(site_origin_of(c.address), c.origin) << c.address;
}

// Changing the environment while another thread reads it can crash the
// process (setenv may move the array a reader walks), and this program keeps
// runtime threads from earlier tests: the changes are made in a process of
// their own that has no other thread.
TEST(SiteOriginDeathTest, FollowsTheEnvironmentAndIsToldToThePageAndItsPolicy) {
  // In this style the child runs the test binary afresh up to the death statement, instead of
  // continuing from a fork of a process with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto check = [] {
    const std::string_view hashes[] = {"'sha256-A='"};
    AssetTable table{{}, hashes, {}};
    std::string faults;
    // A failed EXPECT in the child would not be recorded in the parent, so faults are collected as
    // text and turned into the exit status.
    auto expect = [&faults](bool holds, const std::string& what) {
      if (!holds) faults += what + "\n";
    };
    ::setenv("NOLM_SITE_URL", "http://127.0.0.1:5000/", 1);
    expect(site_origin() == "http://127.0.0.1:5000", "origin " + site_origin());
    for (const std::string& policy : {content_security_policy(table, "/index.html", 1),
                                      desktop_content_security_policy(table, "/index.html")}) {
      expect(policy.find("connect-src 'self'") != std::string::npos, policy);
      // The leading space and closing ";" require the whole origin, without its slash, as the last
      // source of a directive.
      expect(policy.find(" http://127.0.0.1:5000;") != std::string::npos, policy);
      expect(policy.find("media-src 'self' data: blob:") != std::string::npos, policy);
      // The configured site replaces the built-in one; it is not added beside it.
      expect(policy.find("nolm.dev") == std::string::npos, policy);
    }
    // an address that is not an origin leaves the built-in site
    ::setenv("NOLM_SITE_URL", "http://127.0.0.1:5000/x; img-src *", 1);
    expect(site_origin() == "https://nolm.dev", "not an origin: " + site_origin());
    std::fputs(faults.c_str(), stderr);
    // The child has to exit by itself: returning from the statement counts as a failed death test.
    std::exit(faults.empty() ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
  // The tag goes directly after the opening head tag, ahead of the first script. Text without a
  // head gets it at the very front.
  EXPECT_EQ(with_site("<html><head><script src=a></script>", "https://nolm.dev"),
            "<html><head><meta name=\"nolm-site\" content=\"https://nolm.dev\" /><script "
            "src=a></script>");
  EXPECT_EQ(with_site("plain", "https://nolm.dev"),
            "<meta name=\"nolm-site\" content=\"https://nolm.dev\" />plain");
}

// The page's analytics client may reach the service the app names, and
// nothing when analytics are off for the process. The environment changes
// in a process of its own, as above.
TEST(AnalyticsOriginDeathTest, TheNamedServiceIsAdmittedForThePagesClientOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto check = [] {
    const std::string_view hashes[] = {"'sha256-A='"};
    AssetTable table{{}, hashes, {}};
    struct Case {
      const char* name;
      const char* key;
      const char* url;
      const char* off;  // NOLM_NO_ANALYTICS
      bool admitted;
    };
    const Case cases[] = {
        {"a service named", "phc_k", "http://127.0.0.1:6001/", nullptr, true},
        {"no key", nullptr, "http://127.0.0.1:6001/", nullptr, false},
        {"analytics off", "phc_k", "http://127.0.0.1:6001", "1", false},
        {"not an origin", "phc_k", "http://127.0.0.1:6001/x; img-src *", nullptr, false},
    };
    std::string faults;
    for (const auto& c : cases) {
      // A null value removes the variable, so no case inherits from the one before. The last case
      // needs this: with the "1" of "analytics off" still set, it would pass without its address
      // being judged.
      auto set = [](const char* name, const char* value) {
        if (value) {
          ::setenv(name, value, 1);
        } else {
          ::unsetenv(name);
        }
      };
      set("NOLM_ANALYTICS_KEY", c.key);
      set("NOLM_ANALYTICS_URL", c.url);
      set("NOLM_NO_ANALYTICS", c.off);
      for (const std::string& policy : {content_security_policy(table, "/index.html", 1),
                                        desktop_content_security_policy(table, "/index.html")}) {
        // Only the text from "connect-src " to the next ";" is searched, so the origin showing up
        // under another directive does not count as admitted.
        const size_t connect = policy.find("connect-src ");
        const std::string sources = policy.substr(connect, policy.find(';', connect) - connect);
        const bool admitted = sources.find(" http://127.0.0.1:6001") != std::string::npos;
        if (admitted != c.admitted) faults += std::string(c.name) + ": " + policy + "\n";
        if (policy.find("img-src *") != std::string::npos) faults += c.name + std::string(": *\n");
      }
    }
    std::fputs(faults.c_str(), stderr);
    std::exit(faults.empty() ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST(OutsideHosts, TakesOnlyOriginsOfKnownNamesAndReachesThePolicyAndThePage) {
  // Entries are split at commas. The first is valid and loses its slash; the gravatar value
  // contains a space, so its default stays; "nope" is an unknown name; "github" has no value and
  // keeps its default.
  const OutsideHosts fake = outside_hosts_of(
      "githubAvatars=http://127.0.0.1:7001/,gravatar=http://127.0.0.1:7002 "
      "x,nope=http://127.0.0.1:1,github");
  EXPECT_EQ(fake.github_avatars, "http://127.0.0.1:7001");
  EXPECT_EQ(fake.gravatar, "https://gravatar.com");
  EXPECT_EQ(fake.github, "https://github.com");
  // Naming a picture host is what lets the page ask for commit authors'
  // pictures; by default it asks none.
  EXPECT_TRUE(fake.author_pictures);
  // The github host serves no pictures here, so naming it leaves the flag off.
  EXPECT_FALSE(outside_hosts_of("github=http://127.0.0.1:7003").author_pictures);
  EXPECT_EQ(with_hosts("plain", OutsideHosts{}),
            "<meta name=\"nolm-hosts\" "
            "content='{\"githubAvatars\":\"https://avatars.githubusercontent.com\","
            "\"gravatar\":\"https://gravatar.com\",\"github\":\"https://github.com\","
            "\"authorPictures\":false}' />plain");
  ::setenv("NOLM_OUTSIDE_HOSTS", "githubAvatars=http://127.0.0.1:7001", 1);
  AssetTable table{{}, {}, {}};
  const std::string policy = content_security_policy(table, "/index.html", 1);
  ::unsetenv("NOLM_OUTSIDE_HOSTS");
  // The spaces on both sides require the host as a complete source, and the next check shows that
  // the default avatar host is gone.
  EXPECT_NE(policy.find(" http://127.0.0.1:7001 "), std::string::npos) << policy;
  EXPECT_EQ(policy.find("avatars.githubusercontent.com"), std::string::npos) << policy;
}

TEST(AssetReply, AnswersMissingPathsAndUnreadableEntriesWith404) {
  // The path exists in the table but its body cannot be unpacked, which must give the same bytes
  // as a path that is absent.
  const AssetEntry entries[] = {{"/broken.js", "not brotli at all"}};
  AssetTable table{entries, {}, {}};
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nReferrer-Policy: no-referrer\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n";
  EXPECT_EQ(asset_reply(&table, "/broken.js", 1), not_found);
  EXPECT_EQ(asset_reply(&table, "/missing", 1), not_found);
  // A null table is a valid argument and answers 404 even for the root.
  EXPECT_EQ(asset_reply(nullptr, "/", 1), not_found);
}

}  // namespace
}  // namespace nolm::server
