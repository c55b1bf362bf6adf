// Files Linear keeps for issues, fetched from the loopback HTTPS fixture
// standing in for Linear's file host: the size limit declared and found
// while reading, the media type, the addresses refused without a request,
// the status failures, a redirect not followed, and where the key goes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "attachments/media.h"
#include "http/http_client.h"
#include "issues/issue_assets.h"
#include "issues/linear.h"
#include "json/writer.h"
#include "peers/https_fixture.h"
#include "store/data_dir.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::issues {
namespace {

namespace fs = std::filesystem;
using Answer = peers::HttpsFixture::Answer;
using Length = Answer::Length;
using nolm::testing::run;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

constexpr const char* kAssetKey = "lin_api_secret";

class IssueAssetsTest : public ::testing::Test {
 protected:
  IssueAssetsTest() {
    // NOLM_HOME is already set here, as members are built before this body; a data directory
    // remembered from an earlier test would hide it.
    store::forget_data_dir_for_tests();
    fs::create_directories(scratch_ / "home");
    write_file(scratch_ / "home" / "credentials.json",
               nlohmann::json({{"linear", kAssetKey}}).dump());
    http::set_extra_ca_file(files_.certificate().string());
    set_linear_endpoint({.upload_host = "127.0.0.1"});
  }
  ~IssueAssetsTest() override {
    store::forget_data_dir_for_tests();
    http::set_extra_ca_file("");
    set_linear_endpoint({});
  }
  std::string at(const std::string& path) const { return files_.url() + path; }
  Outcome<IssueAsset> fetch(const std::string& path) { return run(fetch_issue_asset(at(path))); }
  // Returning IssueUnavailable rather than Other gives std::unexpected the error type that Outcome
  // is compared with.
  static IssueUnavailable other(const char* detail) { return unavailable::Other{detail}; }

