// `nolm upload` with the real curl and gh against an HTTPS fake of the upload
// service: the markdown lines, the service's refusals, the size limits, the
// token from GITHUB_TOKEN or gh, and what keeps the token safe.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "nolm_run.h"
#include "peers/https_fixture.h"
#include "support/no_agents.h"
#include "support/temp_dir.h"

namespace nolm::testing {
namespace {

namespace fs = std::filesystem;
using Answer = peers::HttpsFixture::Answer;

// Sizes here count in binary megabytes, so the "20 MB" of a message stands for 20 * 1048576 =
// 20971520 bytes.
constexpr uint64_t kMiB = 1048576;

// Each test gets a temp folder, which is also the run's working directory, and an HTTPS service of
// its own. A test sets the service's answers, makes files with file(), runs the program through
// upload(), and then checks its output against service_.requests(). Answers have to be set before
// upload(), as the program has ended by the time that returns.
class CliUpload : public ::testing::Test {
 protected:
  // service_ is built from dir_'s path, so dir_ must stay declared before it: members are
  // constructed in the order of their declaration. The two folders are made here because upload()
  // points GH_CONFIG_DIR and HOME at them.
  CliUpload() : service_(dir_.path()) {
    fs::create_directories(dir_ / "gh");
    fs::create_directories(dir_ / "home");
  }
  // A file of `size` bytes, made sparse.
  std::string file(const std::string& name, uint64_t size = 3) {
    const fs::path path = dir_ / name;
    write_file(path, "png");
    // Growing the file this way adds zero bytes that need no disk space, which keeps the 100 MB
    // cases cheap. At the default size of 3 nothing changes and the body stays "png".
    fs::resize_file(path, size);
    // The bare name is enough, as the run starts in dir_; the messages then quote that name and no
    // temp path.
    return name;
  }
  // What a test passes in `env` wins over the defaults below, because try_emplace leaves a key
  // alone that is already there. A nullopt counts as there too: {"GITHUB_TOKEN", std::nullopt}
  // runs without the variable and does not fall back to tok-123.
  NolmRun upload(const std::vector<std::string>& files,
                 std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> args{"upload"};
    args.insert(args.end(), files.begin(), files.end());
    env.try_emplace("GITHUB_TOKEN", "tok-123");
    // The two slashes at the end are on purpose. This address and the "/up" in
    // TheServiceAddressMustBeHttps both have to arrive as "/up/", the one path that answer() sets.
    env.try_emplace("NOLM_UPLOAD_URL", service_.url() + "/up//");
    // curl would refuse the fixture's certificate otherwise; this makes it the one to verify
    // against.
    env.try_emplace("CURL_CA_BUNDLE", service_.certificate().string());
    env.try_emplace("HOME", (dir_ / "home").string());
    env.try_emplace("GH_CONFIG_DIR", (dir_ / "gh").string());
    // gh prefers a token from its environment to its stored login, and a proxy would come between
    // curl and the local service. Either one, inherited from the developer's shell, would change
    // the results.
    for (const char* unset :
         {"GH_TOKEN", "GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN", "NOLM_UPLOAD_STALL_SECONDS",
          "http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      env.try_emplace(unset, std::nullopt);
    env.try_emplace("GH_NO_UPDATE_NOTIFIER", "1");
    // The system's gh and curl, not a gh the user put in a folder of their own.
    fs::create_directories(dir_ / "bin");
    // These come last, and through try_emplace as well, so a PATH that a test built with only() is
    // kept.
    for (auto& [name, value] :
         no_agents_env(dir_ / "no-agents", dir_ / "home", (dir_ / "bin").string()))
      env.try_emplace(name, value);
    return run_nolm(args, {.env = env, .cwd = dir_.path()});
  }
  // One call covers repeated requests, as the three uploads of the size test rely on, and a later
  // call replaces the answer, as the loop over the refusals needs.
  void answer(Answer a) { service_.answer("POST", "/up/", std::move(a)); }
  // A folder on PATH holding only the named programs.
  std::string only(std::initializer_list<const char*> programs) {
    // The counter gives every call a new folder, so the PATH from only({"gh"}) doesn't also hold
    // the curl linked by an earlier only({"curl"}).
    const fs::path bin = dir_ / ("bin-" + std::to_string(++bins_));
    fs::create_directories(bin);
    // create_symlink doesn't look at its target: without the program in /usr/bin the link dangles,
    // and the run finds nothing to start.
    for (const char* program : programs)
      fs::create_symlink(fs::path("/usr/bin") / program, bin / program);
    return bin.string();
  }

  TempDir dir_;
  peers::HttpsFixture service_;
  int bins_ = 0;
};

// Answers are handed out in the order of the files. The type in the answer picks the form:
// image/png gives an image line with "!", the two video types a plain link. The third answer has
// no type, and its .png still becomes an image.
TEST_F(CliUpload, EachFileGetsAMarkdownLine) {
  service_.answer_in_turn("POST", "/up/",
                          {{200, R"({"url":"https://u/1.png","type":"image/png"})"},
                           {200, R"({"url":"https://u/2.mp4","type":"video/mp4"})"},
                           {200, R"({"url":"https://u/3.png"})"},
                           {200, R"({"url":"https://u/4.png","type":"image/png"})"},
                           {200, R"({"url":"https://u/5.webm","type":"video/webm"})"}});
  // The label is the name without its last extension and without square brackets, which would
  // upset the Markdown: "[wip].png" gives "wip" and "two.dots.webm" gives "two.dots". Nothing is
  // left of "[].png", so "screenshot" stands in.
  auto run = upload(
      {file("a.png"), file("b.mp4"), file("[wip].png"), file("[].png"), file("two.dots.webm")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "![a](https://u/1.png)\n"
            "[b](https://u/2.mp4)\n"
            "![wip](https://u/3.png)\n"
            "![screenshot](https://u/4.png)\n"
            "[two.dots](https://u/5.webm)\n");
  auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].path, "/up/");
  EXPECT_EQ(seen[0].body, "png");
  // The leading line break ties the match to the start of a header line, so the text can't be
  // found inside another header's value.
  EXPECT_NE(seen[0].headers.find("\r\nAuthorization: Bearer tok-123"), std::string::npos)
      << seen[0].headers;
  EXPECT_NE(seen[0].headers.find("\r\nContent-Type: application/octet-stream"), std::string::npos);
}

// The same file is sent again for each case, so the tally always reads 1 of 1. A refusal leaves
// stdout empty, sets exit status 1 and puts both the reason and the tally on stderr.
TEST_F(CliUpload, TheServicesRefusalsAreWordedPerFile) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // Status and body choose the text together. Only "github_token_invalid" blames the token itself;
  // other 401s just ask for one. A 413 shows its limit in MB: 104857600 / 1048576 = 100 and
  // 1572864 / 1048576 = 1.5, while a negative or absent max_bytes gives "too large". For the 500s
  // and 502 the service's own words are added only if `error` is a string, so 7 and the HTML page
  // leave the bare status. A 200 without a string `url` is a failure too.
  const std::vector<Case> cases = {
      {401, R"({"error":"github_token_invalid"})",
       "GitHub refused the token. Run `gh auth login`, or set GITHUB_TOKEN to a user's token"},
      {401, R"({"error":"expired"})", "the upload service wants a GitHub token"},
      {401, "", "the upload service wants a GitHub token"},
      {403, "{}",
       "uploads are for Nolm contributors: collaborators of quillfen/nolm and authors of an open "
       "pull request there. Open your PR first, then upload"},
      {413, R"({"max_bytes":104857600})", "over the 100 MB limit for this kind of file"},
      {413, R"({"max_bytes":1572864})", "over the 1.5 MB limit for this kind of file"},
      {413, R"({"max_bytes":-1})", "too large"},
      {413, "{}", "too large"},
      {415, "{}", "not a png, jpg, gif, webp, mp4, webm or mov file"},
      {429, "{}", "too many uploads; each GitHub user gets 300 an hour. Try again later"},
      {503, "{}", "uploads are not set up on this service"},
      {500, R"({"error":"disk full"})", "the upload service answered 500: disk full"},
      {500, "<html>oops</html>", "the upload service answered 500"},
      {502, R"({"error":7})", "the upload service answered 502"},
      {200, R"({"type":"image/png"})", "the upload service answered 200"},
      {200, R"({"url":5})", "the upload service answered 200"},
  };
  const std::string name = file("x.png");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    answer({c.status, c.body});
    auto run = upload({name});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "nolm: x.png: " + c.message + "\nnolm: 1 of 1 uploads failed\n");
  }
}

TEST_F(CliUpload, SizeLimitsAtAndOverTheLine) {
  // Every upload is called a video here, so even at.png comes out as a plain link: the service's
  // type outranks the extension.
  answer({200, R"({"url":"https://u/f","type":"video/mp4"})"});
  // The limit hangs on the extension, in any case: .PNG and .jpeg get 20 MB, while .mp4, .mov and
  // a name without extension get 100 MB. A file of exactly the limit passes and one more byte
  // fails. The name ".png" has no extension, as std::filesystem reads it, so its 25 MB pass and
  // its label keeps the dot.
  const std::vector<std::string> files = {
      file("at.png", 20 * kMiB), file("over.PNG", 20 * kMiB + 1), file("big.jpeg", 25 * kMiB),
      file(".png", 25 * kMiB),   file("at.mp4", 100 * kMiB),      file("over.mov", 100 * kMiB + 1),
      file("noext", 101 * kMiB),
  };
  auto run = upload(files);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "[at](https://u/f)\n[.png](https://u/f)\n[at](https://u/f)\n");
  // Whole megabytes are printed without decimals and others with one, so 25 * kMiB reads "25 MB"
  // and 20 * kMiB + 1 reads "20.0 MB". That ".0" is what tells a file just over the line from one
  // at it.
  EXPECT_EQ(run.err,
            "nolm: over.PNG: 20.0 MB is over the 20 MB limit\n"
            "nolm: big.jpeg: 25 MB is over the 20 MB limit\n"
            "nolm: over.mov: 100.0 MB is over the 100 MB limit\n"
            "nolm: noext: 101 MB is over the 100 MB limit\n"
            "nolm: 4 of 7 uploads failed\n");
  auto seen = service_.requests();
  // Only at.png, .png and at.mp4 got this far: the size is checked before anything is sent.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body.size(), 20 * kMiB);
  EXPECT_EQ(seen[2].body.size(), 100 * kMiB);
}

TEST_F(CliUpload, AFailedFileLeavesTheOthersGoing) {
  service_.answer_in_turn(
      "POST", "/up/",
      {{200, R"({"url":"https://u/1.png","type":"image/png"})"}, {500, R"({"error":"later"})"}});
  // missing.png is not made with file(), so opening it fails and the service needs no third
  // answer. The line for a.png is still printed although the exit status is 1.
  auto run = upload({file("a.png"), file("b.png"), "missing.png"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "![a](https://u/1.png)\n");
  EXPECT_EQ(run.err,
            "nolm: b.png: the upload service answered 500: later\n"
            "nolm: missing.png: No such file or directory (os error 2)\n"
            "nolm: 2 of 3 uploads failed\n");
}

TEST_F(CliUpload, TheTokenComesFromGithubTokenOrFromGh) {
  answer({200, R"({"url":"https://u/1.png"})"});
  const std::string name = file("a.png");
  // This is where gh keeps its login under GH_CONFIG_DIR, so the real gh finds gho_fromgh without
  // any network.
  write_file(
      dir_ / "gh" / "hosts.yml",
      "github.com:\n    oauth_token: gho_fromgh\n    user: tester\n    git_protocol: https\n");
  ASSERT_EQ(upload({name}, {{"GITHUB_TOKEN", "  tok-trimmed \n"}}).status, 0);
  // A value of nothing but white space counts as unset, so gh is asked, just as in the next run
  // without the variable.
  auto from_gh = upload({name}, {{"GITHUB_TOKEN", " \t "}});
  EXPECT_EQ(from_gh.status, 0) << from_gh.err;
  ASSERT_EQ(upload({name}, {{"GITHUB_TOKEN", std::nullopt}}).status, 0);
  auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0].headers.find("Authorization: Bearer tok-trimmed\r\n"), std::string::npos);
  EXPECT_NE(seen[1].headers.find("Authorization: Bearer gho_fromgh\r\n"), std::string::npos)
      << seen[1].headers;
  EXPECT_NE(seen[2].headers.find("Authorization: Bearer gho_fromgh\r\n"), std::string::npos);

  // No token anywhere, or no gh to ask: the run ends before any file.
  fs::remove(dir_ / "gh" / "hosts.yml");
  auto none = upload({name}, {{"GITHUB_TOKEN", ""}});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "nolm: no GitHub token: run `gh auth login`, or set GITHUB_TOKEN\n");
  // With curl alone on PATH there is no gh to start, which has another text than a gh without a
  // login. missing.png is in the list to prove that no file was looked at: stderr holds the token
  // line only.
  auto no_gh =
      upload({name, "missing.png"}, {{"GITHUB_TOKEN", std::nullopt}, {"PATH", only({"curl"})}});
  EXPECT_EQ(no_gh.status, 1);
  EXPECT_EQ(no_gh.err,
            "nolm: no GitHub token: set GITHUB_TOKEN, or install gh and run `gh auth login`\n");
  // The token is the default tok-123 again, so the run gets as far as the files. A missing curl is
  // then reported for the file and counted, unlike a missing token, which ends the run without a
  // tally.
  auto no_curl = upload({name}, {{"PATH", only({"gh"})}});
  EXPECT_EQ(no_curl.status, 1);
  EXPECT_EQ(
      no_curl.err,
      "nolm: a.png: curl is missing; install it and try again\nnolm: 1 of 1 uploads failed\n");
  // Still the three requests from before: none of the failed runs reached the service.
  EXPECT_EQ(service_.requests().size(), 3u);
}

TEST_F(CliUpload, ATokenThatWouldRewriteCurlsOptionsStartsNoCurl) {
  answer({200, R"({"url":"https://u/1.png"})"});
  const std::string name = file("a.png");
  // In curl's config syntax a quote ends a value, a backslash escapes and a line break starts the
  // next option, so the first token would bring an `output` option of its own. The line break and
  // the tab sit inside the tokens because they would be trimmed off at the ends. Bytes outside
  // ASCII are refused as well.
  for (const std::string token : {"ab\"\noutput = \"/tmp/stolen", "a\"b", "a\\b", "abc\ndef",
                                  "ab\rcd", "caf\xc3\xa9", "a\tb"}) {
    SCOPED_TRACE(token);
    auto run = upload({name}, {{"GITHUB_TOKEN", token}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("nolm: the GitHub token holds a quote")) << run.err;
    EXPECT_EQ(run.err.find(token), std::string::npos) << "the message shows no token";
  }
  // The same from gh's output.
  write_file(dir_ / "gh" / "hosts.yml", "github.com:\n    oauth_token: 'gh\"o'\n    user: t\n");
  // The YAML single quotes make gh"o the stored token, so the check has to cover what gh prints as
  // well as the variable.
  auto from_gh = upload({name}, {{"GITHUB_TOKEN", std::nullopt}});
  EXPECT_EQ(from_gh.status, 1);
  EXPECT_TRUE(from_gh.err.starts_with("nolm: the GitHub token holds a quote")) << from_gh.err;
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(CliUpload, TheServiceAddressMustBeHttps) {
  answer({200, R"({"url":"https://u/1.png"})"});
  const std::string name = file("a.png");
  for (const std::string address :
       {"http://127.0.0.1:9/up", "ftp://x/", "127.0.0.1:9", "HTTP://x"}) {
    SCOPED_TRACE(address);
    auto run = upload({name}, {{"NOLM_UPLOAD_URL", address}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "nolm: NOLM_UPLOAD_URL must be an https:// address, as the GitHub token goes with "
              "every file: " +
                  address + "\n");
  }
  // The token is looked for first: without one, that is what the run says.
  auto no_token = upload(
      {name}, {{"NOLM_UPLOAD_URL", "http://127.0.0.1:9/up"}, {"GITHUB_TOKEN", std::nullopt}});
  EXPECT_EQ(no_token.status, 1);
  EXPECT_TRUE(no_token.err.starts_with("nolm: no GitHub token: ")) << no_token.err;
  EXPECT_TRUE(service_.requests().empty());
  // An address in another case is still HTTPS; a blank one is the built-in one.
  auto upper = upload({name}, {{"NOLM_UPLOAD_URL", "HTTPS" + service_.url().substr(5) + "/up"}});
  // substr(5) drops the "https" of the fixture's address and "HTTPS" takes its place, so the
  // scheme has to be compared without regard to case.
  EXPECT_EQ(upper.status, 0) << upper.err;
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST_F(CliUpload, AServiceThatNeverAnswersEndsThatFileOnly) {
  // The stall limit is 2 s here, 120 s by default; the service would wait 60 s.
  service_.answer_in_turn(
      "POST", "/up/",
      {{200, R"({"url":"https://u/late"})", "application/json", std::chrono::seconds(60)},
       {200, R"({"url":"https://u/2.png"})"}});
  const auto start = std::chrono::steady_clock::now();
  auto run = upload({file("a.png"), file("b.png")}, {{"NOLM_UPLOAD_STALL_SECONDS", "2"}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "![b](https://u/2.png)\n");
  // 28 is curl's exit code for a timeout, and the words are curl's own, so only the start of the
  // line is compared.
  EXPECT_TRUE(run.err.starts_with("nolm: a.png: (28) Operation too slow.")) << run.err;
  EXPECT_TRUE(run.err.ends_with("\nnolm: 1 of 2 uploads failed\n")) << run.err;
  // 30 s lies far above the 2 s limit and far below the 60 s the service would hold the answer, so
  // passing means that the limit ended the wait.
  EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace
}  // namespace nolm::testing
