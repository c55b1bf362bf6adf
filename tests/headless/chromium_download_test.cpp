// Installing a pinned headless Chromium from the local HTTPS fixture: the
// status texts while it works, the refusals (nothing half-installed left),
// the retries with their nudge, and what the Chromium folder keeps.

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "download/verified_download.h"
#include "headless/chromium_runtime.h"
#include "headless/launch.h"
#include "headless_fixture.h"
#include "http/http_client.h"
#include "https_fixture.h"
#include "support/source_paths.h"
#include "zip_builder.h"

namespace nolm::headless {
namespace {

using namespace testing;
using Kind = HeadlessChromiumStatus::Kind;
using peers::HttpsFixture;

// The digest is taken from the very bytes the fixture will serve, so a pin made with it matches
// whatever zip a test builds, without a stored checksum file.
std::string sha256_of(std::string_view bytes) {
  download::Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

constexpr const char* kVersion = "156.0.1.2";
// The installer's request has to land on this path: the storage base that pin() sets ends in /cft,
// then come the version, the platform and the archive name. The version is written out again here,
// so a change to kVersion must be made in both places.
constexpr const char* kPath = "/cft/156.0.1.2/linux64/chrome-headless-shell-linux64.zip";

class ChromiumDownloadTest : public HeadlessTest {
 protected:
  // The base fixture goes first because the steps after it build on its settings. The client has
  // to accept the fixture's own certificate before any download, and the status outlives a single
  // test, so it is put back to idle here.
  void SetUp() override {
    HeadlessTest::SetUp();
    http::set_extra_ca_file(fixture.certificate().native());
    set_headless_status({});
    serve_zip(default_zip());
  }

  // A build whose executable hands over to the stand-in Chromium.
  static std::vector<ZipEntry> default_zip() {
    return {{"chrome-headless-shell-linux64/chrome-headless-shell",
             std::string("#!/bin/sh\nexec ") + NOLM_SOURCE_DIR +
                 "/tests/peers/fake_chromium.py \"$@\"\n",
             0755},
            {"chrome-headless-shell-linux64/resources.pak", "pak"}};
  }
  void TearDown() override {
    // A task may still be running when the test body ends. It needs the certificate, the home
    // folder and the status, so it has to finish before any of these is taken away.
    EXPECT_TRUE(eventually([] { return !headless_download_running(); }));
    http::set_extra_ca_file("");
    set_headless_status({});
    HeadlessTest::TearDown();
  }

  // Serves the zip and pins its digest and size.
  void serve_zip(const std::vector<ZipEntry>& entries,
                 std::vector<std::chrono::milliseconds> delays = {}) {
    // The pin comes last because digest and size are read from the finished zip. A test that wants
    // a mismatch calls pin() or changes the answer afterwards.
    write_zip(dir / "build.zip", entries);
    zip = nolm::testing::read_file(dir / "build.zip");
    fixture.answer("GET", kPath, {200, zip, "application/zip"});
    pin(sha256_of(zip), zip.size(), std::move(delays));
  }
  void pin(std::string digest, std::uint64_t size,
           std::vector<std::chrono::milliseconds> delays = {}) {
    auto settings = headless_settings();
    // No file is at this path, so the answer has to come from the pinned build and not from a
    // browser the machine happens to have.
    settings.executable = "/nonexistent/chromium";
    settings.build = HeadlessBuild{"linux64", kVersion, std::move(digest), size};
    settings.storage_base = fixture.url() + "/cft";
    // Each delay is the wait before one more attempt: none means a single attempt per task, four
    // mean five attempts.
    settings.retry_delays = std::move(delays);
    set_headless_settings(settings);
  }

  Result<std::string> ask() { return run(headless_chromium_executable()); }
  // Asks once and waits for the task that starts.
  Result<std::string> ask_and_wait() {
    // The returned value is the answer given while the download was only starting, not its
    // outcome. The outcome is read from headless_status() or from another ask().
    auto first = ask();
    EXPECT_TRUE(eventually([] { return !headless_download_running(); }));
    return first;
  }
  std::filesystem::path chromium() const { return home / "chromium"; }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> out;
    // The iterator throws if the Chromium folder does not exist, and it yields names in no set
    // order, hence the sort before tests compare them.
    for (const auto& entry : std::filesystem::directory_iterator(chromium()))
      out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The order of these members matters: the fixture is built from the folder's path and is
  // destroyed before the folder goes.
  nolm::testing::TempDir dir;
  HttpsFixture fixture{dir.path()};
  std::string zip;
};

TEST_F(ChromiumDownloadTest, InstallsThePinnedBuildAndKeepsOnlyItsVersion) {
  // Three kinds of leftovers: another version, a loose file, and the partial folder of an
  // interrupted install of this same version. All must be gone after the install.
  std::filesystem::create_directories(chromium() / "150.0.0.1" / "old");
  nolm::testing::write_file(chromium() / "stray.txt", "x");
  std::filesystem::create_directories(chromium() / (std::string(kVersion) + ".part"));

  auto first = ask();
  EXPECT_EQ(first, Result<std::string>(
                       std::unexpected(std::string("Chromium is still downloading (0%)"))));
  ASSERT_TRUE(eventually([] { return !headless_download_running(); }));
  EXPECT_EQ(headless_status().kind, Kind::ready);
  auto executable = ask();
  ASSERT_TRUE(executable.has_value()) << executable.error();
  EXPECT_EQ(
      *executable,
      (chromium() / kVersion / "chrome-headless-shell-linux64" / "chrome-headless-shell").string());
  EXPECT_EQ(folder_names(), std::vector<std::string>{kVersion});
  // The second ask() found the installed build on disk, so the archive was requested just once.
  EXPECT_EQ(fixture.requests().size(), 1u);

  // A session's browser starts from it.
  auto log = home / "fake.log";
  nolm::testing::ScopedEnv log_env("FAKE_LOG", log.c_str());
  auto id = session();
  auto started = run(ensure_headless_browser(id));
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(nolm::testing::read_file(log).starts_with("start --user-data-dir="));
}

TEST_F(ChromiumDownloadTest, StatusTexts) {
  struct Case {
    HeadlessChromiumStatus status;
    const char* text;
  };
  // The percentage is rounded down: 63,939,612 of 127,879,225 is 49.9999996 percent and reads 49.
  // A total of 0 reads 0% instead of dividing by zero.
  for (const Case& c : std::vector<Case>{
           {{Kind::idle}, "Chromium is still downloading (0%)"},
           {{Kind::ready}, "Chromium is still downloading (0%)"},
           {{Kind::downloading, 0, 0}, "Chromium is still downloading (0%)"},
           {{Kind::downloading, 63'939'612, 127'879'225}, "Chromium is still downloading (49%)"},
           {{Kind::extracting}, "Chromium is still downloading (unpacking)"},
           {{Kind::failed, 0, 0, "no luck: at all"},
            "Chromium could not be downloaded: no luck: at all. Trying again; ask in a minute."},
       }) {
    set_headless_status(c.status);
    EXPECT_EQ(headless_status_message(), c.text);
  }
  // While a download is under way, a request answers and starts nothing.
  set_headless_status({Kind::extracting});
  EXPECT_EQ(ask().error(), "Chromium is still downloading (unpacking)");
  EXPECT_FALSE(headless_download_running());
  EXPECT_TRUE(fixture.requests().empty());

  // The status is still "extracting" from the step above, yet the answer below is about the
  // missing build, so that check comes before the status.
  auto settings = headless_settings();
  settings.build.reset();
  set_headless_settings(settings);
  // Named after the machine it runs on.
  utsname machine{};
  ASSERT_EQ(::uname(&machine), 0);
  EXPECT_EQ(ask().error(),
            "there is no headless Chromium for linux " + std::string(machine.machine));
}

TEST_F(ChromiumDownloadTest, RefusedBuildsLeaveNothingBehind) {
  const std::string script = "#!/bin/sh\nexit 0\n";
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::string text;
  };
  // The lambdas run later, inside the loop, and read zip as it is then. The text of the "short"
  // case is computed now, from the zip SetUp served. Both give the same size because the loop
  // serves the same default build before each case.
  std::vector<Case> cases = {
      {"digest", [&] { pin(std::string(64, '0'), zip.size()); },
       "the download does not match its published checksum"},
      {"404",
       [&] {
         fixture.answer("GET", kPath, {404, "no"});
       },
       "download failed with status 404 Not Found"},
      {"short",
       [&] {
         fixture.answer("GET", kPath, {200, zip.substr(1)});
       },
       "downloaded " + std::to_string(zip.size() - 1) + " bytes where " +
           std::to_string(zip.size()) + " were expected"},
      {"no executable",
       [&] {
         // serve_zip pins the new archive too, so digest and size match and the refusal can only
         // come from its contents. The cases below rely on the same.
         serve_zip({{"chrome-headless-shell-linux64/other", script, 0755}});
       },
       "the archive did not contain chrome-headless-shell"},
      {"escaping",
       [&] {
         // The executable itself is fine and comes first; one bad entry still refuses the whole
         // archive.
         serve_zip({{"chrome-headless-shell-linux64/chrome-headless-shell", script, 0755},
                    {"../evil", "x"}});
       },
       "could not unpack the archive: the archive names a path outside its own: ../evil"},
      {"link out",
       [&] {
         serve_zip({{"chrome-headless-shell-linux64/chrome-headless-shell", script, 0755},
                    {"chrome-headless-shell-linux64/out", "", 0777, "../../../etc"}});
       },
       "could not unpack the archive: the archive names a path outside its own: "
       "chrome-headless-shell-linux64/out"},
      {"setuid",
       [&] {
         serve_zip({{"chrome-headless-shell-linux64/chrome-headless-shell", script, 04755}});
       },
       "could not unpack the archive: the archive holds a setuid or setgid file: "
       "chrome-headless-shell-linux64/chrome-headless-shell"},
  };
  for (const auto& c : cases) {
    set_headless_status({});
    // Starting from no folder at all, whatever folder_names() finds below was left by this case
    // alone.
    std::filesystem::remove_all(chromium());
    serve_zip(default_zip());
    c.serve();
    ::testing::internal::CaptureStderr();
    auto first = ask_and_wait();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(first.has_value()) << c.name;
    EXPECT_EQ(headless_status().kind, Kind::failed) << c.name;
    EXPECT_EQ(headless_status().message, c.text) << c.name;
    // Asking after a failure reports that failure and also starts a new task, so the folder is
    // looked at only once that task has ended as well.
    EXPECT_EQ(ask().error(),
              "Chromium could not be downloaded: " + c.text + ". Trying again; ask in a minute.")
        << c.name;
    EXPECT_NE(err.find("[headless chromium download err] " + c.text), std::string::npos) << err;
    ASSERT_TRUE(eventually([] { return !headless_download_running(); }));
    for (const auto& name : folder_names()) {
      EXPECT_FALSE(name.ends_with(".zip.part")) << c.name << ": " << name;
      EXPECT_NE(name, kVersion) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(home / "evil")) << c.name;
  }
}

TEST_F(ChromiumDownloadTest, FiveAttemptsThenAFreshTaskAndANudgeEndsAWait) {
  fixture.answer("GET", kPath, {404, "no"});
  pin(sha256_of(zip), zip.size(), {10ms, 10ms, 10ms, 10ms});
  ::testing::internal::CaptureStderr();
  ask_and_wait();
  ::testing::internal::GetCapturedStderr();
  // One request for the first attempt and one after each of the four delays. The second
  // ask_and_wait() starts a new task with five attempts of its own, which makes ten.
  EXPECT_EQ(fixture.requests().size(), 5u);
  EXPECT_EQ(headless_status().kind, Kind::failed);
  ::testing::internal::CaptureStderr();
  ask_and_wait();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fixture.requests().size(), 10u);

  // A long wait after a failure ends as soon as another request comes.
  pin(sha256_of(zip), zip.size(), {std::chrono::minutes(10)});
  ::testing::internal::CaptureStderr();
  ask();
  ASSERT_TRUE(eventually([] { return headless_status().kind == Kind::failed; }));
  // The good answer has to be in place before the nudge: with one delay the task has one attempt
  // left, and it would spend it on the 404.
  fixture.answer("GET", kPath, {200, zip, "application/zip"});
  set_headless_status({Kind::failed, 0, 0, "as before"});
  ask();  // starts a task that only nudges the waiting one
  // Twenty seconds is far below the ten-minute delay, so reaching ready proves that the wait was
  // cut short.
  ASSERT_TRUE(eventually([] { return headless_status().kind == Kind::ready; }, 20s));
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ask().has_value());
}

}  // namespace
}  // namespace nolm::headless
