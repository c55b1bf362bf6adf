#pragma once
// Live sessions for the request bodies: the fake Claude Code started
// through the engine in the project, its log and events read back, and the
// answers of the request arms.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "bots/bot_lookups.h"
#include "engine/send_message.h"
#include "engine/turn_followups.h"
#include "orchestration/caller.h"
#include "orchestration/request_context.h"
#include "orchestration/request_server.h"
#include "orchestration_support.h"
#include "protocol/response.h"
#include "routines/routine_runs.h"
#include "runtime/runtime.h"
#include "store/session_queries.h"

namespace nolm::orchestration::testing {

class LiveSessionsTest : public OrchestrationTest {
 protected:
  LiveSessionsTest() {
    bots::forget_bot_talk_for_tests();
    routines::forget_routine_runs_for_tests();
  }
  ~LiveSessionsTest() override {
    bots::forget_bot_talk_for_tests();
    routines::forget_routine_runs_for_tests();
    // A fixture that bound the orchestration's turn-end delivery leaves it
    // to this process's later tests otherwise: their tasks' turn ends would
    // reach their parents as messages.
    engine::set_turn_end_delivery({}, {});
  }

  RequestContext ctx() { return RequestContext{sink(), {}}; }

  // A Claude Code session started through the engine in `folder` (the
  // project when none), its first turn ended.
  records::SessionIndexItem new_session(const std::string& id, std::string folder = "",
                                        std::optional<std::string> parent = std::nullopt,
                                        bool hidden = false) {
    engine::SendRequest request;
    request.harness = records::HarnessKind::Kind::ClaudeCode;
    request.model = "opus";
    request.session_id = id;
    request.prompt = "first";
    request.project_path = folder.empty() ? project() : folder;
    request.is_new_session = true;
    request.parent_session_id = std::move(parent);
    request.hidden = hidden;
    request.sink = &sink();
    auto sent = run(engine::send_message(std::move(request)));
    EXPECT_TRUE(sent) << sent.error();
    // A bot's chat gets the app's notes in front of the text: any answer will do.
    EXPECT_TRUE(eventually([&] { return answered(id) && !run(engine::is_turn_running(id)); }));
    return entry(id);
  }

  records::SessionIndexItem entry(const std::string& id) {
    auto found = run(store::find_session(id));
    EXPECT_TRUE(found && *found) << id;
    return found && *found ? **found : records::SessionIndexItem{};
  }

  void change_entry(const std::string& id, std::function<void(records::SessionIndexItem&)> f) {
    store::IndexEditor edit = [&](store::SessionList& list) {
      for (auto& item : list) {
        if (item.session_id == id) f(item);
      }
      return store::IndexChange::Save;
    };
    ASSERT_TRUE(run(store::change_index(std::move(edit))));
  }

  // The texts of the user messages logged for the session, in order.
  std::vector<std::string> user_texts(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& event : logged(id)) {
      if (const auto* user = std::get_if<records::UserMessage>(&event.payload)) {
        out.push_back(user->text);
      }
    }
    return out;
  }
  std::vector<std::string> notices(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& event : logged(id)) {
      if (const auto* notice = std::get_if<records::Notice>(&event.payload)) {
        out.push_back(notice->text);
      }
    }
    return out;
  }
  bool answered(const std::string& id) {
    for (const auto& event : logged(id)) {
      if (std::holds_alternative<records::AssistantText>(event.payload)) return true;
    }
    return false;
  }
  // Whether the fake has echoed `text` in the session.
  bool echoed(const std::string& id, const std::string& text) {
    for (const auto& shown : emitted("agent_event")) {
      const auto& payload = shown["payload"];
      if (shown.value("sessionId", "") != id && payload.value("sessionId", "") != id) continue;
      if (payload["type"] == "assistant_text" && payload["text"] == "echo: " + text) return true;
    }
    return false;
  }

  static std::string error_of(const protocol::Response& answer) {
    const auto* error = std::get_if<protocol::response::Error>(&answer);
    return error ? error->message : "(no error)";
  }
  template <class T>
  static T answer_as(const protocol::Response& answer) {
    const auto* typed = std::get_if<T>(&answer);
    EXPECT_NE(typed, nullptr) << error_of(answer);
    return typed ? *typed : T{};
  }
  // One request line through the request server over a socket pair; the
  // answer line as the client reads it.
  nlohmann::json over_socket(nlohmann::json request) {
    namespace local = boost::asio::local;
    auto& rt = runtime::Runtime::global();
    local::stream_protocol::socket client(rt.executor());
    local::stream_protocol::socket server(rt.executor());
    local::connect_pair(client, server);
    request["v"] = 33;
    auto peer = PeerProcess::of_socket(server.native_handle());
    boost::asio::co_spawn(
        rt.executor(), serve_orchestration_connection(std::move(server), std::move(peer), sink()),
        boost::asio::detached);
    std::string line = request.dump() + "\n";
    boost::asio::write(client, boost::asio::buffer(line));
    std::string answer;
    boost::system::error_code ec;
    boost::asio::read_until(client, boost::asio::dynamic_buffer(answer), '\n', ec);
    EXPECT_FALSE(ec) << ec.message();
    return nlohmann::json::parse(answer);
  }

  // The ids of the sessions the "session_changed" events named, in order.
  std::vector<std::string> changed_ids() const {
    std::vector<std::string> out;
    for (const auto& e : emitted("session_changed")) out.push_back(e["sessionId"]);
    return out;
  }
};

}  // namespace nolm::orchestration::testing
