// The verified download against the local HTTPS fixture: what it accepts,
// every refusal with its text, progress steps, cancelling, and memory that
// stays flat over a large body.

#include "download/verified_download.h"

#include <gtest/gtest.h>

#include <fstream>

#include "http/http_client.h"
#include "https_fixture.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace nolm::download {
namespace {

using namespace std::chrono_literals;
using peers::HttpsFixture;

// Downloads from a local HTTPS server into a temporary file.part and checks the result, the
// progress calls and the bytes on disk. Each test registers an answer under a path, then calls
// get() with the digest and size it claims were published; failure() turns a refusal into its
// text. The expected digest of a repeated body is built by hashing one piece many times, so even
// the 1 GiB body is never held in memory here.
std::string sha256_of(std::string_view piece, std::uint64_t copies = 1) {
  Sha256 digest;
  for (std::uint64_t i = 0; i < copies; ++i) digest.update(piece);
  return digest.hex();
}

// Reads the highest resident memory this process has had, which Linux gives in KiB. The label is
// six characters long, and stoull skips the blanks after it and stops before the unit. The result
// is 0 where there is no such line.
std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

class VerifiedDownloadTest : public ::testing::Test {
 protected:
  // The fixture's certificate is not signed by an authority the system knows, so the client has to
  // be given it first. Members are built before SetUp runs, so the file is there.
  void SetUp() override { http::set_extra_ca_file(fixture.certificate().native()); }
  // The setting is held by the HTTP client and not by this fixture, so it would otherwise outlive
  // the certificate's folder.
  void TearDown() override { http::set_extra_ca_file(""); }

  struct Run {
    std::expected<void, DownloadError> result;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  };

  // The progress callback writes into the local run by reference. That works because block_on
  // returns only once the download is over.
  Run get(const std::string& path, std::string digest, std::uint64_t size,
          DownloadCancel cancel = nullptr) {
    Run run;
    DownloadProgress progress = [&run](std::uint64_t received, std::uint64_t total) {
      run.progress.emplace_back(received, total);
    };
    run.result =
        runtime::block_on(download_verified_file(fixture.url() + path, part, std::move(digest),
                                                 size, std::move(progress), std::move(cancel)));
    return run;
  }

  std::string failure(const Run& run) {
    EXPECT_FALSE(run.result.has_value());
    return run.result ? std::string("ok") : run.result.error().full();
  }

  nolm::testing::TempDir dir;
  // The order of these members matters: the server and the part path are both built from dir.
  HttpsFixture fixture{dir.path()};
  std::filesystem::path part = dir / "file.part";
};

TEST_F(VerifiedDownloadTest, AcceptsTheFileWhoseSizeAndDigestArePublished) {
  std::string body = "chromium bytes";
  fixture.answer("GET", "/file", {200, body, "application/zip"});
  auto run = get("/file", sha256_of(body), body.size());
  ASSERT_TRUE(run.result.has_value()) << run.result.error().full();
  EXPECT_EQ(nolm::testing::read_file(part), body);
  // The body is 14 bytes, far below one step, and there is no closing call for the rest.
  EXPECT_TRUE(run.progress.empty());
  auto seen = fixture.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The first letter is left off so that "User-Agent" and "user-Agent" both match.
  EXPECT_NE(seen[0].headers.find("ser-Agent: Nolm/"), std::string::npos) << seen[0].headers;

  // A partial answer is taken like a whole one; a redirect is followed.
  fixture.answer("GET", "/partial", {206, body, "application/zip"});
  EXPECT_TRUE(get("/partial", sha256_of(body), body.size()).result.has_value());
  fixture.answer("GET", "/moved", {.status = 302, .body = "", .headers = {"Location: /file"}});
  auto moved = get("/moved", sha256_of(body), body.size());
  EXPECT_TRUE(moved.result.has_value()) << moved.result.error().full();
}

TEST_F(VerifiedDownloadTest, RefusalsAndTheirTexts) {
  std::string body(1000, 'z');
  auto digest = sha256_of(body);
  // One byte differs and the size stays 1000, so the digest alone can catch it.
  std::string changed = body;
  changed[500] = 'y';
  // The digest is compared as text: the same value in upper case is refused, so callers must pass
  // lower-case hex.
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fixture.answer("GET", "/ok", {200, body});
  fixture.answer("GET", "/changed", {200, changed});
  fixture.answer("GET", "/short", {200, body.substr(1)});
  fixture.answer("GET", "/long", {200, body + "!"});
  // Without a Location header there is nothing to follow, so the redirect itself is reported as
  // the failure.
  fixture.answer("GET", "/gone", {301, "", "text/plain"});
  fixture.answer("GET", "/odd", {599, ""});
  // The connection ends after 400 of 1000 bytes. That is reported as an interruption and not as a
  // wrong size.
  fixture.answer("GET", "/cut", {.status = 200, .body = body, .chunk = 100, .cut_after = 400});
  struct Case {
    const char* path;
    std::string digest;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"/changed", digest, "the download does not match its published checksum"},
           {"/ok", upper, "the download does not match its published checksum"},
           {"/short", digest, "downloaded 999 bytes where 1000 were expected"},
           {"/long", digest, "downloaded 1001 bytes where 1000 were expected"},
           {"/missing", digest, "download failed with status 404 Not Found"},
           {"/gone", digest, "download failed with status 301 Moved Permanently"},
           {"/odd", digest, "download failed with status 599 <unknown status code>"},
       }) {
    EXPECT_EQ(failure(get(c.path, c.digest, 1000)), c.text) << c.path;
  }
  // A body far over the published size ends the download at the first piece too many.
  fixture.answer("GET", "/endless", {.status = 200, .body = body, .repeat = 100000});
  auto endless = failure(get("/endless", digest, 1000));
  // The number in the text depends on how large the arriving pieces are, so just its beginning and
  // end are compared.
  EXPECT_TRUE(endless.starts_with("downloaded ") && endless.ends_with(" where 1000 were expected"))
      << endless;
  // The server offers 100,000,000 bytes, but the piece that would pass the published 1000 is not
  // written.
  EXPECT_LE(std::filesystem::file_size(part), 1000u);

  auto cut = failure(get("/cut", digest, 1000));
  EXPECT_TRUE(cut.starts_with("the download was interrupted: ")) << cut;

  // A quiet connection is waited for: the download has no time limit of its own.
  fixture.answer("GET", "/quiet", {.status = 200, .body = body, .chunk = 500, .pause = 1500ms});
  auto quiet = get("/quiet", digest, 1000);
  EXPECT_TRUE(quiet.result.has_value()) << quiet.result.error().full();

  // Nothing is expected to listen on port 1. The two null arguments show that progress and cancel
  // may be left out.
  auto unreachable = runtime::block_on(
      download_verified_file("https://127.0.0.1:1/x", part, digest, 1000, nullptr, nullptr));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().message, "could not reach the download server");
}

