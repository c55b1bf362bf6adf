// Speech-model downloads against a local hub: progress in 4 MiB steps, the
// refusals with their listed failures, cancelling, two downloads of one
// model, the first model selected, and the private ".part".

#include "transcription/download.h"

#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "download/verified_download.h"
#include "events/event_sink.h"
#include "http/http_client.h"
#include "https_fixture.h"
#include "settings/settings.h"
#include "support/eventually.h"
#include "transcription_fixture.h"

namespace nolm::transcription {
namespace {

using namespace std::chrono_literals;
using nolm::testing::eventually;
using peers::HttpsFixture;

constexpr uint64_t kMiB = 1024 * 1024;

// Gives the test rows a digest that matches their body, so a download fails the check only when a
// test serves other bytes.
std::string sha256_of(std::string_view bytes) {
  download::Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

// Sets up a local HTTPS hub with two small models in the catalogue. The source, the download state
// and the extra certificate are shared by the whole process, so the constructor sets them and the
// destructor puts them back. The bodies are member initialisers and so are ready before the
// constructor builds rows from them.
class ModelDownload : public DataDirTest {
 protected:
  ModelDownload() {
    http::set_extra_ca_file(fixture.certificate().native());
    reset_downloads_for_tests();
    ModelSource source = default_model_source();
    // The address is joined without adding a slash after the base, so the base has to bring its
    // own.
    source.hub = fixture.url() + "/";
    // The test rows go in front of the default ones, which stay, so the system model can still be
    // asked for by id.
    source.models.insert(source.models.begin(), {row("alpha", alpha), row("beta", beta)});
    scoped.emplace(std::move(source));
    serve("alpha", alpha);
    serve("beta", beta);
  }
  ~ModelDownload() override {
    scoped.reset();
    reset_downloads_for_tests();
    http::set_extra_ca_file("");
  }

  // Size and digest are computed from the body given here, not from what is served later. Serving
  // a changed body under the same id is thus how a test provokes a refusal.
  static SpeechModel row(const std::string& id, const std::string& body) {
    return SpeechModel{id,
                       "Model " + id,
                       "",
                       "acct/" + id + "-gguf",
                       std::string(40, 'a'),
                       id + "-Q8_0.gguf",
                       body.size(),
                       sha256_of(body),
                       "English",
                       1,
                       1};
  }
  // Has to agree with the repo, revision and filename that row() builds, or the hub has no answer
  // at the address the download asks for.
  std::string path_of(const std::string& id) {
    return "/acct/" + id + "-gguf/resolve/" + std::string(40, 'a') + "/" + id + "-Q8_0.gguf";
  }
  void serve(const std::string& id, const std::string& body, HttpsFixture::Answer answer = {}) {
    answer.body = body;
    answer.content_type = "application/octet-stream";
    // An answer without a chunk size goes out in pieces of 256 KiB, so beta's 307200 bytes arrive
    // as 262144 and then 45056. A later call for the same id replaces the earlier answer.
    if (answer.chunk == 0) answer.chunk = 256 * 1024;
    fixture.answer("GET", path_of(id), answer);
  }

  Result<> download(const std::string& id) { return run(download_speech_model(sink, id)); }
  // Runs the download on the runtime's executor, so the test can look at its state and cancel it
  // meanwhile. The future's get() waits for the result.
  std::future<Result<>> start(const std::string& id) {
    return boost::asio::co_spawn(runtime::Runtime::global().executor(),
                                 download_speech_model(sink, id), boost::asio::use_future);
  }

  std::vector<DownloadProgress> events() {
    std::vector<DownloadProgress> out;
    for (const auto& e : capture.events()) {
      if (e.name != "transcription_download_progress") continue;
      // A payload that does not parse makes value() throw, which fails the test instead of
      // dropping the event.
      out.push_back(json::from_str<DownloadProgress>(e.payload).value());
    }
    return out;
  }
  std::optional<std::string> selected() {
    return run(settings::load_settings()).transcription.model;
  }

  // 9437307 bytes span two full progress steps of 4 MiB and leave a remainder. Beta stays below
  // one step, so it reports only its start and its end.
  std::string alpha = std::string(9 * kMiB + 123, 'a');
  std::string beta = std::string(300 * 1024, 'b');
  HttpsFixture fixture{root.path()};
  std::optional<ScopedModelSource> scoped;
  events::EventSink sink;
  // Declared after the sink because it is built from it, and members are initialised in the order
  // they are declared.
  events::EventCapture capture{sink};
};

// The address is the host's base, the repository, "/resolve/", the
// revision, "/" and the file, with nothing else between them.
TEST(ModelAddress, JoinsTheBaseAndTheRowAsTheyStand) {
  const SpeechModel canary = find_speech_model("canary-180m-flash").value();
  EXPECT_EQ(hub_address(canary), "https://huggingface.co/" + canary.repo + "/resolve/" +
                                     canary.revision + "/" + canary.filename);
  ModelSource mirror = default_model_source();
  mirror.hub = "https://mirror.test/hf/";
  ScopedModelSource scoped(std::move(mirror));
  // The same row gives another address under the mirror: the base comes from the current source,
  // not from the row.
  EXPECT_EQ(hub_address(canary), "https://mirror.test/hf/" + canary.repo + "/resolve/" +
                                     canary.revision + "/" + canary.filename);
}

TEST_F(ModelDownload, FetchesInStepsInstallsAndSelectsTheFirst) {
  ASSERT_TRUE(download("alpha")) << download("alpha").error();
  auto seen = events();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), (DownloadProgress{"alpha", 0, alpha.size(), std::nullopt, false}));
  EXPECT_EQ(seen.back(),
            (DownloadProgress{"alpha", alpha.size(), alpha.size(), std::nullopt, false}));
  uint64_t last = 0;
  // The first and last reports are left out. The last one comes at the end whatever the distance,
  // here with at most 9437307 - 8388608 = 1048699 bytes after the second step.
  for (size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_GE(seen[i].received - last, download::kProgressStep) << i;
    EXPECT_EQ(seen[i].total, alpha.size());
    last = seen[i].received;
  }
  // The start, the end and one report for each full step: 2 + 9437307 / 4194304 = 4 at most.
  EXPECT_LE(seen.size(), 2u + alpha.size() / download::kProgressStep);
  EXPECT_EQ(fs::file_size(models() / "alpha.gguf"), alpha.size());
  EXPECT_FALSE(fs::exists(models() / "alpha.part"));
  EXPECT_EQ(selected(), "alpha");
  EXPECT_TRUE(download_progress_snapshot().empty());

