// The update check against a release site on loopback (the HTTPS fixture)
// whose packages are signed with Debian's minisign and a key made here.
#include <sodium.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>

#include "http/http_client.h"
#include "peers/https_fixture.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "updater/check.h"
#include "updater/install_update.h"
#include "updater/signature.h"

namespace nolm::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolm::peers::HttpsFixture;
using nolm::testing::ScopedEnv;
using nolm::testing::slurp;
using nolm::testing::TempDir;
using nolm::testing::write_file;
using Answer = HttpsFixture::Answer;

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // Drops the NUL that sodium counts in the encoded length, so that it does not end up inside the
  // feed's JSON or the key setting.
  out.resize(out.size() - 1);
  return out;
}

// Gives minisign's exit code, with its output in the log for the failure message. Callers have to
// check the code, since the files they read next exist only if it is 0.
int run_minisign(const std::vector<std::string>& args, const fs::path& log) {
  auto program =
      testing::start_program_at("/usr/bin/minisign", args, testing::environment_with({}), log);
  return program.wait(60s);
}

// A minisign key pair made by minisign itself, without a password.
class Minisign {
 public:
  explicit Minisign(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder_);
    // The pair is made without a password so that neither this step nor a later signing stops to
    // ask for one, which nobody would answer here.
    EXPECT_EQ(run_minisign({"-G", "-W", "-p", (folder_ / "key.pub").string(), "-s",
                            (folder_ / "key.sec").string()},
                           folder_ / "minisign.log"),
              0)
        << slurp(folder_ / "minisign.log");
  }
  // The updater's key setting: base64 of the public-key file.
  std::string public_key() const { return base64(slurp(folder_ / "key.pub")); }

  // The feed's signature text: base64 of the ".sig" file.
  std::string sign(std::string_view package, const std::string& comment, bool legacy = false) {
    // The counter gives each signing its own file name, so a package or signature from an earlier
    // call cannot be picked up by mistake.
    const fs::path file = folder_ / ("package-" + std::to_string(++count_));
    write_file(file, package);
    std::vector<std::string> args{"-S", "-s",   (folder_ / "key.sec").string(), "-m", file.string(),
                                  "-t", comment};
    // Asks for the legacy form, in which the package itself is signed and not its digest.
    if (legacy) args.push_back("-l");
    EXPECT_EQ(run_minisign(args, folder_ / "minisign.log"), 0) << slurp(folder_ / "minisign.log");
    // Minisign puts the signature next to the signed file under the added ".minisig" ending. Both
    // files are removed once read, so packages do not pile up in the key folder.
    std::string sig = slurp(file.string() + ".minisig");
    fs::remove(file);
    fs::remove(file.string() + ".minisig");
    return base64(sig);
  }
  // Writes the version as the last tab-separated field of the trusted comment. Passing a version
  // other than the one in the feed gives a genuine signature for the wrong release.
  std::string sign_for(std::string_view package, const std::string& version, bool legacy = false) {
    return sign(package, "timestamp:1767225600\tfile:nolm-linux-x86_64.tar.gz\tversion:" + version,
                legacy);
  }

 private:
  fs::path folder_;
  int count_ = 0;
};

// Held through a shared pointer, so that the emitter's copy keeps the list and its lock alive for
// as long as the emitter itself lives.
struct Seen {
  std::mutex lock;
  std::vector<std::string> payloads;  // guarded by lock
};

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's certificate is not one the system knows, so the HTTP client is told about it
    // before the first request. The setting belongs to the process, hence the reset in TearDown.
    http::set_extra_ca_file(site_.certificate().string());
    reset_pending_update_for_tests();
  }
  void TearDown() override {
    reset_pending_update_for_tests();
    http::set_extra_ca_file("");
  }

  CheckSettings settings() const {
    CheckSettings s;
    s.stable_feed = site_.url() + "/nolm/stable.json";
    s.beta_feed = site_.url() + "/nolm/beta.json";
    s.public_key = key_.public_key();
    // The floor for the tests that use these settings: 0.38.1 itself and anything older in the
    // feed is no update, 0.38.5 and 0.39.0 are.
    s.own_version = "0.38.1";
    s.user_agent = "nolm-updater/0.38.1";
    return s;
  }
  Result<> check(UpdateChannel channel = UpdateChannel::Stable) {
    return check_with(settings(), channel);
  }
  Result<> check_with(CheckSettings s, UpdateChannel channel = UpdateChannel::Stable) {
    // The list is captured by its shared pointer and not through the fixture. The event name is
    // checked for each payload, so the tests need to compare only the payload text.
    auto emit = [seen = seen_](std::string_view event, std::string_view payload) -> Result<> {
      EXPECT_EQ(event, "update_status");
      std::lock_guard guard(seen->lock);
      seen->payloads.emplace_back(payload);
      return {};
    };
    return runtime::block_on(check_for_update(std::move(s), channel, emit));
  }
  // Hands over the payloads and empties the list in one locked step. Each call therefore returns
  // what came since the last one, and a call whose result is ignored simply discards earlier
  // events.
  std::vector<std::string> events() {
    std::lock_guard guard(seen_->lock);
    return std::exchange(seen_->payloads, {});
  }
  // A per-platform feed naming the package at `path`.
  std::string feed(const std::string& version, const std::string& signature,
                   const std::string& path = "/pkg/nolm.tar.gz",
                   const std::string& key = "linux-x86_64") {
    // The signature and the address go in unchecked, so a test can announce a release that does
    // not fit its package, or one for another platform.
    nlohmann::json doc{
        {"version", version},
        {"notes", "Faster merges."},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms", {{key, {{"url", site_.url() + path}, {"signature", signature}}}}}};
    return doc.dump();
  }
  // Signs the package for the same version that the feed announces, so the pair is accepted. A
  // caller's Answer can set chunks, length and headers, but its body and content type are
  // overwritten here.
  void publish(const std::string& version, const std::string& package, Answer how = {}) {
    site_.answer("GET", "/nolm/stable.json",
                 {.body = feed(version, key_.sign_for(package, version))});
    how.body = package;
    how.content_type = "application/octet-stream";
    site_.answer("GET", "/pkg/nolm.tar.gz", how);
  }
  std::optional<std::string> pending_version() {
    auto pending = pending_update();
    EXPECT_TRUE(pending);
    // There are two levels to look through: the outer result fails when the pending slot cannot be
    // read, and the inner value is empty when nothing is pending. Only the first counts as a test
    // failure.
    if (!pending || !*pending) return std::nullopt;
    return (*pending)->update.version;
  }
  std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : site_.requests()) n += r.path == path;
    return n;
  }

  // The site and the keys both live inside the temporary folder, so it has to be declared, and
  // thereby built, before them.
  TempDir scratch_;
  HttpsFixture site_{scratch_.path()};
  Minisign key_{scratch_ / "keys"};
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

