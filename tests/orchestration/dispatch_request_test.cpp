// Where a request runs: the machine branches answer that other machines are
// not available, a session's index entry is looked up first, and the rest
// goes to the local handler.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "events/event_sink.h"
#include "orchestration/dispatch_request.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

namespace nolm::orchestration {
namespace {

namespace p = protocol;
namespace fs = std::filesystem;

// Each request here carries an id, yet the answer is set just for requests that act on that
// session. SendMessage holds both "s1" and "s0" and must give "s1". Ids that name a parent ("s7",
// "s8"), AddVideo's "s9" and the id inside a request wrapped in OnMachine ("s10") must all give no
// session.
TEST(SessionOfRequest, NamesTheSessionOfTheRequestsThatActOnOne) {
  struct Case {
    p::Request request;
    std::optional<std::string> session;
  } cases[] = {
      {p::SendMessage{"s1", "hi", "s0"}, "s1"},
      {p::StopSession{{"s2"}}, "s2"},
      {p::DetachSession{{"s3"}}, "s3"},
      {p::AttachSession{"s4", "bot"}, "s4"},
      {p::SetAside{"s5", true}, "s5"},
      {p::CancelSecret{"s6", "TOKEN"}, "s6"},
      {p::CreateSession{.prompt = "x", .parent_session_id = "s7"}, std::nullopt},
      {p::ListSessions{.parent_session_id = "s8"}, std::nullopt},
      {p::AddVideo{"s9", "/tmp/v.mp4", {}}, std::nullopt},
      {p::OnMachine{"box", p::Request{p::StopSession{{"s10"}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_of_request(c.request), c.session) << p::request_tag(c.request);
  }
}

class Dispatch : public ::testing::Test {
 protected:
  // The members are built before SetUp runs, so NOLM_HOME already points at the temporary folder
  // when the remembered data folder is dropped. Dropping it again in TearDown keeps the next test
  // from using a folder that is about to go.
  void SetUp() override { store::forget_data_dir_for_tests(); }
  void TearDown() override { store::forget_data_dir_for_tests(); }

  p::Response dispatch(const p::Request& request) {
    // The coroutine reads its captures through the lambda object, so the lambda must outlive it.
    // It does: it is a named local, and block_on returns once the coroutine has finished.
    auto run = [this, &request]() -> asio::awaitable<p::Response> {
      RequestContext ctx{sink_, {}};
      co_return co_await dispatch_request(ctx, request);
    };
    return runtime::block_on(run());
  }
  // An answer of another kind becomes text holding its tag, so a failed comparison shows what came
  // instead.
  static std::string error_of(const p::Response& answer) {
    const auto* error = std::get_if<p::response::Error>(&answer);
    return error ? error->message : "(not an error: " + std::string(p::response_tag(answer)) + ")";
  }

  // Must stay above env_: members are initialised in declaration order, and env_ takes its value
  // from this path.
  testing::TempDir home_;
  testing::ScopedEnv env_{"NOLM_HOME", home_.path().c_str()};
  events::EventSink sink_;
};

TEST_F(Dispatch, AMachineNamedByOnMachineMustBeRegistered) {
  EXPECT_EQ(error_of(dispatch(p::OnMachine{"box", p::Request{p::ListSessions{}}})),
            "no machine named box \u2014 `nolm machine ls` lists them");
}

TEST_F(Dispatch, ASessionNoMachineKnowsIsLeftToTheLocalHandler) {
  // No machine is registered, so the search of the others asks nobody.
  EXPECT_EQ(error_of(dispatch(p::MergeCard{"no-such-session", "task"})),
            "no session no-such-session");
}

// The broken index has to surface as the answer, so the lookup runs before the request is handled;
// the second check rules out an answer about merge cards.
TEST_F(Dispatch, AnUnreadableIndexIsTheAnswerOfARequestForASession) {
  fs::create_directories(home_ / "sessions");
  testing::write_file(home_ / "sessions" / "index.json", "{not an index");
  auto message = error_of(dispatch(p::MergeCard{"s1", "task"}));
  EXPECT_NE(message.find("index.json"), std::string::npos) << message;
  EXPECT_EQ(message.find("merge cards"), std::string::npos) << message;
  // A request for no session does not read it.
  EXPECT_EQ(error_of(dispatch(p::SelectTranscription{{"whisper-tiny"}})),
            "unknown model \"whisper-tiny\"");
}

}  // namespace
}  // namespace nolm::orchestration
