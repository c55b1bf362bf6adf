// The window's Qt-free rules: links, the asset scope, geometry, the policy.
#include <gtest/gtest.h>

#include "desktop/rules/rules.h"
#include "support/temp_dir.h"

namespace nolm::desktop {
namespace {

namespace fs = std::filesystem;

// The answer depends on the address and on the frame. An asset address may load in a subframe but
// not replace the page, while a file address is refused in both.
TEST(DesktopRules, LinksStayGoOutsideOrAreRefused) {
  struct Case {
    std::string_view url;
    bool main_frame;
    LinkGo go;
  };
  const Case cases[] = {
      {"nolm-app://app/", true, LinkGo::Stay},
      {"nolm-app://app/index.html?x=1", true, LinkGo::Stay},
      {"nolm-app://app", true, LinkGo::Stay},
      {"nolm-app://apple/", true, LinkGo::Refuse},
      {"nolm-app://other/", true, LinkGo::Refuse},
      {"https://example.invalid/x", true, LinkGo::Outside},
      {"HTTP://example.invalid", true, LinkGo::Outside},
      {"mailto:a@b.c", true, LinkGo::Outside},
      {"tel:+1234", true, LinkGo::Outside},
      {"file:///etc/passwd", true, LinkGo::Refuse},
      {"javascript:alert(1)", true, LinkGo::Refuse},
      {"nolm-asset://localhost/tmp/a.png", true, LinkGo::Refuse},
      {"nolmserver://localhost/?server=a&path=/x", true, LinkGo::Refuse},
      {"nolm-asset://localhost/tmp/a.png", false, LinkGo::Stay},
      {"file:///etc/passwd", false, LinkGo::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(link_rule(c.url, c.main_frame), c.go) << c.url;
}

TEST(DesktopRules, AssetAddressesRoundTripTheirPaths) {
  // The second path really contains "%25". Its percent sign has to be escaped too, or reading the
  // address back would give "%" in its place. An unescaped ? or # would cut the path short.
  for (std::string path : {"/a/b c.png", "/x/%25/ü.mp4", "/q?#"}) {
    auto url = asset_url(path);
    EXPECT_TRUE(url.starts_with("nolm-asset://localhost/")) << url;
    EXPECT_EQ(asset_url_path(url), path) << url;
  }
  // Refused in turn: another host, an escape cut off after one digit, and an encoded NUL, which
  // would end the path early in a C call.
  EXPECT_EQ(asset_url_path("nolm-asset://elsewhere/a"), std::nullopt);
  EXPECT_EQ(asset_url_path("nolm-asset://localhost/a%2"), std::nullopt);
  EXPECT_EQ(asset_url_path("nolm-asset://localhost/a%00b"), std::nullopt);
}

TEST(DesktopRules, TheScopeIsTheAttachmentAndRecordingFolders) {
  nolm::testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path data = dir.path() / "data";
  // The third member lists single files admitted by exact path, wherever they lie.
  AssetScope scope{home, data, {dir.path() / "video.mp4"}};
  struct Case {
    fs::path path;
    bool in;
  };
  // What lies beneath the folders is in scope, the attachments folder itself is not. Under
  // .nolm-worktrees one named level has to come first: w1/attachments/p.png is in,
  // attachments/p.png is out.
  const Case cases[] = {
      {home / ".nolm/attachments/a/b/c.png", true},
      {home / ".nolm/attachments", false},
      {home / ".nolm/browser/recordings/r.webm", true},
      {home / ".nolm-dev/attachments/x", true},
      {home / ".nolm/sessions/s/log.jsonl", false},
      {home / ".nolm-worktrees/w1/attachments/p.png", true},
      {home / ".nolm-worktrees/w1/browser/recordings/v.mp4", true},
      {home / ".nolm-worktrees/w1/src/main.c", false},
      {home / ".nolm-worktrees/attachments/p.png", false},
      {data / "attachments/p.png", true},
      {data / "browser/recordings/v.mp4", true},
      {data / "serve-token", false},
      {dir.path() / "video.mp4", true},
      {dir.path() / "other.mp4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_asset_scope(scope, c.path), c.in) << c.path;
  // The same path that was admitted above is out once no data directory is given.
  AssetScope no_data{home, std::nullopt, {}};
  EXPECT_FALSE(in_asset_scope(no_data, data / "attachments/p.png"));
}

// A negative position survives the round trip, as a screen may lie above or left of the main one.
// A width of 100 or a missing height refuses the whole record instead of mending one field.
TEST(DesktopRules, GeometryReadsWhatItWritesAndRefusesTheRest) {
  WindowGeometry g{10, -20, 1300, 900, true};
  auto back = read_window_geometry(write_window_geometry(g));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->x, 10);
  EXPECT_EQ(back->y, -20);
  EXPECT_EQ(back->width, 1300);
  EXPECT_EQ(back->height, 900);
  EXPECT_TRUE(back->maximized);
  for (std::string_view bad : {"", "{", "not json", R"({"x":1,"y":2,"width":100,"height":900})",
                               R"({"x":1,"y":2,"width":1200})"})
    EXPECT_EQ(read_window_geometry(bad), std::nullopt) << bad;
}

// A policy in a meta tag does not cover scripts that come before it, so its place in the page
// matters. Its double quotes become &quot; or they would end the content attribute.
TEST(DesktopRules, ThePolicyGoesBeforeTheFirstScript) {
  auto page = with_policy("<head><meta charset=\"UTF-8\" /><script>boot()</script></head>",
                          "default-src 'none'; x \"y\"");
  EXPECT_EQ(page,
            "<head><meta charset=\"UTF-8\" /><meta http-equiv=\"Content-Security-Policy\" "
            "content=\"default-src 'none'; x &quot;y&quot;\" /><script>boot()</script></head>");
  // The port is accepted alone or after a host; a colon with nothing behind it gives no port.
  EXPECT_EQ(debugging_port("127.0.0.1:9222"), "9222");
  EXPECT_EQ(debugging_port("9333"), "9333");
  EXPECT_EQ(debugging_port("host:"), std::nullopt);
}

// The ampersand of a text that already looks escaped is escaped again, so "&amp;" is shown as
// those five characters and not as "&". Quotes and letters outside ASCII pass unchanged.
TEST(DesktopRules, NotificationTextEscapesMarkupOnly) {
  struct Case {
    std::string_view text, sent;
  } cases[] = {
      {"", ""},
      {"Fix <b>bold</b> & co", "Fix &lt;b&gt;bold&lt;/b&gt; &amp; co"},
      {"&amp; stays text", "&amp;amp; stays text"},
      {"quotes \" ' and ü", "quotes \" ' and ü"},
  };
  for (const auto& c : cases) EXPECT_EQ(notification_text(c.text), c.sent) << c.text;
}

// The limit is inclusive: 8000 by 8000 is exactly 64,000,000, and one more row makes 64,008,000.
// Two sides of 2 to the 40th multiply to 2 to the 80th, which does not fit 64 bits, so a plain
// product can't decide this case. A side of zero is refused.
TEST(DesktopRules, PastedImagesUpTo64MegapixelsFit) {
  struct Case {
    long long width, height;
    bool fits;
  } cases[] = {
      {8000, 8000, true},    {64000000, 1, true},           {8000, 8001, false},
      {10000, 10000, false}, {1LL << 40, 1LL << 40, false}, {0, 10, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pasted_image_fits(c.width, c.height), c.fits) << c.width << "x" << c.height;
}

}  // namespace
}  // namespace nolm::desktop