  // Another model leaves the choice alone; an installed one only reports.
  ASSERT_TRUE(download("beta"));
  EXPECT_EQ(selected(), "alpha");
  // Both counts are taken after beta is done, so what is added belongs to the repeated download of
  // alpha alone: no request and a single report at full size.
  size_t requests = fixture.requests().size();
  size_t before = events().size();
  ASSERT_TRUE(download("alpha"));
  EXPECT_EQ(fixture.requests().size(), requests);
  ASSERT_EQ(events().size(), before + 1);
  EXPECT_EQ(events().back(),
            (DownloadProgress{"alpha", alpha.size(), alpha.size(), std::nullopt, false}));
}

TEST_F(ModelDownload, ARowWithoutItsDigestIsNeverFetched) {
  ModelSource source = model_source();
  SpeechModel gamma = row("gamma", beta);
  gamma.sha256.clear();
  source.models.push_back(gamma);
  scoped.reset();
  scoped.emplace(std::move(source));
  // The bytes are served all the same, so the refusal cannot come from the hub. The unchanged
  // request count shows that it comes before any contact, and the lack of events that it comes
  // before the first report.
  serve("gamma", beta);
  const size_t requests = fixture.requests().size();
  auto failed = download("gamma");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the model's checksum is not known in this build");
  EXPECT_EQ(fixture.requests().size(), requests);
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fs::exists(models() / "gamma.gguf"));
  EXPECT_FALSE(fs::exists(models() / "gamma.part"));
  EXPECT_EQ(selected(), std::nullopt);
}