  // Declared first because the members below build their paths from it.
  TempDir scratch_;
  ScopedEnv home_{"NOLM_HOME", (scratch_ / "home").c_str()};
  // The comma expression creates the folder before its path is handed to the server.
  peers::HttpsFixture files_{(fs::create_directories(scratch_ / "files"), scratch_ / "files")};
};

TEST_F(IssueAssetsTest, TheSizeLimitHoldsDeclaredAndWhileReading) {
  // The limit is inclusive: exactly kIssueAssetLimit bytes pass, one more fails.
  const std::string whole(kIssueAssetLimit, 'a');
  const std::string over(kIssueAssetLimit + 1, 'a');
  // A chunked or undeclared body gives no total up front, so there the extra byte can show up only
  // while reading.
  for (Length length : {Length::Declared, Length::Chunked, Length::Undeclared}) {
    SCOPED_TRACE(static_cast<int>(length));
    files_.answer("GET", "/whole", {.body = whole, .content_type = "image/png", .length = length});
    auto fetched = fetch("/whole");
    ASSERT_TRUE(fetched) << compact_json(fetched.error());
    EXPECT_EQ(fetched->bytes, kIssueAssetLimit);
    EXPECT_EQ(fetched->mime, "image/png");
    EXPECT_EQ(fetched->data_url, "data:image/png;base64," + attachments::base64_encode(whole));

    files_.answer("GET", "/over", {.body = over, .content_type = "image/png", .length = length});
    EXPECT_EQ(fetch("/over"), std::unexpected(other("that file is too large")));
  }
  // Declared too large with a short body: refused from the header.
  files_.answer("GET", "/claims", {.body = "tiny", .declared = kIssueAssetLimit + 1});
  EXPECT_EQ(fetch("/claims"), std::unexpected(other("that file is too large")));
}

TEST_F(IssueAssetsTest, TheMediaType) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string mime;
  };
  // A malformed type does not fail the fetch but falls back to application/octet-stream. In a data
  // URL the first comma starts the data, so a header like the text/html one must not be copied
  // into it. The first case loses the blank before the semicolon as well as the parameter.
  const Case cases[] = {
      {"a parameter is cut", "image/svg+xml ; charset=utf-8", "image/svg+xml"},
      {"none", "", "application/octet-stream"},
      {"not a type", "png", "application/octet-stream"},
      {"a data URL carrying more", "text/html,<script>alert(1)</script>",
       "application/octet-stream"},
      {"blanks inside", "image/ png", "application/octet-stream"},
      {"case kept", "Image/PNG", "Image/PNG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files_.answer("GET", "/f", {.body = "x", .content_type = c.content_type});
    auto fetched = fetch("/f");
    ASSERT_TRUE(fetched) << compact_json(fetched.error());
    EXPECT_EQ(fetched->mime, c.mime);
    EXPECT_TRUE(fetched->data_url.starts_with("data:" + c.mime + ";base64,"));
  }
  EXPECT_EQ(asset_mime(std::string_view("\xff/x")), "application/octet-stream");
  // An empty file is a success, and its data URL ends right after the comma.
  files_.answer("GET", "/empty", {.body = "", .content_type = "text/plain"});
  auto empty = fetch("/empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, 0u);
  EXPECT_EQ(empty->data_url, "data:text/plain;base64,");
}

TEST_F(IssueAssetsTest, OnlyLinearsFileHostIsAskedAndOnlyWithTheKey) {
  // Keeps the last colon, so port holds ":" and the number and the refused addresses aim at the
  // running server.
  const std::string port = files_.url().substr(files_.url().rfind(':'));
  // The std::string wrappers matter: a braced list in a range-for needs elements of one type.
  for (const std::string& url :
       {"http://127.0.0.1" + port + "/f", "https://127.0.0.2" + port + "/f",
        "https://a.127.0.0.1" + port + "/f", std::string("not a url"), std::string("/f"),
        "ftp://127.0.0.1" + port + "/f"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(run(fetch_issue_asset(url)),
              std::unexpected(other("that file is not hosted by Linear")));
  }
  EXPECT_TRUE(files_.requests().empty());
  // The host must match as a whole: neither a subdomain nor a longer name that begins with it
  // passes.
  EXPECT_TRUE(is_linear_upload_url("https://uploads.linear.app/a/b.png", "uploads.linear.app"));
  EXPECT_FALSE(is_linear_upload_url("https://x.uploads.linear.app/a", "uploads.linear.app"));
  EXPECT_FALSE(
      is_linear_upload_url("https://uploads.linear.app.evil.test/a", "uploads.linear.app"));

  files_.answer("GET", "/f", {.body = "x"});
  ASSERT_TRUE(fetch("/f"));
  auto seen = files_.requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string whole = seen[0].path + seen[0].headers + "\r\n" + seen[0].body;
  // If the key were missing, key_at + 1 would wrap to 0 and the second search would pass, so the
  // header check is needed too.
  const size_t key_at = whole.find(kAssetKey);
  EXPECT_NE(whole.find("\r\nAuthorization: lin_api_secret\r\n"), std::string::npos) << whole;
  EXPECT_EQ(whole.find(kAssetKey, key_at + 1), std::string::npos) << "the key only there";

  // The key is looked up again for the next fetch: with the file gone it fails, and the request
  // count stays at 1.
  fs::remove(scratch_ / "home" / "credentials.json");
  EXPECT_EQ(fetch("/f"), std::unexpected(IssueUnavailable(unavailable::NotConnected{})));
  EXPECT_EQ(files_.requests().size(), 1u);
}

TEST_F(IssueAssetsTest, StatusFailuresAndARedirectNotFollowed) {
  struct Case {
    int status;
    IssueUnavailable failure;
  };
  const Case cases[] = {
      {401, unavailable::Unauthorized{}},
      {403, unavailable::Unauthorized{}},
      {404, other("Linear answered 404 Not Found")},
      {500, other("Linear answered 500 Internal Server Error")},
      {302, other("Linear answered 302 Found")},
      {599, other("Linear answered 599 <unknown status code>")},
  };
  // This target would answer with a body, so following the 302 would give an asset instead of the
  // expected failure.
  files_.answer("GET", "/elsewhere", {.body = "followed"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    files_.answer("GET", "/s",
                  {.status = c.status, .body = "no", .headers = {"Location: " + at("/elsewhere")}});
    EXPECT_EQ(fetch("/s"), std::unexpected(c.failure));
    // The status is judged before the declared length.
    files_.answer("GET", "/s",
                  {.status = c.status, .body = "no", .declared = kIssueAssetLimit + 1});
    EXPECT_EQ(fetch("/s"), std::unexpected(c.failure));
  }
  for (const auto& r : files_.requests()) EXPECT_EQ(r.path, "/s");

  // The call passes a whole new endpoint value, so upload_host has to be named again. The answer
  // comes after 2000 ms against a limit of 200 ms, and the timeout is reported as Offline.
  set_linear_endpoint({.limit = std::chrono::milliseconds(200), .upload_host = "127.0.0.1"});
  files_.answer("GET", "/slow", {.body = "x", .delay = std::chrono::milliseconds(2000)});
  auto slow = fetch("/slow");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(std::holds_alternative<unavailable::Offline>(slow.error()));
}

}  // namespace
}  // namespace nolm::issues