// Every failure that names an answer's status (downloads, uploads, Linear,
// the push relay) reads it as the number and its standard phrase.
TEST(StatusText, TheNumberWithItsStandardPhraseElseSaysItHasNone) {
  // 413 and 422 carry their RFC 9110 names, not the older "Payload Too Large" and "Unprocessable
  // Entity". 306 lies among the known codes but has no phrase.
  const std::pair<long, const char*> cases[] = {
      {100, "100 Continue"},
      {103, "103 Early Hints"},
      {203, "203 Non-Authoritative Information"},
      {226, "226 IM Used"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Content"},
      {425, "425 Too Early"},
      {451, "451 Unavailable For Legal Reasons"},
      {505, "505 HTTP Version Not Supported"},
      {511, "511 Network Authentication Required"},
      {306, "306 <unknown status code>"},
      {499, "499 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(http::status_text(code), text);
}

TEST_F(VerifiedDownloadTest, ProgressComesInStepsOfFourMebibytes) {
  std::string piece(1 << 16, 'p');
  // 63 pieces of 65,536 bytes make 4,128,768, one piece short of the 4,194,304 of a step, so no
  // call is due.
  fixture.answer("GET", "/small", {.status = 200, .body = piece, .repeat = 63});
  auto small = get("/small", sha256_of(piece, 63), piece.size() * 63);
  ASSERT_TRUE(small.result.has_value()) << small.result.error().full();
  EXPECT_TRUE(small.progress.empty());

  const std::uint64_t size = 8 << 20;
  fixture.answer("GET", "/eight", {.status = 200, .body = piece, .repeat = size / piece.size()});
  auto eight = get("/eight", sha256_of(piece, size / piece.size()), size);
  ASSERT_TRUE(eight.result.has_value()) << eight.result.error().full();
  // A call comes with the first piece that completes a step. If that happens a little past 4 MiB,
  // less than a full step is left of the 8 MiB and there is no second call; if it falls exactly on
  // 4 MiB, there are two.
  ASSERT_GE(eight.progress.size(), 1u);
  ASSERT_LE(eight.progress.size(), 2u);
  std::uint64_t last = 0;
  for (auto [received, total] : eight.progress) {
    EXPECT_EQ(total, size);
    // Since last starts at 0, the first call too must come a full step into the body.
    EXPECT_GE(received - last, kProgressStep);
    last = received;
  }
}

TEST_F(VerifiedDownloadTest, CancelTakesEffectAtTheNextChunk) {
  std::string body(4096, 'c');
  // The pauses make the four chunks of 1024 bytes arrive apart, so that there is a later chunk
  // left to cancel at.
  fixture.answer("GET", "/file", {.status = 200, .body = body, .chunk = 1024, .pause = 50ms});
  int asked = 0;
  auto run = get("/file", sha256_of(body), body.size(), [&asked] { return ++asked == 2; });
  ASSERT_FALSE(run.result.has_value());
  EXPECT_TRUE(run.result.error().cancelled);
  EXPECT_EQ(run.result.error().full(), "download cancelled");
  // The callback says yes the second time it is asked; a count of exactly 2 shows it is not asked
  // again after that.
  EXPECT_EQ(asked, 2);
  // Only what came before the cancel was written.
  EXPECT_LT(std::filesystem::file_size(part), body.size());
}

TEST_F(VerifiedDownloadTest, AGibibyteBodyInSteadyMemory) {
  std::string piece(1 << 20, '\0');
  // 31 and 251 have no common factor, so the bytes take 251 different values before the pattern
  // repeats.
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 31 % 251);
  const std::uint64_t copies = 1024;
  fixture.answer("GET", "/big", {.status = 200, .body = piece, .repeat = copies, .chunk = 1 << 18});
  // Taken after the 1 MiB piece exists, so the piece is not counted as growth.
  auto before = peak_rss_kib();
  auto run = get("/big", sha256_of(piece, copies), piece.size() * copies);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().full();
  // The allowance is 64 MiB for a body of 1 GiB, so holding even a sixteenth of it in memory would
  // fail.
  EXPECT_LT(peak_rss_kib() - before, 64u * 1024) << "KiB more at the peak";
  EXPECT_EQ(std::filesystem::file_size(part), piece.size() * copies);
}

}  // namespace
}  // namespace nolm::download