std::vector<int> percents(const std::vector<std::string>& payloads) {
  std::vector<int> out;
  for (const auto& p : payloads) {
    auto j = nlohmann::json::parse(p);
    // The opening event carries a null percent and is left out, so an empty result means that no
    // percentage was told at all.
    if (j["state"] == "downloading" && !j["percent"].is_null()) out.push_back(j["percent"]);
  }
  return out;
}

TEST_F(UpdateCheck, ANewerReleaseIsDownloadedWithProgressAndKept) {
  const std::string package(300000, 'p');
  // The package is sent in pieces of 1000 bytes, a third of a percent each, so many pieces fall
  // within one whole percentage and must not be told again.
  publish("0.39.0", package, {.chunk = 1000});
  ASSERT_TRUE(check());
  auto seen = events();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), R"({"state":"downloading","version":"0.39.0","percent":null})");
  EXPECT_EQ(seen.back(), R"({"state":"ready","version":"0.39.0","notes":"Faster merges."})");
  const auto told = percents(seen);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), 100);
  // Strictly rising values rule out both a repeated percentage and one that falls back.
  for (size_t i = 1; i < told.size(); ++i) EXPECT_LT(told[i - 1], told[i]);  // each once
  // The two events beside the percentages are the opening one with a null percent and the closing
  // "ready".
  EXPECT_EQ(seen.size(), told.size() + 2);
  auto pending = pending_update();
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ((*pending)->update.version, "0.39.0");
  EXPECT_EQ((*pending)->update.notes, "Faster merges.");
  EXPECT_EQ((*pending)->update.url, site_.url() + "/pkg/nolm.tar.gz");
  EXPECT_EQ(*(*pending)->bytes, package);

  // The requests as the release site sees them.
  for (const auto& r : site_.requests()) {
    EXPECT_NE(r.headers.find("User-Agent: nolm-updater/0.38.1"), std::string::npos) << r.headers;
    const char* accept =
        r.path.ends_with(".json") ? "Accept: application/json" : "Accept: application/octet-stream";
    EXPECT_NE(r.headers.find(accept), std::string::npos) << r.headers;
  }

  // Asked again: nothing newer than what is pending.
  ASSERT_TRUE(check());
  EXPECT_TRUE(events().empty());
  // The feed was asked a second time, but the count shows that the package was not downloaded
  // again.
  EXPECT_EQ(requests_to("/pkg/nolm.tar.gz"), 1u);

  // A newer release while one is pending: fetched without progress, then ready.
  const std::string newer(5000, 'n');
  // A pre-release is taken from the stable feed here because 0.40.0-beta.1 ranks above the pending
  // 0.39.0. The channel chooses which feed is asked; it does not filter the versions found there.
  publish("0.40.0-beta.1", newer);
  ASSERT_TRUE(check());
  EXPECT_EQ(events(),
            std::vector<std::string>{
                R"({"state":"ready","version":"0.40.0-beta.1","notes":"Faster merges."})"});
  EXPECT_EQ(pending_version(), "0.40.0-beta.1");
}

// Percentages are cut down, not rounded: two of three bytes give 66. With a total of 1000, the
// first byte tells 0, the next two tell nothing new, the tenth brings 1 and the last chunk 100.
// Three bytes of an announced two would be 150, which is held at 100 and so not told a second
// time.
TEST(DownloadProgress, WholePercentagesEachOnce) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> total;
    std::vector<std::size_t> chunks;
    std::vector<std::optional<int>> told;  // per chunk; none: no event
  } cases[] = {
      {"a third at a time", 3, {1, 1, 1}, {33, 66, 100}},
      {"several chunks within one percentage", 1000, {1, 1, 1, 7, 990}, {0, {}, {}, 1, 100}},
      {"no total", std::nullopt, {5, 5}, {{}, {}}},
      {"a zero total", 0, {5}, {{}}},
      {"more than announced stays at 100", 2, {2, 1}, {100, {}}},
  };
  for (const auto& c : cases) {
    // The progress adds up the chunks and remembers what it told last, so each case needs a fresh
    // one.
    DownloadProgress progress;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      auto p = progress.next(c.chunks[i], c.total);
      EXPECT_EQ(p ? std::optional<int>(*p) : std::nullopt, c.told[i]) << c.name << " chunk " << i;
    }
  }
}

