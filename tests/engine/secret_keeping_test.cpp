// A remembered secret that goes through a whole turn (the prompt, the
// agent's answer and its final text hold it) is in no file of the data
// directory and in nothing the engine hands on.

#include <gtest/gtest.h>

#include "engine/send_message.h"
#include "fake_claude_support.h"
#include "push/push_event.h"
#include "remote/parent_reports.h"
#include "routines/routine_file.h"
#include "routines/routine_runs.h"
#include "session_actions/session_commands.h"
#include "store/json_file.h"
#include "store/secret_masking.h"
#include "store/session_queries.h"
#include "store/session_updates.h"

namespace nolm::engine {
namespace {

namespace fs = std::filesystem;
using testing::run;

constexpr std::string_view kSecret = "hunter2-secret-value";

class SecretKeepingTest : public testing::FakeClaudeTest {
 protected:
  SecretKeepingTest() {
    testing::make_repo(project());
    store::forget_secret_values_for_tests();
    routines::forget_routine_runs_for_tests();
  }
  ~SecretKeepingTest() override {
    store::forget_secret_values_for_tests();
    routines::forget_routine_runs_for_tests();
  }

  SendRequest new_session(const std::string& id) {
    SendRequest request;
    request.harness = HarnessKind::Kind::ClaudeCode;
    request.model = "opus";
    request.session_id = id;
    request.prompt = "deploy with " + std::string(kSecret) + " please";
    request.project_path = project().string();
    request.is_new_session = true;
    request.sink = &sink();
    return request;
  }

  fs::path project() const { return home() / "proj"; }

  // Every file below the data directory that holds the value.
  std::vector<std::string> files_holding(std::string_view value) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(home())) {
      if (!entry.is_regular_file()) continue;
      if (entry.path().string().starts_with(project().string())) continue;  // the user's own
      if (nolm::testing::read_file(entry.path()).find(value) != std::string::npos) {
        out.push_back(fs::relative(entry.path(), home()).string());
      }
    }
    return out;
  }
};

TEST_F(SecretKeepingTest, ASecretInPromptAnswerAndFinalTextReachesNoFileAndNoInterface) {
  store::remember_secret_value(kSecret);
  // The session owes a parent on another machine a report of each turn.
  remote::ParentReports owed;
  owed.owed = {"sec"};
  ASSERT_TRUE(run(store::write_json_file(run(remote::parent_reports_path()).value(), owed)));

  SendRequest request = new_session("sec");
  request.parent_session_id = "parent1";
  auto sent = run(send_message(std::move(request)));
  ASSERT_TRUE(sent) << sent.error();
  const auto& created = std::get<Created>(*sent);
  EXPECT_EQ(created.entry.title.find(kSecret), std::string::npos) << created.entry.title;
  EXPECT_NE(created.entry.title.find(store::kSecretMask), std::string::npos);

  // The fake answers "echo: {prompt}" as its text and as its final text.
  ASSERT_TRUE(eventually([&] {
    auto reports = store::read_json_file_blocking<remote::ParentReports>(
        run(remote::parent_reports_path()).value());
    return reports && !reports->pending.empty();
  }));
  bool answered = false;
  for (const auto& shown : emitted("agent_event")) {
    EXPECT_EQ(shown.dump().find(kSecret), std::string::npos) << shown.dump();
    answered = answered || shown["payload"]["type"] == "turn_completed";
  }
  EXPECT_TRUE(answered);
  for (const auto& push : push::pushed_events_for_tests()) {
    if (push.final_text) {
      EXPECT_EQ(push.final_text->find(kSecret), std::string::npos);
    }
  }
  EXPECT_EQ(files_holding(kSecret), std::vector<std::string>{});
  // What was masked still reached the files it belongs in.
  EXPECT_NE(files_holding(store::kSecretMask), std::vector<std::string>{});

  // A routine run's outcome is the turn's text, masked as well.
  routines::Routine listed{.id = "run1",
                           .bot_id = "b",
                           .name = "n",
                           .prompt = "p",
                           .created = "2026-03-01T08:00:00+00:00",
                           .run_session = "rout"};
  nolm::testing::write_file(home() / "routines.json", json::to_pretty_string(std::vector{listed}));
  routines::enter_run_in_flight("rout", "run1");
  ASSERT_TRUE(run(send_message(new_session("rout"))));
  auto recorded = [this] {
    auto list = run(routines::load_routines());
    return list && !list->empty() && (*list)[0].last_result ? (*list)[0].last_result->text
                                                            : std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return recorded().has_value(); }));
  const std::string text = recorded().value();
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  EXPECT_NE(text.find(store::kSecretMask), std::string::npos);
  EXPECT_EQ(files_holding(kSecret), std::vector<std::string>{});
}

// Text that reaches the index or the interfaces by other roads than a turn:
// a message shown queued, a rename, a need. After each, no file of the data
// directory and nothing emitted holds the value.
TEST_F(SecretKeepingTest, AQueuedMessageARenameAndANeedKeepTheSecretMasked) {
  store::remember_secret_value(kSecret);
  ASSERT_TRUE(run(send_message(new_session("sweep"))));
  ASSERT_TRUE(eventually([&] { return count("sweep", "turn_completed") == 1; }));
  const std::string with_secret = "about " + std::string(kSecret) + " again";

  struct Case {
    const char* road;
    std::function<void()> act;
    std::function<bool()> done;  // what the road shows once it is through
  };
  const std::vector<Case> cases = {
      {"queued message",
       [&] {
         SendRequest hang = new_session("sweep");
         hang.is_new_session = false;
         hang.prompt = "hang";
         ASSERT_TRUE(run(send_message(std::move(hang))));
         ASSERT_TRUE(eventually([&] {
           for (const auto& shown : events_of("sweep")) {
             // Only a text event has a text: indexing a const json with a
             // key it lacks reads past its end.
             if (shown["payload"].value("text", "") == "working") return true;
           }
           return false;
         }));
         SendRequest queued = new_session("sweep");
         queued.is_new_session = false;
         queued.prompt = with_secret;
         auto sent = run(send_message(std::move(queued)));
         ASSERT_TRUE(sent) << sent.error();
         ASSERT_TRUE(std::get<Sent>(*sent).queued);
       },
       [&] {
         auto changes = emitted("queue_changed");
         return !changes.empty() && !changes.back()["queued"].empty();
       }},
      {"rename",
       [&] { ASSERT_TRUE(run(session_actions::rename_session("sweep", with_secret, sink()))); },
       [&] { return !emitted("session_title").empty(); }},
      {"need", [&] { ASSERT_TRUE(run(store::set_session_need("sweep", with_secret))); },
       [&] {
         auto entry = run(store::find_session("sweep"));
         return entry && *entry && (*entry)->need;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    c.act();
    ASSERT_TRUE(eventually(c.done));
    EXPECT_EQ(files_holding(kSecret), std::vector<std::string>{});
    for (const auto& line : emitted_lines()) {
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    }
  }
  auto entry = run(store::find_session("sweep"));
  ASSERT_TRUE(entry && *entry);
  EXPECT_NE((*entry)->title.find(store::kSecretMask), std::string::npos) << (*entry)->title;
  EXPECT_NE((*entry)->need->text.find(store::kSecretMask), std::string::npos);
}

}  // namespace
}  // namespace nolm::engine