TEST_F(ModelDownload, RefusalsLeaveNoPartAndAreListed) {
  std::string changed = beta;
  // One byte differs and the length does not, so only the digest can tell the two apart.
  changed[1000] = 'x';
  serve("beta", changed);
  auto failed = download("beta");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the download does not match its published checksum");
  EXPECT_FALSE(fs::exists(models() / "beta.part"));
  EXPECT_FALSE(fs::exists(models() / "beta.gguf"));
  EXPECT_EQ(events().back().error, failed.error());
  EXPECT_EQ(last_download_failure("beta"), failed.error());
  EXPECT_EQ(selected(), std::nullopt);

  // 307199 bytes where 307200 are due. The digest would not match either, but the length is what
  // gets reported.
  serve("beta", beta.substr(1));
  failed = download("beta");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "downloaded " + std::to_string(beta.size() - 1) + " bytes where " +
                                std::to_string(beta.size()) + " were expected");
  EXPECT_EQ(last_download_failure("beta"), failed.error());

  // A refusing hub is named by its status's number.
  HttpsFixture::Answer missing;
  missing.status = 404;
  fixture.answer("GET", path_of("beta"), missing);
  failed = download("beta");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "download failed with status 404");
  EXPECT_EQ(events().back().error, failed.error());
  EXPECT_FALSE(fs::exists(models() / "beta.part"));

  // The next download's first report clears the failure.
  serve("beta", beta);
  ASSERT_TRUE(download("beta"));
  EXPECT_EQ(last_download_failure("beta"), std::nullopt);

  EXPECT_EQ(download("whisper-tiny").error(), "unknown model \"whisper-tiny\"");
  EXPECT_EQ(download("pocketsphinx-en-us").error(),
            "PocketSphinx US English ships with the system: install or remove Debian's "
            "pocketsphinx-en-us package");
}

// The model's place taken by a folder: the verified bytes cannot go there,
// and nothing of the download stays, neither its file nor its listing.
TEST_F(ModelDownload, AFailedMoveIntoPlaceLeavesNothingOfTheDownload) {
  // A file cannot be renamed over a folder. The failure therefore comes at the last step, after
  // size and digest have passed, and its report still says 0 bytes received.
  fs::create_directories(models() / "beta.gguf" / "inside");
  auto failed = download("beta");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "could not move the downloaded model into place");
  EXPECT_FALSE(fs::exists(models() / "beta.part"));
  EXPECT_EQ(events().back(), (DownloadProgress{"beta", 0, beta.size(), failed.error(), false}));
  EXPECT_TRUE(download_progress_snapshot().empty());
  EXPECT_EQ(last_download_failure("beta"), failed.error());
  EXPECT_EQ(selected(), std::nullopt);
}

// A model already in place is chosen when none is, as a fresh download is.
TEST_F(ModelDownload, AnInstalledModelIsChosenWhenNoneIs) {
  ASSERT_TRUE(download("beta"));
  // The first download chose beta itself. Clearing the choice makes sure that only the second call
  // can have set it again.
  ASSERT_TRUE(run(
      settings::update_settings([](settings::AppSettings& s) { s.transcription.model.reset(); })));
  const size_t requests = fixture.requests().size();
  ASSERT_TRUE(download("beta"));
  EXPECT_EQ(fixture.requests().size(), requests);
  EXPECT_EQ(selected(), "beta");
}