// Each of these answers counts as a successful check that found nothing. The events, downloads and
// pending version are examined once at the end, which covers all four answers together.
TEST_F(UpdateCheck, FeedAnswersThatAreNoUpdate) {
  const std::string package = "package";
  // 204: nothing to read.
  site_.answer("GET", "/nolm/stable.json", {.status = 204, .body = ""});
  EXPECT_TRUE(check());
  // The program's own version.
  site_.answer("GET", "/nolm/stable.json",
               {.body = feed("0.38.1", key_.sign_for(package, "0.38.1"))});
  EXPECT_TRUE(check());
  // Older.
  site_.answer("GET", "/nolm/stable.json",
               {.body = feed("v0.37.9", key_.sign_for(package, "0.37.9"))});
  EXPECT_TRUE(check());
  // No entry for this platform: a log line, no event.
  site_.answer("GET", "/nolm/stable.json",
               {.body = feed("0.39.0", key_.sign_for(package, "0.39.0"), "/pkg/nolm.tar.gz",
                             "windows-x86_64")});
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(check());
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // The log line lists the keys that were looked for, not the ones the feed offered, so it shows
  // what an entry would have to be called.
  EXPECT_NE(logged.find("[update] no entry for [\"linux-x86_64\"]\n"), std::string::npos) << logged;
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(requests_to("/pkg/nolm.tar.gz"), 0u);
  EXPECT_EQ(pending_version(), std::nullopt);
}

TEST_F(UpdateCheck, FeedDocumentsReadOrRefused) {
  const std::string package = "the package";
  site_.answer("GET", "/pkg/nolm.tar.gz", {.body = package, .content_type = ""});
  const std::string sig = key_.sign_for(package, "0.39.0");
  const std::string pkg = site_.url() + "/pkg/nolm.tar.gz";
  // No answer is set for this path. It is the top-level address in the row that also has a
  // platforms table, so a request to it would mean that the wrong one of the two was chosen.
  const std::string missing = site_.url() + "/pkg/missing.tar.gz";
  const nlohmann::json platforms{{"linux-x86_64", {{"url", pkg}, {"signature", sig}}}};
  // Rows that stop after the body keep status 200 and an empty error, which marks them as
  // accepted. The array row gives a release by position: version first, address and signature
  // last, and three nulls between them.
  struct Case {
    const char* name;
    std::string body;
    int status = 200;
    std::string error;  // empty: found and downloaded; else the failure's start
  } cases[] = {
      {"leading v", nlohmann::json{{"version", "v0.39.0"}, {"platforms", platforms}}.dump()},
      {"name for version", nlohmann::json{{"name", "vv0.39.0"}, {"platforms", platforms}}.dump()},
      {"the six-value array",
       nlohmann::json::array({"0.39.0", nullptr, nullptr, nullptr, pkg, sig}).dump()},
      {"platforms beside a top-level pair", nlohmann::json{{"version", "0.39.0"},
                                                           {"platforms", platforms},
                                                           {"url", missing},
                                                           {"signature", "bm90IGl0"}}
                                                .dump()},
      {"the single-package form",
       nlohmann::json{{"version", "0.39.0"}, {"url", pkg}, {"signature", sig}}.dump()},
      {"500", "{}", 500, "Could not fetch a valid release JSON from the remote"},
      {"a key given twice", R"({"version":"0.39.0","version":"0.39.0","url":")" + pkg + "\"}", 200,
       "duplicate field `version`"},
      {"version and name", R"({"version":"0.39.0","name":"0.39.0","url":")" + pkg + "\"}", 200,
       "duplicate field `version`"},
      {"no version", nlohmann::json{{"platforms", platforms}}.dump(), 200,
       "missing field `version`"},
      {"not a version", nlohmann::json{{"version", "0.39"}, {"platforms", platforms}}.dump(), 200,
       "invalid value for `version`"},
      {"a bad pub_date",
       nlohmann::json{{"version", "0.39.0"}, {"pub_date", "yesterday"}, {"platforms", platforms}}
           .dump(),
       200, "invalid value for `pub_date`: "},
      {"no platforms and no url", nlohmann::json{{"version", "0.39.0"}, {"signature", sig}}.dump(),
       200, "the `url` field was not set on the updater response"},
      {"no signature", nlohmann::json{{"version", "0.39.0"}, {"url", pkg}}.dump(), 200,
       "the `signature` field was not set on the updater response"},
      {"not JSON", "<html>", 200, "expected value"},
  };
  for (const auto& c : cases) {
    // Without this, 0.39.0 would still be pending from an earlier accepted row, the same version
    // would not count as newer, and nothing would be downloaded.
    reset_pending_update_for_tests();
    site_.answer("GET", "/nolm/stable.json", {.status = c.status, .body = c.body});
    auto checked = check();
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
      EXPECT_EQ(pending_version(), "0.39.0") << c.name;
      // Only the last event is compared, because download progress comes before it. None of the
      // accepted documents has notes, so they arrive as null.
      EXPECT_EQ(events().back(), R"({"state":"ready","version":"0.39.0","notes":null})") << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      // Some rows give just the beginning of the message, where the rest depends on the value or
      // on the parser's words.
      EXPECT_TRUE(checked.error().starts_with(c.error)) << c.name << ": " << checked.error();
      EXPECT_EQ(pending_version(), std::nullopt) << c.name;
      // These documents fail while the feed is still being read, so not even the opening
      // "downloading" event may have been sent.
      EXPECT_TRUE(events().empty()) << c.name;
    }
  }
  EXPECT_EQ(requests_to("/pkg/missing.tar.gz"), 0u);
}

