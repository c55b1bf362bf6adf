#pragma once
// Helpers for the engine tests: a data directory per test, a capture of the
// emitted events, running agents over a pipe the test reads, and the
// session log read back as events.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bots/session_notes.h"
#include "engine/live_sessions.h"
#include "events/event_sink.h"
#include "harness/codex/rpc.h"
#include "harness/fx/session.h"
#include "push/push_event.h"
#include "records/agent_event.h"
#include "runtime/piped_child.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "store/session_index.h"
#include "store/session_updates.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::engine::testing {

using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;

using nolm::testing::run;

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : env_("NOLM_HOME", home_.path().c_str()) {
    push::keep_pushes_for_tests();
    reset();
  }
  ~EngineTest() override { reset(); }

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path log_of(const std::string& id) const {
    return home_.path() / "sessions" / (id + ".jsonl");
  }
  // The log's whole lines: one still being appended is left for a later look.
  std::vector<records::AgentEvent> logged(const std::string& id) const {
    std::vector<records::AgentEvent> out;
    std::string text = nolm::testing::read_file(log_of(id));
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      auto event = records::read_agent_event(line);
      EXPECT_TRUE(event.has_value()) << line;
      if (event) out.push_back(std::move(*event));
    }
    return out;
  }
  // Every emitted event as "{name} {payload}", in order.
  std::vector<std::string> emitted_lines() const {
    std::vector<std::string> out;
    for (const auto& e : capture_.events()) out.push_back(e.name + " " + e.payload);
    return out;
  }
  // The emitted events of one name, payloads parsed.
  std::vector<nlohmann::json> emitted(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : capture_.events()) {
      if (e.name == name) out.push_back(nlohmann::json::parse(e.payload));
    }
    return out;
  }
  // The agent events shown for one session, in order.
  std::vector<nlohmann::json> events_of(const std::string& id) const {
    std::vector<nlohmann::json> out;
    for (auto& e : emitted("agent_event"))
      if (e["sessionId"] == id) out.push_back(std::move(e));
    return out;
  }
  // An event's type, with a delta's own kind after a colon ("delta:text").
  static std::string kind(const nlohmann::json& e) {
    std::string type = e["payload"]["type"];
    if (type == "delta") type += ":" + e["payload"]["delta"].get<std::string>();
    return type;
  }
  size_t count(const std::string& id, const std::string& type) const {
    size_t n = 0;
    for (const auto& e : events_of(id)) n += kind(e) == type;
    return n;
  }
  // Waits until the session has `n` events of the kind; gives the last.
  std::optional<nlohmann::json> wait_for(const std::string& id, const std::string& type,
                                         size_t n = 1) {
    std::optional<nlohmann::json> last;
    const bool seen_all = nolm::testing::eventually(
        [&] {
          last.reset();
          size_t seen = 0;
          for (const auto& e : events_of(id)) {
            if (kind(e) == type) {
              ++seen;
              last = e;
            }
          }
          return seen >= n;
        },
        std::chrono::minutes(2), std::chrono::milliseconds(20));
    return seen_all ? last : std::nullopt;
  }
  // Waits until the session's last status says no turn runs: a turn's end is
  // shown before its turn state is, so a send right after may still find it
  // running.
  bool wait_until_settled(const std::string& id) {
    return nolm::testing::eventually(
        [&] {
          std::optional<std::string> status;
          for (const auto& e : emitted("session_status"))
            if (e["sessionId"] == id) status = e["status"];
          return status && *status != "in_progress";
        },
        std::chrono::minutes(2), std::chrono::milliseconds(20));
  }
  // The lines of parse_failures.jsonl, parsed.
  std::vector<nlohmann::json> parse_failures() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(nolm::testing::read_file(home() / "parse_failures.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Every emitted event of one session, in emission order: its name, and for
  // an agent event its payload's type.
  std::vector<std::string> emitted_for(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& e : capture_.events()) {
      auto value = nlohmann::json::parse(e.payload);
      if (!value.is_object() || value.value("sessionId", "") != id) continue;
      out.push_back(e.name == "agent_event"
                        ? "agent_event " + value["payload"]["type"].get<std::string>()
                        : e.name);
    }
    return out;
  }
  void add_entry(const std::string& id) {
    records::SessionIndexItem item;
    item.session_id = id;
    item.cwd = home_.path().string();
    item.project_path = home_.path().string();
    item.created = "2026-01-02T03:04:05.678Z";
    item.modified = item.created;
    ASSERT_TRUE(run(store::add_session(item)));
  }

  events::EventSink& sink() { return events::EventSink::global(); }

 private:
  static void reset() {
    store::forget_data_dir_for_tests();
    store::forget_index_cache_for_tests();
    bots::forget_session_notes_for_tests();
    // Agents end while this test's data directory is still theirs.
    run(stop_all_sessions());
    run(forget_live_sessions_for_tests());
  }

  TempDir home_;
  ScopedEnv env_;
  events::EventCapture capture_;
};

// An agent whose input is a pipe into `cat`, whose output the test reads.
struct PipedAgent {
  RunningAgent agent;
  runtime::PipeReader output;
  std::optional<AgentWriter> input;  // none for fx, whose client writes
  std::optional<codex::RpcClient> rpc;

  // Every line written so far, once the writer is closed.
  std::vector<nlohmann::json> lines_written() {
    close_input();
    auto text = run(output.read_to_end());
    std::vector<nlohmann::json> out;
    std::istringstream in(text.value_or(""));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  AgentWriter writer() const { return *input; }
  void close_input() {
    if (rpc) {
      rpc->close_input();
    } else {
      run(close_agent_writer(writer()));
    }
  }
};

inline runtime::ChildProcess spawn_cat() {
  auto child = runtime::testing::spawn_cat(runtime::Runtime::global().executor(), false);
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

enum class LinkKind { Claude, OpenCode, Fx };

inline PipedAgent piped_agent(const std::string& session_id, LinkKind kind,
                              uint64_t first_seq = 0) {
  auto child = spawn_cat();
  auto output = std::move(*child.take_stdout());
  if (kind == LinkKind::Fx) {
    auto rpc = codex::RpcClient::start(runtime::Runtime::global().executor(),
                                       std::move(*child.take_stdin()));
    auto session = std::make_shared<fx::FxSession>("fx-" + session_id, rpc);
    auto agent = new_running_agent(
        HarnessKind::Kind::Fx, session_id,
        FxLink{std::move(session), std::make_shared<codex::RpcClient>(rpc)}, first_seq);
    agent.child = std::move(child);
    return PipedAgent{std::move(agent), std::move(output), std::nullopt, rpc};
  }
  auto writer = make_agent_writer(std::move(*child.take_stdin()));
  AgentLink link;
  HarnessKind harness = HarnessKind::Kind::ClaudeCode;
  switch (kind) {
    case LinkKind::Claude:
      link = ClaudeLink{writer};
      break;
    case LinkKind::OpenCode:
      link = OpenCodeLink{PromptLink{.writer = writer, .agent_session_id = "oc-" + session_id}};
      harness = HarnessKind::Kind::OpenCode;
      break;
    case LinkKind::Fx:
      break;
  }
  auto agent = new_running_agent(harness, session_id, std::move(link), first_seq);
  agent.child = std::move(child);
  return PipedAgent{std::move(agent), std::move(output), writer, std::nullopt};
}

inline std::string payload_type(const records::AgentEvent& event) {
  return nlohmann::json::parse(records::write_agent_event_payload(event.payload))["type"];
}

}  // namespace nolm::engine::testing
