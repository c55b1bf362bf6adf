// Titles of new sessions: the answer checks, terminal codes in standard
// error, and the title job with the real Claude Code against the fake model
// API (stored, announced, locked, refused, masked, cut at its deadline).
#include "stalls/titles.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/event_sink.h"
#include "harness/binpath.h"
#include "records/session_index_item.h"
#include "runtime/child_process.h"
#include "runtime/runtime.h"
#include "stalls/cheap_answers.h"
#include "store/data_dir.h"
#include "store/secret_masking.h"
#include "store/session_queries.h"
#include "support/git_repo.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::stalls {
namespace {

namespace fs = std::filesystem;
using nolm::testing::read_file;
using nolm::testing::run;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;
using Kind = records::HarnessKind::Kind;

// clean_title returns no value when an answer cannot be used, and it refuses such answers instead
// of repairing them.
TEST(CleanTitle, OneLineOfAtMostEightWordsWithoutMarks) {
  // Eight words, 70 characters; the second is cut where a blank ends the 60.
  const std::string seventy =
      "Aaaaaaaa bbbbbbbb cccccccc dddddddd eeeeeeee ffffffff gggggggg hhhhhhh";
  // The 60th character here is a blank, so it is dropped and the ellipsis follows the 59th
  // directly. In the string above, six words with their blanks take 54 characters and six letters
  // of the seventh fill the 60; the ellipsis comes on top of the limit.
  const std::string blank_at_cut =
      "Aaaaaaaa bbbbbbbb cccccccc dddddddd eeeeeeee ffffffff ggggg hhhhhhhhh";
  // Marks, quotes and closing dots are taken off the ends, while dots inside stay. In "bug. ." the
  // last dot goes and then the blank, but the dot before it is kept. A colon, a question mark, a
  // second line, a code fence or a ninth word gives no title, and neither does an answer made of
  // marks alone. Exactly 60 characters pass uncut.
  struct Case {
    std::string answer;
    std::optional<std::string> title;
  } cases[] = {
      {"Fix the login bug", "Fix the login bug"},
      {"**Fix the login bug.**", "Fix the login bug"},
      {"\"Fix the login bug\"", "Fix the login bug"},
      {"## > Fix the login bug...", "Fix the login bug"},
      {"`- 'Fix the login bug' -`", "Fix the login bug"},
      {"\n\n  Fix the login bug  \r\n\n", "Fix the login bug"},
      {"Fix the login bug. .", "Fix the login bug."},
      {"Fix it. Then test.", "Fix it. Then test"},
      {"Title: Fix the login bug", std::nullopt},
      {"Fix the login bug?", std::nullopt},
      {"Fix the login bug\nSecond line", std::nullopt},
      {"```\nFix the login bug\n```", std::nullopt},
      {"Fix ```the``` bug", std::nullopt},
      {"one two three four five six seven eight nine", std::nullopt},
      {"one two three four five six seven eight", "one two three four five six seven eight"},
      {"** ... **", std::nullopt},
      {"", std::nullopt},
      {" \n\t\n", std::nullopt},
      {seventy, "Aaaaaaaa bbbbbbbb cccccccc dddddddd eeeeeeee ffffffff gggggg\u2026"},
      {blank_at_cut, "Aaaaaaaa bbbbbbbb cccccccc dddddddd eeeeeeee ffffffff ggggg\u2026"},
      {std::string(60, 'x'), std::string(60, 'x')},
      {std::string(59, 'x') + "\u00e9\u00e9", std::string(59, 'x') + "\u00e9\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.answer), c.title) << c.answer;
}

// Line breaks and tabs are removed along with the codes, which joins the pieces around them ("a",
// "b", "c", "d" become "abcd"). A caller that needs separate lines has to split the text first.
TEST(StripTerminalCodes, EscapesAndControlsGoAndTheRestIsTrimmed) {
  // A link or title sequence ends at the bell or at escape and backslash; any other escape also
  // ends it, and the character after that one is kept, hence "Xafter". An escape before an
  // accented letter takes the whole letter, not just its first byte. A sequence cut off by the end
  // of the text vanishes. U+009B is removed as a single character and opens no sequence, so the
  // "c" after it stays.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\x1b[1;31mred\x1b[0m", "red"},
      {"\x1b]8;;http://x\x07link\x1b]8;;\x1b\\ end", "link end"},
      {"\x1b]title\x1bXafter", "Xafter"},
      {"\x1b(Bcharset", "charset"},
      {"\x1b$)Adouble", "double"},
      {"\x1bMreverse", "reverse"},
      {"\x1b\u00e9x", "x"},
      {"a\tb\r\nc\x7f"
       "d",
       "abcd"},
      {"a\u0085b\u009bc", "abc"},
      {"  \x1b[2K  spaced  ", "spaced"},
      {"\x1b", ""},
      {"\x1b[12", ""},
      {"caf\u00e9 \u2014 ok", "caf\u00e9 \u2014 ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_terminal_codes(c.in), c.out) << c.in;
}

TEST(TitlePrompt, TheTrimmedPromptsFirstFiveHundredCharactersInTags) {
  // Trimming comes before the cut: the two leading blanks do not count, 499 letters and one
  // accented letter make 500 characters, and the second accented letter and "tail" fall away.
  const std::string prompt = title_prompt("  " + std::string(499, 'a') + "\u00e9\u00e9tail  ");
  EXPECT_TRUE(prompt.starts_with(
      "Write a title for a coding-agent session, given the user's first prompt below.\n\n"));
  EXPECT_NE(prompt.find("act on the prompt \u2014 only title it."), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("<prompt>\n" + std::string(499, 'a') + "\u00e9\n</prompt>"));
}

// The real Claude Code titles from a private home against the fake model
// API, which answers the title question with the replies scripted for it.
class TitleJob : public ::testing::Test {
 protected:
  // The members are initialised before this body, so the variables already point into root_ when
  // the cached data folder, secret values and program lookups are dropped, and the next use reads
  // the new environment.
  TitleJob() {
    for (const char* dir : {"home", "tmp", "work", "data/sessions"}) {
      fs::create_directories(root_ / dir);
    }
    store::forget_data_dir_for_tests();
    store::forget_secret_values_for_tests();
    harness::reset_lookups_for_tests();
  }
  // Drops the same state again, so that a secret registered by one test does not mask text in a
  // later one.
  ~TitleJob() override {
    store::forget_data_dir_for_tests();
    store::forget_secret_values_for_tests();
    harness::reset_lookups_for_tests();
  }

  // Starts the fake model API with the given replies and points Claude Code at it, so it has to
  // run before title() in a test that expects an answer. It returns void because the ASSERT macros
  // leave the function with a plain return.
  void serve(const nlohmann::json& script) {
    write_file(root_ / "script.json", script.dump());
    runtime::Command fake;
    fake.argv = {
        (fs::path(NOLM_SOURCE_DIR) / "tests/peers/fake_anthropic/fake_anthropic.py").string(),
        "--script", (root_ / "script.json").string(), "--log", (root_ / "requests.jsonl").string()};
    fake.env = runtime::Environment::current();
    fake.std_out = runtime::Stdio::piped();
    auto child = runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), fake);
    ASSERT_TRUE(child) << child.error();
    // The process and its output pipe are moved into members so that they outlive this function
    // and last as long as the test.
    fake_.emplace(std::move(*child));
    out_.emplace(std::move(*fake_->take_stdout()));
    // Waits for the first line the fake prints, which carries its port; the port is what remains
    // after the first five characters. Reading it here means the address is known before a run
    // starts.
    auto first = run(out_->read_line());
    ASSERT_TRUE(first && *first) << "the fake model API did not start";
    base_url_.emplace("ANTHROPIC_BASE_URL", ("http://127.0.0.1:" + (*first)->substr(5)).c_str());
  }

  // Writes the session index straight to disk with the single session "s1", the id that title()
  // and stored_title() use. "Untitled" is the value that tests compare with when the title must
  // stay as it was.
  void add_session(bool locked = false) {
    records::SessionIndexItem item;
    item.session_id = "s1";
    item.title = "Untitled";
    item.title_locked = locked;
    item.cwd = work().string();
    write_file(root_ / "data/sessions/index.json",
               "[" + records::write_session_index_item(item) + "]");
  }

  // Runs the job to its end; what it logged.
  std::string title(Kind kind, std::string prompt = "please fix the login bug",
                    std::chrono::milliseconds limit = kTitleLimit) {
    ::testing::internal::CaptureStderr();
    // run() returns only when the job has ended, so the captured text is the job's whole log and
    // the stored title and events can be checked right after.
    run(generate_title("s1", kind, std::move(prompt), work().string(), sink_, limit));
    return ::testing::internal::GetCapturedStderr();
  }
  // Looks the session up through the store, so a test sees what was saved, not what the model
  // answered.
  std::string stored_title() { return run(store::find_session("s1")).value()->title; }
  // Picks out the title events by name, so other events in the same sink do not disturb the
  // counts.
  std::vector<nlohmann::json> announced() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : capture_.events()) {
      if (e.name == "session_title") out.push_back(nlohmann::json::parse(e.payload));
    }
    return out;
  }
  fs::path work() const { return root_ / "work"; }