TEST_F(UpdateCheck, OnlyTheChannelsFeedIsAskedAndOnlyOverHttps) {
  site_.answer("GET", "/nolm/beta.json", {.status = 204, .body = ""});
  site_.answer("GET", "/nolm/stable.json", {.status = 204, .body = ""});
  ASSERT_TRUE(check(UpdateChannel::Beta));
  EXPECT_EQ(requests_to("/nolm/beta.json"), 1u);
  EXPECT_EQ(requests_to("/nolm/stable.json"), 0u);
  ASSERT_TRUE(check(UpdateChannel::Stable));
  // The count is still 1 after the second check, so asking the stable channel did not touch the
  // beta feed.
  EXPECT_EQ(requests_to("/nolm/beta.json"), 1u);
  EXPECT_EQ(requests_to("/nolm/stable.json"), 1u);

  CheckSettings plain = settings();
  // The expected error speaks of the protocol and not of a failed connection, which shows that the
  // address is turned down for its scheme.
  plain.stable_feed = "http://127.0.0.1:1/nolm/stable.json";
  const std::size_t before = site_.request_count();
  EXPECT_EQ(check_with(plain),
            std::unexpected(std::string(
                "The configured updater endpoint must use a secure protocol like `https`.")));
  EXPECT_EQ(site_.request_count(), before);
}

// The address is parsed again once filled in; one that no longer parses is
// refused by the HTTP client, in its own words, before anything is sent.
TEST_F(UpdateCheck, AFilledAddressThatDoesNotParseFailsAsTheHttpClientFailsIt) {
  CheckSettings s = settings();
  // The space is what spoils the address: the template alone parses, but the filled one is
  // expected to read ".../0.38.1 beta.json".
  s.own_version = "0.38.1 beta";
  s.stable_feed = site_.url() + "/nolm/{{current_version}}.json";
  const std::string filled = site_.url() + "/nolm/0.38.1 beta.json";
  // The client is called directly with the same address to learn its own error text. Comparing
  // with that, and not with a fixed string, keeps the test valid if the client words it
  // differently.
  auto fetched = runtime::block_on(http::http_fetch(
      {filled, {}, "nolm-updater/0.38.1"}, [](long, const auto&) -> Result<> { return {}; },
      [](std::string_view) -> Result<> { return {}; }));
  ASSERT_FALSE(fetched);
  const std::size_t before = site_.request_count();
  auto checked = check_with(s);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), fetched.error());
  EXPECT_EQ(site_.request_count(), before);
}

TEST_F(UpdateCheck, RedirectsAreFollowedAndTheFeedStaysOnHttps) {
  const std::string package = "a redirected package";
  // The feed is redirected with a path only and the package with a full address, so both forms of
  // the Location header are followed, on both kinds of request.
  site_.answer("GET", "/nolm/stable.json",
               {.status = 302, .body = "moved", .headers = {"Location: /feeds/stable.json"}});
  site_.answer("GET", "/feeds/stable.json",
               {.body = feed("0.39.0", key_.sign_for(package, "0.39.0"), "/pkg/latest")});
  site_.answer("GET", "/pkg/latest",
               {.status = 301,
                .body = "moved",
                .headers = {"Location: " + site_.url() + "/pkg/nolm.tar.gz"}});
  site_.answer("GET", "/pkg/nolm.tar.gz", {.body = package, .content_type = ""});
  ASSERT_TRUE(check());
  EXPECT_EQ(pending_version(), "0.39.0");

  // A feed sent on to plain http is not followed.
  reset_pending_update_for_tests();
  // The pending update was cleared first, so an empty slot afterwards shows that this check
  // brought nothing. The refusal names the address it would have been sent to.
  site_.answer(
      "GET", "/nolm/stable.json",
      {.status = 302, .body = "moved", .headers = {"Location: http://127.0.0.1:1/stable.json"}});
  EXPECT_EQ(check(), std::unexpected(std::string(
                         "refused to follow the redirect to http://127.0.0.1:1/stable.json")));
  EXPECT_EQ(pending_version(), std::nullopt);
}

