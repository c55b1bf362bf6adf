// `nolm transcription` against a fake app: the rows of the list, a download
// followed to its end (redirected and at a terminal), and the one-request
// commands; and `nolm login` / `logout`, with the wait loop on its own clock.

#include <gtest/gtest.h>

#include <deque>

#include <nlohmann/json.hpp>

#include "cli/org_link.h"
#include "cli/transcription.h"
#include "fake_app_fixture.h"

namespace nolm::testing {
namespace {

// Builds one model object by hand. `rest` is spliced in before the closing brace, so it must be
// empty or begin with a comma, and nothing is escaped. The name is "Model " plus the id, which
// lets the tests tell a message that shows the name from one that repeats the id typed.
std::string model(const std::string& id, uint64_t size, const std::string& languages,
                  const std::string& rest = "") {
  return R"({"id":")" + id + R"(","name":"Model )" + id + R"(","sizeBytes":)" +
         std::to_string(size) + R"(,"languages":")" + languages + R"(")" + rest + "}";
}
// Joins the models with commas and splices `rest` in after the array, as a top-level field of the
// answer, so it too needs its own leading comma.
std::string answer(const std::vector<std::string>& models, const std::string& rest = "") {
  std::string list;
  for (const auto& m : models) list += (list.empty() ? "" : ",") + m;
  return R"({"status":"transcription","models":[)" + list + "]" + rest + "}";
}
// The state of a model that is just on offer. Tests append `downloading` or `failed` after it, so
// it ends without a comma.
constexpr const char* kFlags = R"(,"installed":false,"selected":false,"recommended":false)";
// `done` is a count of bytes, not a percentage: the client works that out against `sizeBytes`, so
// 1'000'000'000 of 1'000'000'000 shows as 100%.
std::string downloading(uint64_t done) {
  return std::string(kFlags) + R"(,"downloading":)" + std::to_string(done);
}

// Adds a fake app that gives a different answer to each request in turn, which following a
// download or a login needs.
class Speech : public Cli {
 protected:
  // Takes the answers in the order the client will ask for them. They come by value because each
  // gets a newline added here, while the caller's list stays as it was and can still be counted.
  void serve_all(std::vector<std::string> answers) {
    // The old app must go first. Assigning over it would build the new one on the same socket path
    // while the old one still lived, and the old one would be destroyed only afterwards.
    app_.reset();
    std::filesystem::remove(dir_ / "nolm.sock");
    for (auto& a : answers) a += "\n";
    app_ = std::make_unique<FakeApp>(dir_ / "nolm.sock", FakeAppScript{.answers = answers});
    // A failed assertion here returns from this helper only; the test that called it carries on.
    ASSERT_TRUE(app_->ready());
  }
};

// The unit is picked from the exact byte count and the number is rounded afterwards, so
// 999'600'000 is still under a gigabyte and comes out as "1000 MB", not "1.0 GB".
TEST(ModelSize, DecimalUnitsRoundedAfterTheComparison) {
  EXPECT_EQ(cli::model_size_text(0), "0 MB");
  EXPECT_EQ(cli::model_size_text(640'400'000), "640 MB");
  // Exactly half goes up: 640.5 gives 641, where rounding halves to even would give 640.
  EXPECT_EQ(cli::model_size_text(640'500'000), "641 MB");
  EXPECT_EQ(cli::model_size_text(999'600'000), "1000 MB");
  EXPECT_EQ(cli::model_size_text(1'000'000'000), "1.0 GB");
  EXPECT_EQ(cli::model_size_text(1'249'000'000), "1.2 GB");
}

// Each column is as wide as its widest cell, with sizes set to the right. The "é" row checks that
// width is counted in characters: it is two bytes in UTF-8 but fills one column. The state column
// is padded only where "recommended" follows it.
TEST_F(Speech, LsRowsAlignTheirColumnsAndEndWithoutBlanks) {
  serve(answer(
      {model("tiny", 999'600'000, "en", R"(,"installed":true,"selected":true,"recommended":true)"),
       model("parakeet-unified", 1'000'000'000, "25 languages", downloading(1'000'000'000)),
       model("é", 75'000'000, "de", R"(,"installed":true,"selected":false,"recommended":false)"),
       model("w", 5'000'000, "fr", std::string(kFlags) + R"(,"failed":"disk full\t\n")")},
      R"(,"unsupported":"no speech models here")"));
  auto run = nolm({"transcription", "ls"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The tab and newline at the end of the failure text are gone, so they cannot break the row. The
  // `unsupported` text appears on neither stream, and the listing still succeeds.
  EXPECT_EQ(run.out,
            "* tiny              1000 MB  en            in use           recommended\n"
            "  parakeet-unified   1.0 GB  25 languages  downloading 100%\n"
            "  é                   75 MB  de            downloaded\n"
            "  w                    5 MB  fr            failed: disk full\n");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_NE(requests()[0].find(R"("cmd":"list_transcription")"), std::string::npos);

  // An empty list prints nothing at all, neither a heading nor a note, and is no error.
  serve(answer({}));
  auto empty = nolm({"transcription", "ls"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");
}

// A line is written once the figure is at least ten points above the last one written, not at each
// multiple of ten. After 0, 5 is skipped and 12 written; 20 is only 8 further; 25 is written; 22
// goes backwards and is skipped; 35 is written; 44 is 9 further and skipped.
TEST_F(Speech, DownloadRedirectedWritesALineEveryTenPercent) {
  const uint64_t size = 100'000'000;
  // The first answer goes to the download command itself and the later ones to the polls. Both the
  // first answer and the first poll say 0%, yet one line is expected.
  std::vector<std::string> answers = {answer({model("m", size, "en", downloading(0))})};
  for (uint64_t p : {0, 5, 12, 20, 25, 22, 35, 44})
    answers.push_back(answer({model("m", size, "en", downloading(p * 1'000'000))}));
  answers.push_back(
      answer({model("m", size, "en", R"(,"installed":true,"selected":true,"recommended":false)")}));
  serve_all(answers);
  auto run = nolm({"transcription", "download", "m"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Downloading Model m: 0%\nDownloading Model m: 12%\nDownloading Model m: 25%\n"
            "Downloading Model m: 35%\nDownloaded Model m and in use.\n");
  auto sent = requests();
  // Ten answers, ten requests: the client stops polling as soon as the model shows as installed.
  ASSERT_EQ(sent.size(), answers.size());
  EXPECT_NE(sent[0].find(R"("cmd":"download_transcription","model":"m")"), std::string::npos);
  EXPECT_NE(sent[1].find(R"("cmd":"list_transcription")"), std::string::npos);
}

TEST_F(Speech, DownloadAtATerminalRewritesOneLine) {
  const uint64_t size = 2'000'000'000;
  serve_all({answer({model("m", size, "en", downloading(0))}),
             answer({model("m", size, "en", downloading(0))}),
             answer({model("m", size, "en", downloading(1'000'000'000))}),
             answer({model("m", size, "en",
                           R"(,"installed":true,"selected":false,"recommended":false)")})});
  // script(1) gives the client a terminal for its streams.
  auto run = run_program(
      "/usr/bin/script", {"-qec", program_path("nolm") + " transcription download m", "/dev/null"},
      {.env = {{"NOLM_ENDPOINT", (dir_ / "nolm.sock").string()}, {"NOLM_SESSION_ID", std::nullopt}},
       .cwd = dir_.path()});
  // With -e, script exits with the status of the command it ran, so this is the client's own
  // status.
  EXPECT_EQ(run.status, 0) << run.out;
  // Both streams reach the one terminal, so progress shows up in `out` here. Each update starts
  // with a carriage return, and a second 0% is not drawn again. The "\r\n" endings come from the
  // terminal, which turns each newline into that pair.
  EXPECT_EQ(run.out,
            "\rDownloading Model m: 0% of 2.0 GB\rDownloading Model m: 50% of 2.0 GB\r\n"
            "Downloaded Model m.\r\n");
}

TEST_F(Speech, DownloadEndsAsTheAppSays) {
  // `sent` counts the requests made before the client gives up or finishes: 1 when the answer to
  // the download command settles it, 2 when the first poll does.
  struct Case {
    std::vector<std::string> answers;
    int status;
    std::string err;
    size_t sent;
  };
  const std::string installed = R"(,"installed":true,"selected":false,"recommended":false)";
  // The outcome is read from the model's fields. Installed in the very first answer means there
  // was nothing to fetch. A model that stops downloading with neither `installed` nor `failed` set
  // was called off. `unsupported`, which the listing passes over, is a failure here.
  const Case cases[] = {
      {{answer({model("m", 10, "en", installed)})}, 0, "Model m is already downloaded.\n", 1},
      {{answer({model("m", 10, "en", kFlags)}, R"(,"unsupported":"no GPU here")")},
       1,
       "nolm: no GPU here\n",
       1},
      {{answer({model("m", 10, "en", downloading(0))}), answer({model("m", 10, "en", kFlags)})},
       1,
       "nolm: the download of Model m was called off\n",
       2},
      {{answer({model("m", 10, "en", downloading(0))}),
        answer({model("m", 10, "en", std::string(kFlags) + R"(,"failed":"checksum mismatch")")})},
       1,
       "nolm: could not download Model m: checksum mismatch\n",
       2},
      {{answer({model("other", 10, "en", kFlags)})},
       1,
       "nolm: no model m. `nolm transcription ls` lists them.\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    serve_all(c.answers);
    auto run = nolm({"transcription", "download", "m"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(requests().size(), c.sent);
  }
}

TEST_F(Speech, CancelUseAndRmSayWhatTheAnswerShows) {
  // `request` is a piece of the one request expected; left empty, it means the client must refuse
  // without sending any.
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    std::string request;
    int status;
    std::string err;
  };
  const std::string unused = R"(,"installed":true,"selected":false,"recommended":false)";
  const std::string in_use = R"(,"installed":true,"selected":true,"recommended":false)";
  // The message follows the state in the answer, not the mere fact that one came. Cancelling
  // reports success only if the model is still shown as downloading. Ids match by case, so "M" is
  // sent but not found among the models. After a deletion, the hint to pick a model appears only
  // when another one is installed and none is selected.
  const Case cases[] = {
      {{"transcription", "cancel", "m"},
       answer({model("m", 10, "en", downloading(3))}),
       R"("cmd":"cancel_transcription_download","model":"m")",
       0,
       "Calling off Model m.\n"},
      {{"transcription", "cancel", "m"},
       answer({model("m", 10, "en", kFlags)}),
       R"("cmd":"cancel_transcription_download","model":"m")",
       0,
       "Model m is not downloading.\n"},
      {{"transcription", "use", "m"},
       answer({model("m", 10, "en", in_use)}),
       R"("cmd":"select_transcription","model":"m")",
       0,
       "Dictation sent to this machine now uses Model m.\n"},
      {{"transcription", "use", "M"},
       answer({model("m", 10, "en", in_use)}),
       R"("cmd":"select_transcription","model":"M")",
       1,
       "nolm: no model M. `nolm transcription ls` lists them.\n"},
      {{"transcription", "rm", "m"},
       answer({model("m", 10, "en", kFlags), model("n", 10, "en", unused)}),
       R"("cmd":"delete_transcription","model":"m")",
       0,
       "Deleted Model m.\nNo model is in use now. Pick one with `nolm transcription use "
       "<model>`.\n"},
      {{"transcription", "rm", "m"},
       answer({model("m", 10, "en", kFlags), model("n", 10, "en", in_use)}),
       R"("cmd":"delete_transcription","model":"m")",
       0,
       "Deleted Model m.\n"},
      {{"transcription", "rm", "m"},
       answer({model("m", 10, "en", kFlags)}),
       R"("cmd":"delete_transcription","model":"m")",
       0,
       "Deleted Model m.\n"},
      {{"transcription", "rm", "m"},
       R"({"status":"error","message":"Model m is in use by a dictation"})",
       R"("cmd":"delete_transcription","model":"m")",
       1,
       "nolm: Model m is in use by a dictation\n"},
      {{"--machine", "b", "transcription", "ls"},
       answer({}),
       "",
       1,
       "nolm: --machine takes session, draft, issue, browser, share and bot commands\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    serve(c.answer);
    auto run = nolm(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    auto sent = requests();
    // Needs its own branch: searching for an empty string succeeds on any text, and there would be
    // no first request to search.
    if (c.request.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_NE(sent[0].find(c.request), std::string::npos) << sent[0];
    }
  }
}

// ------------------------------------------------------------ organisation link

constexpr const char* kUnlinked =
    R"({"status":"link_status","linked":null,"pending":false,"error":null})";
constexpr const char* kPending =
    R"({"status":"link_status","linked":null,"pending":true,"error":null})";
constexpr const char* kAcme =
    R"({"status":"link_status","linked":{"name":"Acme","slug":"acme","site":"https://acme.example"},"pending":false,"error":null})";
constexpr const char* kCode =
    R"({"status":"link_pending","url":"https://nolm.example/link?c=WXYZ","short_url":"https://nolm.example/link","code":"WXYZ","expires_in_secs":900})";
// Written whether or not the output is a terminal.
const std::string kDimBytes = "\x1b[2m";
const std::string kResetBytes = "\x1b[0m";
// Built from the two strings above, which must stay ahead of it: within a file, such constants are
// initialised in the order they are defined. The 15 minutes are the 900 seconds in `kCode`.
const std::string kCodeText =
    "Open this page and approve the code:\n\n   https://nolm.example/link?c=WXYZ\n\nOr go to "
    "https://nolm.example/link and enter WXYZ.\n\n" +
    kDimBytes + "Waiting for approval. The code is good for 15 minutes." + kResetBytes + "\n";

// Exit status 2 marks a mistake in the command line, against 1 for a command that failed.
TEST_F(Speech, AMissingModelIsAUsageErrorThatNamesIt) {
  for (const char* verb : {"download", "cancel", "use", "rm"}) {
    SCOPED_TRACE(verb);
    // An app is listening although none should be asked, so an empty request list shows that the
    // client never tried.
    serve(answer({}));
    auto run = nolm({"transcription", verb});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(
        run.err.starts_with("error: the following required argument was not provided: model\n"))
        << run.err;
    EXPECT_TRUE(requests().empty());
  }
}

// Login asks for the link status, then for a code, then polls the status. The first answer only
// decides whether the note about the present organisation is printed; being linked already does
// not end the command.
TEST_F(Speech, LoginShowsTheCodeAndEndsWhenTheLinkIsMade) {
  // Already linked: the note first; then linked at the first poll.
  serve_all({kAcme, kCode, kAcme});
  auto run = nolm({"login"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, kDimBytes + "Linked to Acme now. Approving in another org moves it there." +
                         kResetBytes + "\n\n" + kCodeText + "Linked to Acme.\n");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].find(R"("cmd":"link_status")"), std::string::npos);
  EXPECT_NE(sent[1].find(R"("cmd":"login")"), std::string::npos);
  EXPECT_NE(sent[2].find(R"("cmd":"link_status")"), std::string::npos);

  // A refusal while waiting keeps what was printed.
  serve_all(
      {kUnlinked, kCode,
       R"({"status":"link_status","linked":null,"pending":false,"error":"The code was declined."})"});
  auto refused = nolm({"login"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, kCodeText);
  EXPECT_EQ(refused.err, "nolm: The code was declined.\n");

  // A well-formed answer of the wrong kind in place of the code must end the login with an error.
  serve_all({kUnlinked, R"({"status":"servers","servers":[]})"});
  auto odd = nolm({"login"});
  EXPECT_EQ(odd.status, 1);
  EXPECT_TRUE(odd.err.starts_with("nolm: unexpected answer from the server: ")) << odd.err;
}

// The warning goes to the error stream and leaves the status at 0, so the output holds just the
// result.
TEST_F(Speech, LogoutNamesTheOrganisationAndWarnsOnItsOwnStream) {
  serve(
      R"({"status":"unlinked","org":{"name":"Acme","slug":"acme","site":"s"},"warning":"2 shared sessions stay shared"})");
  auto run = nolm({"logout"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Unlinked from Acme.\n");
  EXPECT_EQ(run.err, "2 shared sessions stay shared\n");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_NE(requests()[0].find(R"("cmd":"logout")"), std::string::npos);

  for (const char* command : {"login", "logout"}) {
    auto elsewhere = nolm({"--machine", "b", command});
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_TRUE(elsewhere.err.starts_with("nolm: --machine takes ")) << elsewhere.err;
  }
}

// The wait on a clock of its own: each sleep moves it on.
struct FakeLink {
  std::chrono::steady_clock::time_point now{};
  std::deque<protocol::response::LinkStatus> statuses;
  int polls = 0;
  // The callbacks hold a pointer to this object, so it must stay in place for as long as the wait
  // is in use. Sleeping only moves `now`, so a wait of fifteen minutes takes no real time.
  cli::LinkWait wait() {
    return {.now = [this] { return now; },
            .sleep = [this](std::chrono::milliseconds pause) { now += pause; },
            .status = [this]() -> Result<protocol::response::LinkStatus> {
              ++polls;
              // Once the queue runs out the link stays pending, so only the deadline can end the
              // wait.
              if (statuses.empty()) return protocol::response::LinkStatus{.pending = true};
              auto next = statuses.front();
              statuses.pop_front();
              return next;
            }};
  }
};

TEST(LinkWait, EndsOnTheFirstStatusThatIsNoLongerPending) {
  using protocol::response::LinkStatus;
  struct Case {
    std::vector<LinkStatus> statuses;
    Result<std::string> ended;
    int polls;
  };
  // A linked organisation gives its name, an error gives its text, and a status with neither gives
  // a fixed message. The last case holds one default status; with no status at all the fake would
  // answer pending until the code expired.
  const Case cases[] = {
      {{{.pending = true}, {.linked = protocol::LinkedOrg{"Acme", "acme", "s"}}}, "Acme", 2},
      {{{.error = "declined"}}, std::unexpected(std::string("declined")), 1},
      {{{}}, std::unexpected(std::string("The link stopped before it finished.")), 1},
  };
  for (const auto& c : cases) {
    FakeLink link;
    link.statuses.assign(c.statuses.begin(), c.statuses.end());
    EXPECT_EQ(cli::wait_for_link(link.wait(), 900), c.ended);
    EXPECT_EQ(link.polls, c.polls);
  }
}

// Every trailing slash is dropped from the site, not just one, and an empty site gives a text
// naming the setting instead of an address.
TEST(LoginHelp, NamesTheOrganisationSite) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://org.example.test",
       "Link this machine's Nolm server to an org at https://org.example.test"},
      {"https://org.example.test//",
       "Link this machine's Nolm server to an org at https://org.example.test"},
      {"",
       "Link this machine's Nolm server to an org on the account site. This build has none "
       "built in: the server needs NOLM_ACCOUNT_URL"},
  };
  for (const auto& [site, about] : cases) EXPECT_EQ(cli::login_about(site), about) << site;
}

// The deadline is 900 + 30 seconds after the start. The number of polls depends on both that
// margin and the pause between polls, so changing either changes the count below.
TEST(LinkWait, ExpiresThirtySecondsAfterTheCodesLifetime) {
  FakeLink link;  // pending for ever
  auto ended = cli::wait_for_link(link.wait(), 900);
  EXPECT_EQ(ended, std::unexpected(std::string("The code expired before anyone approved it.")));
  // 930 s at 2 s a poll.
  EXPECT_EQ(link.polls, 465);

  // A lifetime past the clock's range holds the deadline at its end.
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(cli::capped_deadline(start, UINT64_MAX), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(cli::capped_deadline(start, 60), start + std::chrono::minutes(1));
  // 2^40 seconds is about 1.1e21 nanoseconds, far past the 9.2e18 a signed 64-bit count can hold.
  // On a clock that counts so, a product that wrapped round would land before `start`.
  EXPECT_GT(cli::capped_deadline(start, uint64_t{1} << 40), start);
}

}  // namespace
}  // namespace nolm::testing
