// Usage records of work started on another server, against a stand-in
// server that reports "linux" and answers as it is told.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/feature_usage.h"
#include "json/codec.h"
#include "server_registry/recording_server.h"
#include "server_registry/registry_fixture.h"

namespace nolm::testing {
namespace {

using servers::ServerStatus;

json index_entry(const std::string& id, const std::string& cwd) {
  records::SessionIndexItem item;
  item.session_id = id;
  item.cwd = cwd;
  item.project_path = cwd;
  item.title = "t";
  item.created = "2026-01-02T03:04:05.678Z";
  item.modified = item.created;
  return ::nolm::json::to_json(item);
}

std::vector<json> named(const analytics::UsageCapture& capture, const std::string& name) {
  std::vector<json> out;
  for (const auto& e : capture.events()) {
    if (e.name == name) out.push_back(json::parse(e.properties));
  }
  return out;
}

class RemoteStart : public Registry {
 protected:
  void SetUp() override {
    here_server_.emplace();
    stand_in_for_local(here_server_->port());
    far_.set_welcome({{"version", "0.0.1"}, {"os", "linux"}});
    start_registry({.executable = "/nonexistent/nolm-app"});
    auto added =
        run(servers::add_server_command(far_.url(), "token-f", std::string("far"), std::nullopt));
    ASSERT_TRUE(added) << added.error();
    id_ = (*added)["id"].get<std::string>();
    ASSERT_TRUE(eventually([&] { return status_is(id_, ServerStatus::Connected); }));
    ASSERT_TRUE(eventually([] { return status_is("local", ServerStatus::Connected); }));
  }
  int calls_of(const std::string& command) const {
    int n = 0;
    for (const auto& f : far_.frames()) n += f.value("cmd", "") == command;
    return n;
  }

  std::optional<RecordingServer> here_server_;
  RecordingServer far_;
  std::string id_;
};

TEST_F(RemoteStart, ANewSessionIsRecordedFromTheAnswerOrLookedUpAfterAFailure) {
  analytics::UsageCapture capture;
  // This machine's own server: nothing recorded.
  ASSERT_TRUE(run(servers::call_server("local", "send_msg",
                                       {{"isNewSession", true}, {"sessionId", "s-local"}})));
  far_.answer_with("send_msg", {{"snapshot", index_entry("s1", "/w/p")}});
  ASSERT_TRUE(run(servers::call_server(
      id_, "send_msg", {{"isNewSession", true}, {"sessionId", "s1"}, {"cwd", "/w/p"}})));
  ASSERT_TRUE(eventually([&] { return named(capture, "session_started").size() == 1; }));
  auto started = named(capture, "session_started")[0];
  EXPECT_EQ(started["location"], "remote");
  EXPECT_EQ(started["remote_os"], "linux");
  EXPECT_EQ(started["bot"], false);
  EXPECT_EQ(started["by_bot"], false);
  EXPECT_EQ(calls_of("session_index_item"), 0);
  // "list_bots" is asked for the folder; the answer here names no bot.
  EXPECT_EQ(calls_of("list_bots"), 1);
  EXPECT_TRUE(named(capture, "feature_used").empty() ||
              named(capture, "feature_used")[0]["feature"] != "bot_message");

  // The send fails, but the server knows the session.
  far_.fail_with("send_msg", "the connection closed before the server answered");
  far_.answer_with("session_index_item", index_entry("s2", "/w/p"));
  auto failed =
      run(servers::call_server(id_, "send_msg", {{"isNewSession", true}, {"sessionId", "s2"}}));
  ASSERT_FALSE(failed);
  ASSERT_TRUE(eventually([&] { return named(capture, "session_started").size() == 2; }));
  EXPECT_EQ(calls_of("session_index_item"), 1);
  for (const auto& f : far_.frames()) {
    if (f.value("cmd", "") == "session_index_item") {
      EXPECT_EQ(f["args"]["sessionId"], "s2");
    }
  }
  // Messages to another machine count the day once, however many go.
  EXPECT_EQ(named(capture, "active_day").size(), 1u);
}

TEST_F(RemoteStart, BotsAndMessagesIntoABotsFolder) {
  analytics::UsageCapture capture;
  far_.fail_with("start_bot", "no");
  ASSERT_FALSE(run(servers::call_server(id_, "start_bot", {{"name", "b"}})));
  // A message into a bot's folder (trailing "/" aside): only "bot_message".
  far_.answer_with("list_bots", json::array({{{"path", "/w/bots/b"}}, json("odd")}));
  ASSERT_TRUE(
      run(servers::call_server(id_, "send_msg", {{"isNewSession", false}, {"cwd", "/w/bots/b/"}})));
  ASSERT_TRUE(eventually([&] {
    for (const auto& f : named(capture, "feature_used"))
      if (f["feature"] == "bot_message") return true;
    return false;
  }));
  // A bot started there: "bot_created" and its session, spawned by a bot.
  far_.clear_failure("start_bot");
  far_.answer_with("start_bot", index_entry("s3", "/w/bots/c"));
  ASSERT_TRUE(run(servers::call_server(id_, "start_bot", {{"name", "c"}})));
  ASSERT_TRUE(eventually([&] { return named(capture, "session_started").size() == 1; }));
  auto created = named(capture, "bot_created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["via"], "app");
  auto started = named(capture, "session_started")[0];
  EXPECT_EQ(started["bot"], true);
  EXPECT_EQ(started["by_bot"], false);
  EXPECT_EQ(started["remote_os"], "linux");

  // A new session in a bot's folder there is a bot's session, never a bot's
  // task counted here.
  far_.answer_with("send_msg", {{"snapshot", index_entry("s4", "/w/bots/b")}});
  ASSERT_TRUE(run(servers::call_server(
      id_, "send_msg", {{"isNewSession", true}, {"sessionId", "s4"}, {"cwd", "/w/bots/b"}})));
  ASSERT_TRUE(eventually([&] { return named(capture, "session_started").size() == 2; }));
  auto in_folder = named(capture, "session_started")[1];
  EXPECT_EQ(in_folder["bot"], true);
  EXPECT_EQ(in_folder["by_bot"], false);
  EXPECT_EQ(in_folder["location"], "remote");
}

}  // namespace
}  // namespace nolm::testing