TEST(FeedAddress, PlaceholdersFilledPlainAndEncoded) {
  const UpdateTarget linux_target;
  EXPECT_EQ(platform_keys(linux_target), std::vector<std::string>{"linux-x86_64"});
  // The key with the bundle type comes first and the plain platform key second. A target without a
  // bundle type has just the plain one.
  EXPECT_EQ(platform_keys(UpdateTarget{"windows", "x86_64", "nsis"}),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  // The "+" of build metadata is filled in as "%2B", and a target without a bundle type fills its
  // placeholder with "unknown".
  EXPECT_EQ(fill_feed_address("https://h/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}",
                              "1.2.3+build.4", linux_target),
            "https://h/linux/x86_64/1.2.3%2Bbuild.4?b=unknown");
  // Placeholders whose braces are already percent-encoded, "%7B" for "{" and "%7D" for "}", are
  // filled in the same way.
  EXPECT_EQ(
      fill_feed_address("https://h/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/%7B%7Bbundle_type%7D%7D",
                        "1.0.0", UpdateTarget{"windows", "x86_64", "msi"}),
      "https://h/windows-x86_64/msi");
  EXPECT_EQ(fill_feed_address("https://h/nolm/stable.json", "1.0.0", linux_target),
            "https://h/nolm/stable.json");
}

TEST_F(UpdateCheck, PackageLengthsAsAnnounced) {
  const std::string hundred(100, 'h');
  struct Case {
    const char* name;
    std::string header;  // empty: none
    bool percentages;
  } cases[] = {
      {"no Content-Length", "", false},
      {"+100", "Content-Length: +100", true},
      {"1e3", "Content-Length: 1e3", false},
      {"-5", "Content-Length: -5", false},
      {"above 64 bits", "Content-Length: 184467440737095516160", false},
  };
  for (const auto& c : cases) {
    reset_pending_update_for_tests();
    // The fixture is told not to declare a length itself, so that the header from the table is the
    // one announcement the client sees.
    Answer how{.length = Answer::Length::Undeclared};
    if (!c.header.empty()) how.headers = {c.header};
    publish("0.39.0", hundred, how);
    auto checked = check();
    ASSERT_TRUE(checked) << c.name << ": " << checked.error();
    auto seen = events();
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.front(), R"({"state":"downloading","version":"0.39.0","percent":null})");
    EXPECT_EQ(seen.back(), R"({"state":"ready","version":"0.39.0","notes":"Faster merges."})");
    if (c.percentages) {
      // "+100" is read as 100, which is exactly the size of the package, so the percentages have
      // to finish at 100.
      EXPECT_EQ(percents(seen).back(), 100) << c.name;
    } else {
      // With no usable length there is just the opening event and "ready". A length that cannot be
      // read counts as no length at all, and the download still succeeds.
      EXPECT_EQ(seen.size(), 2u) << c.name;
    }
    EXPECT_EQ(pending_version(), "0.39.0") << c.name;
  }
  // Read strictly: an optional "+" and digits that fit in 64 bits.
  EXPECT_EQ(http::content_length_value("+100"), 100u);
  // This is the largest 64-bit value. The number one higher is in the list of refused texts below,
  // so an overflow gives no value instead of wrapping to 0.
  EXPECT_EQ(http::content_length_value("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "1e3", "-5", " 5", "0x10", "18446744073709551616"})
    EXPECT_EQ(http::content_length_value(bad), std::nullopt) << bad;
}

TEST_F(UpdateCheck, RefusedPackagesLeaveThePendingUpdateAsItWas) {
  const std::string earlier = "earlier package";
  // 0.38.5 lies between the program's own 0.38.1 and the announced 0.39.0. Each row below is
  // therefore worth downloading, and each refusal has an earlier update that it must leave in
  // place.
  publish("0.38.5", earlier);
  ASSERT_TRUE(check());
  ASSERT_EQ(pending_version(), "0.38.5");
  // Discards the events of the setup. Its "ready" would otherwise be found by the loop that
  // expects none.
  events();

  const std::string package = "the new package";
  Minisign other(scratch_ / "other-key");
  std::string changed = package;
  // Flips one bit of the fourth byte, a space that becomes "!", so the served package has the same
  // length as the signed one.
  changed[3] ^= 1;
  // The trusted comment edited after signing: its global signature fails.
  auto edited = [&] {
    std::string file = key_.sign_for(package, "0.39.0");
    // Decoded text is shorter than its base64 form, so the encoded size is room enough; n then
    // gives the real length.
    std::string text(file.size(), '\0');
    size_t n = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), file.data(),
                      file.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL);
    text.resize(n);
    // Both texts are 20 characters and the version field is left alone. The refusal therefore has
    // to come from the signature over the comment and not from the comparison of versions.
    text.replace(text.find("timestamp:1767225600"), 20, "timestamp:1767225601");
    return base64(text);
  }();
  // An empty served text stands for a 404. In the last row package, key and both signatures are
  // genuine and only the signed version differs from the announced one: it keeps an older signed
  // package from being offered under a newer number.
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    std::string error;  // the failure's start
  } cases[] = {
      {"a 404", "", "", "`Download request failed with status: 404 Not Found`"},
      {"one byte changed", changed, key_.sign_for(package, "0.39.0"),
       "the update's signature does not match its package"},
      {"another key", package, other.sign_for(package, "0.39.0"),
       "the update was signed with another key"},
      {"not base64", package, "not*base64", "the update's signature is not valid base64: "},
      {"not UTF-8", package, base64("\xff\xfe\xfd"),
       "the update's signature could not be decoded; it must be the base64 contents of the "
       "`.sig` file"},
      {"an edited trusted comment", package, edited,
       "the update's trusted comment does not match its signature"},
      {"signed for another version", package, key_.sign_for(package, "0.38.9"),
       "The update was signed for version 0.38.9 but the update endpoint announced version "
       "0.39.0. The endpoint response may have been tampered with to force installing a "
       "different release."},
  };
  for (const auto& c : cases) {
    site_.answer("GET", "/nolm/stable.json", {.body = feed("0.39.0", c.signature)});
    if (c.served.empty())
      site_.answer("GET", "/pkg/nolm.tar.gz", {.status = 404, .body = "gone"});
    else
      site_.answer("GET", "/pkg/nolm.tar.gz", {.body = c.served, .content_type = ""});
    auto checked = check();
    ASSERT_FALSE(checked) << c.name;
    EXPECT_TRUE(checked.error().starts_with(c.error)) << c.name << ": " << checked.error();
    EXPECT_EQ(pending_version(), "0.38.5") << c.name;
    // Progress events are allowed, since most of these refusals follow a finished download. What
    // must not appear is "ready", which would offer a package that was refused.
    for (const auto& e : events()) EXPECT_EQ(e.find("ready"), std::string::npos) << c.name;
  }

  // The legacy form, and a version named with a leading "v", are accepted.
  site_.answer("GET", "/nolm/stable.json",
               {.body = feed("0.39.0", key_.sign(package, "version:v0.39.0", true))});
  site_.answer("GET", "/pkg/nolm.tar.gz", {.body = package, .content_type = ""});
  ASSERT_TRUE(check());
  EXPECT_EQ(pending_version(), "0.39.0");
}