  // Declared first because the variables below are built from its path; being destroyed last, the
  // folder also outlasts them.
  TempDir root_;
  ScopedEnv data_{"NOLM_HOME", (root_ / "data").c_str()};
  ScopedEnv home_{"HOME", (root_ / "home").c_str()};
  ScopedEnv tmp_{"TMPDIR", (root_ / "tmp").c_str()};
  // The test agents' folder goes in front, so their programs are found before any installed on the
  // machine, and the rest of PATH stays available.
  ScopedEnv path_{"PATH", (std::string(NOLM_SOURCE_DIR) +
                           "/tests/peers/agents/node_modules/.bin:" + std::getenv("PATH"))
                              .c_str()};
  ScopedEnv key_{"ANTHROPIC_API_KEY", "sk-fake"};
  ScopedEnv quiet_{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"};
  ScopedEnv telemetry_{"DISABLE_TELEMETRY", "1"};
  ScopedEnv retries_{"CLAUDE_CODE_MAX_RETRIES", "0"};
  // Empty until serve() learns the port, and it stays empty in a test that starts no fake.
  std::optional<ScopedEnv> base_url_;
  std::optional<runtime::ChildProcess> fake_;
  std::optional<runtime::PipeReader> out_;
  // Has to come before capture_, which is constructed on it.
  events::EventSink sink_;
  events::EventCapture capture_{sink_};
};

TEST_F(TitleJob, ClaudeCodesAnswerBecomesTheTitleAndIsAnnounced) {
  serve({{{"title", true}, {"text", "**Fix the login bug.**"}}});
  add_session();
  const std::string logged = title(Kind::ClaudeCode);
  // Success is silent: the job's log lines begin with "[title", so finding none means nothing was
  // refused.
  EXPECT_EQ(logged.find("[title"), std::string::npos) << logged;
  EXPECT_EQ(stored_title(), "Fix the login bug");
  ASSERT_EQ(announced().size(), 1u);
  // The payload is compared as raw text, which fixes the order of the keys as well as their
  // values.
  EXPECT_EQ(capture_.events().back().payload,
            R"({"sessionId":"s1","title":"Fix the login bug","titleLocked":false})");
  // The question went out with the prompt inside its tags.
  const std::string requests = read_file(root_ / "requests.jsonl");
  // The request log is JSON, so a line break inside the prompt shows up as a backslash and an "n".
  EXPECT_NE(requests.find("<prompt>\\nplease fix the login bug\\n</prompt>"), std::string::npos);
}

TEST_F(TitleJob, UnusableAnswersAreLoggedAndLeaveTheTitle) {
  const std::vector<std::string> answers = {"Login: fix it", "Fix the login bug?",
                                            "one two three four five six seven eight nine",
                                            "Fix the login bug\n\nAnd more"};
  nlohmann::json script = nlohmann::json::array();
  // One reply is scripted for each run of the loop below, in the same order.
  for (const auto& a : answers) script.push_back({{"title", true}, {"text", a}});
  serve(script);
  add_session();
  for (const auto& a : answers) {
    const std::string logged = title(Kind::ClaudeCode);
    EXPECT_NE(logged.find("[title err] model returned no usable title"), std::string::npos)
        << a << ": " << logged;
  }
  EXPECT_EQ(stored_title(), "Untitled");
  EXPECT_TRUE(announced().empty());
}

// The scripted answer is a usable title, so the lock alone is what keeps "Untitled". The job
// treats that as a normal end and logs nothing.
TEST_F(TitleJob, ALockedTitleIsKeptAndNotAnnounced) {
  serve({{{"title", true}, {"text", "Fix the login bug"}}});
  add_session(true);
  const std::string logged = title(Kind::ClaudeCode);
  EXPECT_EQ(logged.find("[title"), std::string::npos) << logged;
  EXPECT_EQ(stored_title(), "Untitled");
  EXPECT_TRUE(announced().empty());
}

TEST_F(TitleJob, AValueTheModelEchoesIsMasked) {
  // The value has to be registered before the job runs. The mask replaces just that value, and the
  // words around it stay in the stored title.
  store::remember_secret_value("hunter2-secret");
  serve({{{"title", true}, {"text", "Rotate hunter2-secret key"}}});
  add_session();
  title(Kind::ClaudeCode);
  EXPECT_EQ(stored_title(), "Rotate " + std::string(store::kSecretMask) + " key");
}

TEST_F(TitleJob, RefusalsAndBadInputsAreLoggedWithoutARun) {
  add_session();
  // The whole log is compared, so each refusal must write exactly this one line and nothing more.
  struct Case {
    Kind kind;
    std::string prompt;
    std::string logged;
  } cases[] = {
      {Kind::Pi, "fix it", "[title err] pi has no cheap model to title with yet\n"},
      {Kind::Grok, "fix it", "[title err] grok titles its own sessions on the wire\n"},
      {Kind::OpenCode, "fix it", "[title err] OpenCode titles its own sessions\n"},
      {Kind::ClaudeCode, " \n\t", "[title err] empty prompt\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(title(c.kind, c.prompt), c.logged);
  // Done after the table, so the cases above still have a working folder and are refused for the
  // reason they name.
  fs::remove_all(work());
  EXPECT_EQ(title(Kind::ClaudeCode),
            "[title err] cwd for title generation does not exist: " + work().string() + "\n");
  EXPECT_FALSE(fs::exists(root_ / "requests.jsonl"));
}

TEST_F(TitleJob, AHangingRunIsCutAtTheDeadline) {
  // The model never answers within the limit (three seconds here, the job's
  // own 45 in the program); the margin allows a slow start of the program.
  serve({{{"title", true}, {"text", "Late title"}, {"delay_ms", 120000}}});
  add_session();
  const auto started = std::chrono::steady_clock::now();
  const std::string logged = title(Kind::ClaudeCode, "fix it", std::chrono::seconds(3));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(logged, "[title err] Claude Code timed out generating a title\n");
  // The lower bound shows that the job waited out its limit and did not fail early; the upper one
  // is far below the reply's delay of 120 seconds, so the run was ended by the limit and not by an
  // answer.
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(stored_title(), "Untitled");
}

}  // namespace
}  // namespace nolm::stalls