TEST_F(ModelDownload, ACancelStopsAtTheNextChunkAndSucceeds) {
  // A ".part" left readable by an earlier run is private before new bytes.
  fs::create_directories(models());
  testing::write_file(models() / "alpha.part", "old");
  ::chmod((models() / "alpha.part").c_str(), 0644);
  HttpsFixture::Answer slow;
  // Alpha goes out in ten pieces, nine of 1 MiB and one of 123 bytes, with pauses between them.
  // That leaves time to cancel while most of it is still to come.
  slow.chunk = kMiB;
  slow.pause = 100ms;
  serve("alpha", alpha, slow);
  auto running = start("alpha");
  // One size a look: the truncation can fall between two reads, before the mode is set.
  eventually(
      [&] {
        // With an error code, file_size reports a missing file instead of throwing, so the wait
        // can go on.
        std::error_code missing;
        auto size = fs::file_size(models() / "alpha.part", missing);
        // Size 3 is the old content "old" and size 0 the truncated file. Any other size means new
        // bytes have been written.
        return !missing && size != 0 && size != 3;
      },
      1min, 1ms);
  struct stat st {};
  ASSERT_EQ(::stat((models() / "alpha.part").c_str(), &st), 0);
  // Opening a file that exists does not change its mode, so the 0644 from above would remain
  // unless the download set the mode itself.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  set_download_cancelled("alpha", true);
  // A cancel is a success, not an error: the last event carries the cancelled mark, no error and 0
  // bytes, and the flag is cleared for the next download.
  ASSERT_TRUE(running.get());
  EXPECT_EQ(events().back(), (DownloadProgress{"alpha", 0, alpha.size(), std::nullopt, true}));
  EXPECT_FALSE(fs::exists(models() / "alpha.part"));
  EXPECT_FALSE(is_download_cancelled("alpha"));
  EXPECT_TRUE(download_progress_snapshot().empty());
}

TEST_F(ModelDownload, ACancelBeforeTheFirstChunkEndsItThere) {
  HttpsFixture::Answer late;
  late.delay = 300ms;
  serve("beta", beta, late);
  auto running = start("beta");
  // The download is listed before the hub's delayed answer, so this wait ends inside the 300 ms.
  // Cancelling any earlier could be undone, as a starting download clears the flag.
  eventually([] { return !download_progress_snapshot().empty(); }, 1min);
  set_download_cancelled("beta", true);
  ASSERT_TRUE(running.get());
  auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (DownloadProgress{"beta", 0, beta.size(), std::nullopt, true}));
  EXPECT_FALSE(fs::exists(models() / "beta.gguf"));
}

TEST_F(ModelDownload, TheSecondOfTwoDownloadsFindsTheModelInstalled) {
  HttpsFixture::Answer late;
  late.delay = 200ms;
  serve("beta", beta, late);
  auto first = start("beta");
  // The first download must be under way before the second starts, or it would be open which of
  // them fetches.
  eventually([] { return !download_progress_snapshot().empty(); }, 1min);
  auto second = start("beta");
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  EXPECT_EQ(fixture.requests().size(), 1u);
  auto seen = events();
  // The first download reports its start and its end. The second waits for it, finds the model
  // installed and adds only the final report, so the last two are equal.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], seen[2]);
  EXPECT_EQ(seen[2].received, beta.size());
}

TEST_F(ModelDownload, OnlyCatalogueIdsAreKept) {
  set_download_cancelled("whisper-tiny", true);
  EXPECT_FALSE(is_download_cancelled("whisper-tiny"));
  // An unknown id gets a new lock at each call, and nothing is kept for it. A catalogue id gets
  // the same lock each time, which is what makes two downloads of one model take turns.
  EXPECT_NE(model_download_lock("whisper-tiny"), model_download_lock("whisper-tiny"));
  EXPECT_EQ(model_download_lock("alpha"), model_download_lock("alpha"));
  // A cancel of a model not downloading waits for its next download, which
  // clears it.
  set_download_cancelled("beta", true);
  EXPECT_TRUE(is_download_cancelled("beta"));
  ASSERT_TRUE(download("beta"));
  EXPECT_TRUE(fs::exists(models() / "beta.gguf"));
}

}  // namespace
}  // namespace nolm::transcription