// The field counts only at the start of a tab-separated part, so "file:version:1.2.0" is passed
// over. A comment without the field holds for whatever version is announced. A leading "v" is
// ignored, but build metadata is compared, so "+b.1" does not hold for "+b.2". Texts that are not
// versions have to be equal.
TEST(SignedVersion, TheTrustedCommentsVersionField) {
  struct Case {
    std::string comment, announced;
    bool holds;
  } cases[] = {
      {"timestamp:1\tversion:1.2.0", "1.2.0", true},
      {"version:v1.2.0\tfile:x", "1.2.0", true},
      {"timestamp:1\tfile:x", "9.9.9", true},  // no version field
      {"version:1.2.0+b.1", "1.2.0+b.2", false},
      {"version:1.2.0-rc.1", "1.2.0", false},
      {"version:nightly", "nightly", true},  // not versions: the same text
      {"version:nightly", "1.2.0", false},
      {"file:version:1.2.0\tversion:2.0.0", "2.0.0", true},  // a field's start only
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_signed_version(c.comment, c.announced).has_value(), c.holds) << c.comment;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // Takes the number from a line such as "VmRSS:   12345 kB": the label is 6 characters long, and
  // std::stol skips the blanks before the digits and stops at the unit. Without such a line the
  // result is -1.
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

TEST_F(UpdateCheck, ATwoGibibytePackageIsRefusedByTheLimitWithoutBeingHeld) {
  const std::string block(1 << 20, 'z');
  // The 64-bit type is needed because 2 << 30 is 2147483648, one more than a 32-bit int can hold.
  // With 1 MiB blocks this makes 2048 repeats.
  constexpr std::uint64_t kTwoGiB = std::uint64_t{2} << 30;
  // The signature belongs to another text altogether. That does not matter here, because the size
  // limit refuses the package before a signature could be compared.
  site_.answer("GET", "/nolm/stable.json", {.body = feed("0.39.0", key_.sign_for("x", "0.39.0"))});

  // Announced: refused before the body, by the default limit.
  site_.answer("GET", "/pkg/nolm.tar.gz", {.body = block, .repeat = kTwoGiB / block.size()});
  EXPECT_EQ(check(), std::unexpected(std::string("the update package is larger than 1024 MiB")));

  // Not announced: refused as soon as the body passes the limit, here set
  // to 8 MiB so the test holds little (the margin for the rest of the
  // process: 64 MiB).
  site_.answer(
      "GET", "/pkg/nolm.tar.gz",
      {.body = block, .length = Answer::Length::Undeclared, .repeat = kTwoGiB / block.size()});
  CheckSettings small = settings();
  small.package_limit = 8 << 20;
  // Measured after the test's own block has been made, so the difference shows what the check
  // itself kept.
  const long before = resident_kib();
  EXPECT_EQ(check_with(small),
            std::unexpected(std::string("the update package is larger than 8 MiB")));
  // Both readings are in KiB, so 64 * 1024 is 64 MiB. Holding the whole 2 GiB body would exceed it
  // many times over.
  EXPECT_LT(resident_kib() - before, 64 * 1024);
  EXPECT_EQ(pending_version(), std::nullopt);
  for (const auto& e : events()) EXPECT_EQ(e.find("ready"), std::string::npos);

  // The feed document has its own limit.
  site_.answer("GET", "/nolm/stable.json", {.body = std::string(2 << 20, ' ')});
  EXPECT_EQ(check(), std::unexpected(std::string("the update feed is larger than 1 MiB")));
}

TEST(UpdateVersions, PrecedenceAndTheFloor) {
  const char* ascending[] = {"0.9.0",         "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta.2",  "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",
                             "1.0.0+build.1", "1.0.1",         "1.10.0",        "2.0.0"};
  // Only neighbours are compared. Numeric parts rank as numbers, so beta.2 comes before beta.11
  // and 1.0.1 before 1.10.0, and a pre-release comes before its release. Build metadata counts
  // too: 1.0.0+build.1 ranks above 1.0.0, although semantic versioning itself gives it no weight.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]);
    auto b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_TRUE(compare_semver(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
  }
  // Takes the parsed value without checking it, so it may be used only with texts that are valid
  // versions.
  auto v = [](const char* t) { return *parse_semver(t); };
  // The arguments are the candidate, the program's own version and the pending one, if there is
  // any. The candidate has to be above both, and being equal to either is not enough.
  EXPECT_TRUE(newer_than_floor(v("0.39.0"), "0.38.1", std::nullopt));
  EXPECT_FALSE(newer_than_floor(v("0.38.1"), "0.38.1", std::nullopt));
  EXPECT_FALSE(newer_than_floor(v("0.39.0"), "0.38.1", "0.39.0"));
  EXPECT_TRUE(newer_than_floor(v("0.39.1"), "0.38.1", "0.39.0"));
  // A pending version that does not parse does not count.
  EXPECT_TRUE(newer_than_floor(v("0.39.0"), "0.38.1", "later"));
  // The candidate is above the pending 0.30.0 but below the program's own 0.38.1, so an old
  // pending version does not lower the floor.
  EXPECT_FALSE(newer_than_floor(v("0.38.0"), "0.38.1", "0.30.0"));
}

TEST(UpdateStatusPayload, KeysInOrderAndNullKept) {
  // Whole strings are compared because the order of the keys is part of what is promised, and so
  // is an unknown percent or missing notes being written as null instead of left out.
  EXPECT_EQ(update_status_json(Downloading{"1.2.0", std::nullopt}),
            R"({"state":"downloading","version":"1.2.0","percent":null})");
  EXPECT_EQ(update_status_json(Downloading{"1.2.0", 7}),
            R"({"state":"downloading","version":"1.2.0","percent":7})");
  EXPECT_EQ(update_status_json(Ready{"1.2.0", std::nullopt}),
            R"({"state":"ready","version":"1.2.0","notes":null})");
  EXPECT_EQ(update_status_json(Ready{"1.2.0", "a \"quoted\"\nnote"}),
            R"({"state":"ready","version":"1.2.0","notes":"a \"quoted\"\nnote"})");
  // A failed emission is logged and nothing else.
  ::testing::internal::CaptureStderr();
  // The call gives nothing back, so a caller cannot see that the emission failed; the log line is
  // the one trace of it.
  emit_update_status(
      [](std::string_view, std::string_view) -> Result<> {
        return std::unexpected(std::string("the window is gone"));
      },
      Ready{"1.2.0", std::nullopt});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[update status emit err] the window is gone\n");
  // With nobody to tell the event reaches no one, which is no failure.
  ::testing::internal::CaptureStderr();
  emit_update_status(UpdateEmitter{}, Downloading{"1.2.0", 3});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(UpdateCheck, APoisonedPendingUpdateStopsTheCheck) {
  // Puts the pending slot into its failed state. TearDown resets it without this flag, so the
  // failure does not reach the next test.
  reset_pending_update_for_tests(true);
  EXPECT_EQ(check(), std::unexpected(std::string("pending update lock poisoned")));
  // The slot is looked at before the network is used, so a check whose result could not be kept
  // costs no request.
  EXPECT_EQ(site_.request_count(), 0u);
  EXPECT_EQ(replace_pending_update({}),
            std::unexpected(std::string("pending update lock poisoned")));
}

// A gzipped tar of `files` (name, text), made by tar itself.
std::string tar_package(const fs::path& scratch,
                        const std::vector<std::pair<std::string, std::string>>& files) {
  const fs::path folder = scratch / "package-files";
  // Clears whatever a previous call may have left behind, so the folder holds the files of this
  // call only.
  fs::remove_all(folder);
  fs::create_directories(folder);
  // With -C, tar packs from inside the folder, and the entries are named "nolm-app" and not by
  // their full path.
  std::vector<std::string> args{"-czf", (scratch / "package.tar.gz").string(), "-C",
                                folder.string()};
  for (const auto& [name, text] : files) {
    write_file(folder / name, text);
    // Tar records the mode along with the content, so it has to be set before tar is started.
    fs::permissions(folder / name, fs::perms(0755));
    args.push_back(name);
  }
  auto tar = testing::start_program_at("/bin/tar", args, testing::environment_with({}),
                                       scratch / "tar.log");
  // The archive is complete only once tar has ended, hence the wait before it is read and the
  // scratch files are removed.
  EXPECT_EQ(tar.wait(60s), 0) << slurp(scratch / "tar.log");
  std::string out = slurp(scratch / "package.tar.gz");
  fs::remove_all(folder);
  fs::remove(scratch / "package.tar.gz");
  return out;
}

// Joins both halves: the inherited part publishes and checks a release, and what the check leaves
// pending is what install() takes. The package is verified with the same key in both steps.
class CheckAndInstall : public UpdateCheck {
 protected:
  void SetUp() override {
    UpdateCheck::SetUp();
    fs::create_directories(home_);
    fs::create_directories(app_);
    store::forget_data_dir_for_tests();
    for (const char* name : {"nolm-app", "nolm-serve", "nolm"}) {
      write_file(app_ / name, std::string("#!/bin/sh\necho old ") + name + "\n");
      fs::permissions(app_ / name, fs::perms(0755));
    }
  }
  void TearDown() override {
    store::forget_data_dir_for_tests();
    UpdateCheck::TearDown();
  }
  std::expected<void, launchd::UpdateInstallError> install() {
    UpdateShell shell;
    shell.program = app_ / "nolm-app";
    shell.public_key = key_.public_key();
    // Saving and exiting are only noted down, so the test process outlives an install that would
    // end the app.
    shell.save_windows = [this] { ++saved_; };
    shell.exit_app = [this](int code) { exit_code_ = code; };
    return runtime::block_on(install_update(std::move(shell)));
  }
  // Joins the three programs in a fixed order, so one comparison before and after shows whether
  // any of them was changed.
  std::string folder_text() const {
    std::string out;
    for (const char* name : {"nolm-app", "nolm-serve", "nolm"}) out += slurp(app_ / name);
    return out;
  }

  // The temporary folder is a member of the base class and is therefore ready before these paths
  // are built from it.
  fs::path home_ = scratch_ / "home";
  fs::path app_ = scratch_ / "app";
  ScopedEnv home_env_{"NOLM_HOME", home_.c_str()};
  int saved_ = 0;
  std::optional<int> exit_code_;
};

TEST_F(CheckAndInstall, TheCheckedPackageReplacesTheProgramsAndTheNewOneStarts) {
  const fs::path marker = scratch_ / "relaunched";
  const std::string app = "#!/bin/sh\necho \"new $#\" > '" + marker.string() + "'\n";
  const std::string package = tar_package(
      scratch_.path(), {{"nolm-app", app}, {"nolm-serve", "#!/bin/sh\necho new serve\n"}});

  // Tampered on the way: refused by the check, so there is nothing to install.
  std::string tampered = package;
  // One bit in the middle of the archive is flipped. The feed still carries the signature of the
  // intact package, and the length is unchanged.
  tampered[tampered.size() / 2] ^= 0x20;
  site_.answer("GET", "/nolm/stable.json",
               {.body = feed("0.39.0", key_.sign_for(package, "0.39.0"))});
  site_.answer("GET", "/pkg/nolm.tar.gz", {.body = tampered, .content_type = ""});
  ASSERT_FALSE(check());
  const std::string before = folder_text();
  // The refused download never reached the pending slot, so the install answers as if nothing had
  // been downloaded, and the programs keep their text.
  auto nothing = install();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "no update has been downloaded");
  EXPECT_EQ(folder_text(), before);

  // Publishes the intact package under the same version number. It still counts as newer, because
  // the refused attempt left nothing pending.
  publish("0.39.0", package);
  ASSERT_TRUE(check());
  ::testing::internal::CaptureStderr();
  auto done = install();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(slurp(app_ / "nolm-app"), app);
  EXPECT_EQ(slurp(app_ / "nolm-serve"), "#!/bin/sh\necho new serve\n");
  // The package does not contain this program, so the old one has to survive the install.
  EXPECT_EQ(slurp(app_ / "nolm"), "#!/bin/sh\necho old nolm\n");
  // This test program has arguments of its own; the new one gets none.
  EXPECT_TRUE(testing::Program::wait_for_file_text(marker, "new 0\n"));
  EXPECT_EQ(saved_, 1);
  EXPECT_EQ(exit_code_, 0);
}

TEST(Relaunch, AProgramThatCannotStartIsNamedAndThisOneGoesOn) {
  auto failed = relaunch_app(fs::path("/nonexistent/nolm-app"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("could not launch /nonexistent/nolm-app: "))
      << failed.error();
  // The message has to be longer than its fixed beginning, which makes sure that a reason follows
  // the colon without tying the test to its words.
  EXPECT_GT(failed.error().size(), std::string("could not launch /nonexistent/nolm-app: ").size());
}

// Run only as the copy that the next test starts: it replaces its own file
// with a marker program while it runs, then relaunches itself.
TEST(RelaunchChild, ReplacesItselfThenRelaunches) {
  const char* folder = std::getenv("NOLM_RELAUNCH_CHILD");
  // In an ordinary run of the whole test program the variable is not set, and without this skip
  // the running test binary would relaunch itself.
  if (!folder) GTEST_SKIP() << "only run by Relaunch.AReplacedRunningCopy";
  const fs::path dir(folder);
  // Renaming puts the script in the place of the running file without writing to that file, which
  // Linux would refuse for a program in use. From then on the process's own /proc/self/exe link
  // ends in " (deleted)", the mark that has to be cut before the path can be started again.
  fs::rename(dir / "marker", dir / "copy");
  auto relaunched = relaunch_app();
  // The outcome goes to a file because the test that judges it runs in the parent process.
  write_file(dir / "result", relaunched ? "ok" : relaunched.error());
}

TEST(Relaunch, AReplacedRunningCopyStartsAgainFromItsPathWithoutArguments) {
  TempDir scratch;
  const fs::path dir = scratch.path();
  // Copying follows the link, so the result is a full copy of this test binary, which the test can
  // then replace without touching the real one.
  fs::copy_file("/proc/self/exe", dir / "copy");
  fs::permissions(dir / "copy", fs::perms(0755));
  // The script writes its argument count and the path it was started by. That shows whether the
  // relaunch passed on the child's own arguments and whether it used the path without the mark.
  write_file(dir / "marker",
             "#!/bin/sh\necho \"$# $0\" > '" + (dir / "relaunched").string() + "'\n");
  fs::permissions(dir / "marker", fs::perms(0755));
  // The child does get arguments, a test filter and a brief mode, so the "0" expected below cannot
  // come from there having been none to pass on.
  auto child = testing::start_program_at(
      (dir / "copy").string(), {"--gtest_filter=RelaunchChild.*", "--gtest_brief=1"},
      testing::environment_with({{"NOLM_RELAUNCH_CHILD", dir.string()}}), dir / "child.log", true);
  ASSERT_EQ(child.wait(120s), 0) << slurp(dir / "child.log");
  EXPECT_EQ(slurp(dir / "result"), "ok");
  // The relaunched script may still be starting when the child has ended, so its text is waited
  // for. It names "copy", the path now held by the script, where the original binary was.
  EXPECT_TRUE(testing::Program::wait_for_file_text(dir / "relaunched",
                                                   "0 " + (dir / "copy").string() + "\n"))
      << slurp(dir / "relaunched");
}

}  // namespace
}  // namespace nolm::updater
