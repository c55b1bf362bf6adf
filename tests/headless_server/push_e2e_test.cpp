// Phone pushes through the server's link and the engine with the fake
// Claude Code, against the fake push service: a phone registered by a
// client, a finished turn's masked text reaching it, a present client
// holding it, and a burst beyond the queue's bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "analytics/viewing.h"
#include "dispatch/command_bodies.h"
#include "engine/fake_claude_support.h"
#include "engine/send_message.h"
#include "events/event_delivery.h"
#include "headless_server/serve_hub.h"
#include "link_support.h"
#include "push/phones.h"
#include "push/push_event.h"
#include "records/card_events.h"
#include "store/secret_masking.h"
#include "store/session_queries.h"
#include "support/eventually.h"
#include "support/fake_account_site.h"

namespace nolm::server {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Standard error into a file the test reads while the server writes to it.
class StderrFile {
 public:
  explicit StderrFile(std::filesystem::path path) : path_(std::move(path)) {
    ::fflush(stderr);
    // Keeps the old standard error open under another number, since dup2 below closes descriptor 2
    // before reusing it; the destructor puts it back.
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Flushed before the switch, so text still buffered lands in the file and not in the restored
  // standard error.
  ~StderrFile() {
    ::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string text() const { return nolm::testing::read_file(path_); }
  // Reads the file anew on each call, so it can be polled. Callers include the closing newline, so
  // a line only partly written is not counted.
  size_t count(const std::string& line) const {
    std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

// The server runs inside the test's own process, and the hub, the event delivery, the view clock
// and the remembered secrets are shared by the whole process: what one test sets there must be
// undone before the next.
class PushE2e : public engine::testing::FakeClaudeTest {
 protected:
  PushE2e() {
    // The commands' bodies, bound once as the program binds them at start.
    static const bool bound = [] {
      // gtest builds a new fixture for each test, but the initialiser of a local static runs only
      // for the first.
      dispatch::bind_command_bodies();
      return true;
    }();
    (void)bound;
    engine::testing::make_repo(home() / "proj");
    ServeHub::global().reset_for_tests();
    events::deliver_global_events_to([](std::string_view name, const json& payload) {
      ServeHub::global().event_frame(name, payload);
    });
    // The clock stands still at start_ plus offset_: a slow run does not age a client's presence,
    // and a test moves time by storing a new offset.
    analytics::set_view_clock_for_tests([this] { return start_ + offset_.load(); });
  }
  ~PushE2e() override {
    // The destructor's body runs while all members still exist, so the site can be waited for
    // here.
    site_.wait_quiet();
    // The installed clock holds `this` and reads start_ and offset_, so it is removed before those
    // members are destroyed.
    analytics::set_view_clock_for_tests(nullptr);
    events::deliver_global_events_to(nullptr);
    ServeHub::global().reset_for_tests();
    store::forget_secret_values_for_tests();
  }

  // The answer to the call `id`, events skipped.
  static json call(testing::Client& client, int id, const std::string& cmd, const json& args) {
    client.send(json({{"id", id}, {"cmd", cmd}, {"args", args}}).dump());
    // The 20 s limit is passed to each read, not to the whole call, so a run of events can make
    // the wait longer.
    while (auto frame = client.read(nullptr, 20s)) {
      auto value = json::parse(*frame);
      if (value.contains("id") && value["id"] == id) return value;
    }
    // A null value equals none of the expected answers, so a call left unanswered fails the
    // caller's comparison.
    return nullptr;
  }
  // A failed ASSERT here leaves only this function; the calling test goes on. The push comes on
  // its own time, so callers poll for it after the turn.
  void turn(const std::string& prompt, bool first, const std::string& session = "s1") {
    engine::SendRequest request;
    request.harness = records::HarnessKind::Kind::ClaudeCode;
    request.model = "opus";
    request.session_id = session;
    request.prompt = prompt;
    request.project_path = (home() / "proj").string();
    request.is_new_session = first;
    request.sink = &sink();
    auto sent = engine::testing::run(engine::send_message(std::move(request)));
    ASSERT_TRUE(sent) << sent.error();
  }
  // Each body stays the text that was received, so a test can compare its exact bytes or parse it.
  std::vector<json> sends() const {
    std::vector<json> out;
    for (const json& r : site_.requests("POST /api/push/send")) out.push_back(r["body"]);
    return out;
  }
  size_t turns_pushed() const {
    size_t n = 0;
    for (const auto& p : push::pushed_events_for_tests()) n += p.payload_type == "turn_completed";
    return n;
  }

  nolm::testing::TempDir scratch_;
  // The order of these members matters: the site needs the folder, the two variables need the
  // site's address and certificate, and the server is built last, with both variables already set.
  // Destruction runs the other way.
  nolm::testing::FakeAccountSite site_{scratch_ / "site"};
  nolm::testing::ScopedEnv base_{"NOLM_ACCOUNT_URL", site_.url().c_str()};
  nolm::testing::ScopedEnv trust_{"SSL_CERT_FILE", site_.certificate().c_str()};
  testing::LinkServer server_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Atomic because the clock can be read on another thread while the test stores a new offset.
  std::atomic<std::chrono::steady_clock::duration> offset_{};
};

TEST_F(PushE2e, ARegisteredPhoneGetsTheTurnsMaskedTextUnlessAClientIsPresent) {
  site_.plan("POST /api/push/phone",
             json::array({{{"status", 200}, {"body", {{"phone", "Pixel"}}}}}));
  site_.plan("POST /api/push/send",
             json::array({{{"status", 200}, {"body", {{"phone", "Pixel"}}}}}));
  testing::Client phone(server_.port());
  const std::string handle = std::string(push::kHandlePrefix) + "e2e-handle";
  EXPECT_EQ(
      call(phone, 1, "push_register", {{"handle", handle}, {"tag", "srv1"}, {"off", {"question"}}}),
      json({{"id", 1}, {"ok", nullptr}}));
  const auto file = home() / "push.json";
  // The phone's name comes from the site's planned answer, so finding "Pixel" in the file shows
  // that the registration reached the site and its result was saved.
  ASSERT_TRUE(nolm::testing::eventually(
      [&] { return nolm::testing::read_file(file).find("Pixel") != std::string::npos; }, 30s));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  StderrFile log(scratch_ / "stderr.txt");
  // Has to be known before the turn runs: the fake agent answers "say X" with X, so the secret
  // comes back in the finished text.
  store::remember_secret_value("known-secret-4711");
  turn("say all done with known-secret-4711", true);
  ASSERT_TRUE(nolm::testing::eventually([&] { return sends().size() == 1; }, 30s)) << log.text();
  auto entry = engine::testing::run(store::find_session("s1"));
  ASSERT_TRUE(entry && *entry);
  const json expected = {{"body", "all done with " + std::string(store::kSecretMask)},
                         {"bot", nullptr},
                         {"handle", handle},
                         {"kind", "done"},
                         {"open", nullptr},
                         {"server", "srv1"},
                         {"session", "s1"},
                         {"title", (*entry)->title}};
  // Compared as text: json keeps its keys sorted and dump() adds no spaces, so a change of order
  // or spacing fails too.
  EXPECT_EQ(sends()[0], expected.dump()) << "keys in byte order";
  ASSERT_TRUE(nolm::testing::eventually(
      [&] {
        return log.count("[push] done in s1 delivered 1 time(s), 0 handle(s) dropped\n") == 1;
      },
      30s))
      << log.text();

  // Another client's reader at their computer holds the next turn's push.
  testing::Client desk(server_.port());
  EXPECT_EQ(call(desk, 2, "set_present", {{"present", true}}), json({{"id", 2}, {"ok", nullptr}}));
  turn("say second", false);
  ASSERT_TRUE(nolm::testing::eventually(
      [&] {
        // A held push leaves nothing at the site, so the log line is what shows it; waiting for it
        // also settles the second turn before the clock moves.
        return log.count("[push] done in s1 held: a client's reader is at their computer\n") == 1;
      },
      30s))
      << log.text();
  // 60 s later the report no longer counts.
  offset_ = 60s;
  turn("say third", false);
  ASSERT_TRUE(nolm::testing::eventually([&] { return sends().size() == 2; }, 30s)) << log.text();
  // Had the second turn's push only been delayed, it would stand at index 1 and its body would be
  // "second".
  EXPECT_EQ(json::parse(sends()[1].get<std::string>())["body"], "third");
  EXPECT_EQ(log.text().find(handle), std::string::npos) << "no handle in a log line";
}

// The fake Claude Code asks a permission and a question; a phone that turned
// questions off gets only the permission.
TEST_F(PushE2e, PermissionsAndQuestionsReachThePhonesThatWantThem) {
  const std::string all = std::string(push::kHandlePrefix) + "all";
  const std::string quiet = std::string(push::kHandlePrefix) + "no-questions";
  nolm::testing::write_file(
      home() / "push.json",
      json::array({{{"handle", all}, {"tag", "a"}, {"device", "A"}},
                   {{"handle", quiet}, {"tag", "q"}, {"off", {"question"}}, {"device", "Q"}}})
          .dump());
  site_.plan("POST /api/push/send", json::array({{{"status", 200}, {"body", json::object()}}}));
  turn("ask-permission", true, "perm");
  // One permission for two phones makes two sends.
  ASSERT_TRUE(nolm::testing::eventually([&] { return sends().size() == 2; }, 30s));
  for (const auto& sent : sends()) {
    json body = json::parse(sent.get<std::string>());
    EXPECT_EQ(body["kind"], "permission");
    EXPECT_EQ(body["body"], "Wants to use Bash");
    EXPECT_EQ(body["request"], "req_ask-permission");
    EXPECT_TRUE(body["allow"].is_string()) << body;
    EXPECT_TRUE(body["deny"].is_string()) << body;
    EXPECT_EQ(body["session"], "perm");
  }
  turn("ask-question 3", true, "ask");
  // Two permissions plus one question, sent only to the phone without "question" in its off list.
  ASSERT_TRUE(nolm::testing::eventually([&] { return sends().size() == 3; }, 30s));
  // A wrong push to the quiet phone could arrive after the third, so the count is checked again
  // once the site is quiet.
  site_.wait_quiet();
  ASSERT_EQ(sends().size(), 3u);
  json body = json::parse(sends()[2].get<std::string>());
  EXPECT_EQ(body["handle"], all);
  EXPECT_EQ(body["kind"], "question");
  EXPECT_EQ(body["body"], "Which one?");
  // The notification's body has the Markdown stars removed while the question's text keeps them;
  // the 3 in the prompt gives choices 0 to 2.
  EXPECT_EQ(body["question"], json({{"text", "Which **one**?"},
                                    {"options", {"choice 0", "choice 1", "choice 2"}},
                                    {"freeText", true}}));
}

TEST_F(PushE2e, ABurstBeyondTheBoundIsDroppedWhileCallsAreAnswered) {
  records::SessionIndexItem entry;
  entry.session_id = "burst-session";
  entry.cwd = (home() / "proj").string();
  entry.title = "Burst";
  entry.created = "2026-01-02T09:00:00.000Z";
  ASSERT_TRUE(engine::testing::run(store::save_index({entry})));
  nolm::testing::write_file(
      home() / "push.json",
      json::array(
          {{{"handle", std::string(push::kHandlePrefix) + "b"}, {"tag", "t"}, {"device", "Phone"}}})
          .dump());
  // Each delivery answered 100 ms late: 260 of them, 4 at a time, take
  // 6.5 s, well past the call below.
  site_.plan("POST /api/push/send", json::array({{{"status", 200}, {"delay_ms", 100}}}));
  testing::Client client(server_.port());
  // Opened before the loop, because drops are logged while the burst is being queued.
  StderrFile log(scratch_ / "stderr.txt");
  records::MergeCard card;
  card.title = "Ready";
  // Of the 300 events 260 are sent and 40 dropped. The exact split relies on the loop ending
  // before the first delayed answers make room for more.
  for (int i = 0; i < 300; ++i) push::push_agent_event("burst-session", card, std::nullopt);
  const auto answered = call(client, 1, "viewed_elsewhere", {{"sessionId", "burst-session"}});
  EXPECT_EQ(answered, json({{"id", 1}, {"ok", false}}));
  EXPECT_LT(sends().size(), 260u) << "answered while the burst was still being sent";
  ASSERT_TRUE(nolm::testing::eventually([&] { return sends().size() == 260; }, 120s))
      << sends().size();
  // The log shortens the session's id to its first 8 characters: "burst-session" becomes
  // "burst-se", while "s1" above is printed whole.
  EXPECT_EQ(log.count("[push] ready in burst-se dropped: too many pushes waiting\n"), 40u);
  site_.wait_quiet();
  // Checked again after the quiet, since a dropped push that was sent late would raise the count
  // past 260.
  EXPECT_EQ(sends().size(), 260u);
}

}  // namespace
}  // namespace nolm::server
