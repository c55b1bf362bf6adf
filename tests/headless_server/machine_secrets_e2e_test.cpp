// A secret asked for by a task on another machine, between two real headless
// servers on loopback: A's bot chat starts a task on B; B's card goes to
// A's poller as an ask and becomes a card of the chat naming its task; the
// user's answer on A reaches B as a one-time file and a text for the task,
// and both machines record the outcome. A value agents may use goes over
// without a card; an ask seen in every round stays one card; one withdrawn
// on B closes A's card, and B stopped leaves it open; an address of B's
// that is not loopback gets no answer at all.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "support/quiet_listener.h"
#include "two_machines_support.h"

namespace nolm::testing {
namespace {

using namespace std::chrono_literals;

class MachineSecrets : public TwoMachines {
 protected:
  void SetUp() override {
    b_id_ = start_both_with_a_bot();
    ASSERT_FALSE(b_id_.empty());
    json created = on_machine(a_, "bee",
                              {{"cmd", "create_session"},
                               {"prompt", "task for the secrets"},
                               {"noWorktree", true},
                               {"projectPath", a_.clone.string()},
                               {"parentSessionId", "chat-a"}});
    ASSERT_EQ(created["status"], "created") << created.dump() << both_logs();
    task_ = created["session"].value("sessionId", "");
    ASSERT_TRUE(eventually([&] { return settled(b_, task_); }, 60s)) << both_logs();
  }

  static bool settled(const ServerUnderTest& s, const std::string& id) {
    auto entry = ask_server(s, "session_index_item", {{"sessionId", id}});
    return entry && entry->is_object() && entry->value("status", "") != "in_progress";
  }

  json ask_on_b(const std::string& name) {
    return request(b_, {{"cmd", "request_secret"},
                        {"sessionId", task_},
                        {"name", name},
                        {"reason", "the deploy of the task needs it"}});
  }

  static json pending(const ServerUnderTest& s) {
    json cards = read_json(s.home / "secrets" / "pending.json");
    return cards.is_array() ? cards : json::array();
  }
  // A's open card for `name`, null until it is there.
  // A's open card for `name`, once its chat shows it too (the list holds a
  // card a moment before).
  json card_on_a(const std::string& name) {
    for (const auto& c : pending(a_)) {
      if (c["payload"].value("name", "") != name) continue;
      for (const auto& shown : logged(a_, c["sessionId"], "secret_requested"))
        if (shown["requestId"] == c["payload"]["requestId"]) return c;
    }
    return nullptr;
  }

  // The payloads of `type` in a session's log.
  static std::vector<json> logged(const ServerUnderTest& s, const std::string& id,
                                  const std::string& type) {
    std::vector<json> out;
    const fs::path log = s.home / "sessions" / (id + ".jsonl");
    if (!fs::exists(log)) return out;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) {
      json e = json::parse(line, nullptr, false);
      if (e.is_object() && e["payload"].value("type", "") == type) out.push_back(e["payload"]);
    }
    return out;
  }
  std::optional<json> answered(const ServerUnderTest& s, const std::string& id,
                               const std::string& name) {
    for (const auto& p : logged(s, id, "secret_answered"))
      if (p.value("name", "") == name) return p;
    return std::nullopt;
  }
  // The texts the task was given, as user messages of its log.
  std::string task_texts() {
    std::string all;
    for (const auto& p : logged(b_, task_, "user_message")) all += p.value("text", "") + "\n";
    return all;
  }
  // B's one-time files of `name`.
  std::vector<fs::path> once_files(const std::string& name) {
    std::vector<fs::path> out;
    const fs::path dir = b_.home / "secrets" / "once";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(name + "-")) out.push_back(e.path());
    return out;
  }

  std::expected<json, std::string> answer_on_a(const json& card, json args) {
    args["sessionId"] = card["sessionId"];
    args["requestId"] = card["payload"]["requestId"];
    args.emplace("keep", false);
    return ask_server(a_, "answer_secret_request", std::move(args));
  }

  std::string both_logs() {
    return "A:\n" + a_.program->stderr_text() + "B:\n" + b_.program->stderr_text();
  }

  std::string b_id_;
  std::string task_;
};

TEST_F(MachineSecrets, AsksOfATaskAreAnsweredOnTheBotsMachine) {
  // B's card is sent on to the bot's machine: no saved names of B shown.
  json asked = ask_on_b("DEPLOY_TOKEN");
  ASSERT_EQ(asked["status"], "secret_requested") << asked.dump();
  json on_b = pending(b_);
  ASSERT_EQ(on_b.size(), 1u) << on_b.dump();
  EXPECT_EQ(on_b[0]["payload"]["bot"], true) << on_b.dump();
  EXPECT_FALSE(on_b[0]["payload"].contains("savedNames")) << on_b.dump();

  // A's poller draws it as a card of the chat naming the task.
  ASSERT_TRUE(eventually([&] { return !card_on_a("DEPLOY_TOKEN").is_null(); }, 60s))
      << pending(a_).dump() << both_logs();
  json card = card_on_a("DEPLOY_TOKEN");
  EXPECT_EQ(card["sessionId"], "chat-a");
  const json task = card["payload"]["task"];
  EXPECT_EQ(task["sessionId"], task_) << card.dump();
  EXPECT_EQ(task["machine"], "bee");
  EXPECT_EQ(task["machineId"], b_id_);
  EXPECT_EQ(task["requestId"], on_b[0]["payload"]["requestId"]);
  EXPECT_EQ(logged(a_, "chat-a", "secret_requested").size(), 1u);

  // Pasted on A: B writes the one-time file, tells the task, closes its
  // card; both record the outcome.
  auto pasted = answer_on_a(card, {{"value", "  sk-pasted-across-1 "}});
  ASSERT_TRUE(pasted) << pasted.error() << both_logs();
  ASSERT_TRUE(eventually([&] { return once_files("DEPLOY_TOKEN").size() == 1; }, 30s))
      << both_logs();
  const fs::path file = once_files("DEPLOY_TOKEN")[0];
  EXPECT_EQ(read_file(file), "sk-pasted-across-1");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(eventually([&] {
    return task_texts().find(
               "The user gave you DEPLOY_TOKEN from your bot's machine. Its value is "
               "in the file " +
               file.string()) != std::string::npos;
  })) << task_texts();
  EXPECT_TRUE(eventually([&] { return pending(b_).empty(); })) << pending(b_).dump();
  EXPECT_TRUE(pending(a_).empty()) << pending(a_).dump();
  ASSERT_TRUE(answered(a_, "chat-a", "DEPLOY_TOKEN"));
  EXPECT_EQ(answered(a_, "chat-a", "DEPLOY_TOKEN")->value("outcome", ""), "saved");
  ASSERT_TRUE(eventually([&] { return answered(b_, task_, "DEPLOY_TOKEN").has_value(); }))
      << both_logs();
  EXPECT_EQ(answered(b_, task_, "DEPLOY_TOKEN")->value("outcome", ""), "saved");

  // Pasted and kept: A keeps the value, B gets its file.
  ASSERT_EQ(ask_on_b("NPM_TOKEN")["status"], "secret_requested");
  ASSERT_TRUE(eventually([&] { return !card_on_a("NPM_TOKEN").is_null(); }, 60s)) << both_logs();
  auto kept = answer_on_a(card_on_a("NPM_TOKEN"), {{"value", "npm-kept-value-2"}, {"keep", true}});
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_TRUE(eventually([&] { return once_files("NPM_TOKEN").size() == 1; }, 30s)) << both_logs();
  EXPECT_EQ(read_file(once_files("NPM_TOKEN")[0]), "npm-kept-value-2");
  EXPECT_EQ(read_file(a_.home / "secrets" / "saved" / "NPM_TOKEN"), "npm-kept-value-2");
  EXPECT_FALSE(fs::exists(b_.home / "secrets" / "saved" / "NPM_TOKEN"));

  // A saved one of A's under another name.
  ASSERT_EQ(ask_on_b("REGISTRY_TOKEN")["status"], "secret_requested");
  ASSERT_TRUE(eventually([&] { return !card_on_a("REGISTRY_TOKEN").is_null(); }, 60s))
      << both_logs();
  auto used = answer_on_a(card_on_a("REGISTRY_TOKEN"), {{"useSaved", true}, {"from", "NPM_TOKEN"}});
  ASSERT_TRUE(used) << used.error();
  ASSERT_TRUE(eventually([&] { return once_files("REGISTRY_TOKEN").size() == 1; }, 30s))
      << both_logs();
  EXPECT_EQ(read_file(once_files("REGISTRY_TOKEN")[0]), "npm-kept-value-2");
  EXPECT_EQ(answered(a_, "chat-a", "REGISTRY_TOKEN")->value("outcome", ""), "used");
  ASSERT_TRUE(eventually([&] { return answered(b_, task_, "REGISTRY_TOKEN").has_value(); }));

  // Declined: the task is told, no file.
  ASSERT_EQ(ask_on_b("SENTRY_DSN")["status"], "secret_requested");
  ASSERT_TRUE(eventually([&] { return !card_on_a("SENTRY_DSN").is_null(); }, 60s)) << both_logs();
  ASSERT_TRUE(answer_on_a(card_on_a("SENTRY_DSN"), json::object()));
  ASSERT_TRUE(eventually([&] { return answered(b_, task_, "SENTRY_DSN").has_value(); }, 30s))
      << both_logs();
  EXPECT_EQ(answered(b_, task_, "SENTRY_DSN")->value("outcome", ""), "declined");
  EXPECT_EQ(answered(a_, "chat-a", "SENTRY_DSN")->value("outcome", ""), "declined");
  EXPECT_TRUE(once_files("SENTRY_DSN").empty());

  // One agents may use on A goes over at once, with no card on A.
  ASSERT_TRUE(ask_server(a_, "set_secret_always", {{"name", "NPM_TOKEN"}, {"on", true}}));
  ASSERT_EQ(ask_on_b("NPM_TOKEN")["status"], "secret_requested");
  ASSERT_TRUE(eventually([&] { return once_files("NPM_TOKEN").size() == 2; }, 60s)) << both_logs();
  EXPECT_TRUE(eventually([&] { return pending(b_).empty(); })) << pending(b_).dump();
  EXPECT_EQ(logged(a_, "chat-a", "secret_requested").size(), 4u);

  // No value reached either server's log.
  for (const std::string v : {"sk-pasted-across-1", "npm-kept-value-2"}) {
    EXPECT_EQ(both_logs().find(v), std::string::npos) << v;
    EXPECT_EQ(read_file(a_.home / "sessions" / "chat-a.jsonl").find(v), std::string::npos) << v;
    EXPECT_EQ(read_file(b_.home / "sessions" / (task_ + ".jsonl")).find(v), std::string::npos) << v;
  }
}

TEST_F(MachineSecrets, AnAskStaysOneCardUntilWithdrawnAndOutlivesItsMachine) {
  ASSERT_EQ(ask_on_b("DEPLOY_TOKEN")["status"], "secret_requested");
  ASSERT_TRUE(eventually([&] { return !card_on_a("DEPLOY_TOKEN").is_null(); }, 60s)) << both_logs();
  // Later rounds see the same ask: a second ask of B's, relayed after it,
  // shows those rounds ran, and the first is still one card.
  ASSERT_EQ(ask_on_b("OTHER_TOKEN")["status"], "secret_requested");
  ASSERT_TRUE(eventually([&] { return !card_on_a("OTHER_TOKEN").is_null(); }, 60s)) << both_logs();
  EXPECT_EQ(pending(a_).size(), 2u) << pending(a_).dump();
  EXPECT_EQ(logged(a_, "chat-a", "secret_requested").size(), 2u);

  // Withdrawn on B: A's card closes as withdrawn.
  json cancelled =
      request(b_, {{"cmd", "cancel_secret"}, {"sessionId", task_}, {"name", "OTHER_TOKEN"}});
  ASSERT_EQ(cancelled["withdrawn"], true) << cancelled.dump();
  ASSERT_TRUE(eventually([&] { return card_on_a("OTHER_TOKEN").is_null(); }, 60s)) << both_logs();
  ASSERT_TRUE(answered(a_, "chat-a", "OTHER_TOKEN"));
  EXPECT_EQ(answered(a_, "chat-a", "OTHER_TOKEN")->value("outcome", ""), "withdrawn");

  // B stopped: once A has marked it offline, its card is still open.
  b_.program->stop();
  ASSERT_TRUE(eventually(
      [&] {
        json remote = read_json(a_.home / "stall-remote.json");
        return remote.is_object() && remote.contains(b_id_) &&
               remote[b_id_]["machine"].value("offline", false);
      },
      90s))
      << read_file(a_.home / "stall-remote.json") << both_logs();
  EXPECT_FALSE(card_on_a("DEPLOY_TOKEN").is_null()) << pending(a_).dump();
  EXPECT_FALSE(answered(a_, "chat-a", "DEPLOY_TOKEN"));

  // B's entry on A names a plain address of another host, or hides one
  // behind "@": the answer is refused before a byte is sent, the card stays.
  // Switched off, so A's poller dials nothing there either.
  QuietListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string port = listener.port_text();
  for (const std::string& url : {"ws://127.0.0.2:" + port, "ws://127.0.0.1:1@127.0.0.2:" + port}) {
    SCOPED_TRACE(url);
    json servers = read_json(a_.home / "servers.json");
    ASSERT_EQ(servers.size(), 1u) << servers.dump();
    servers[0]["url"] = url;
    servers[0]["off"] = true;
    write_file(a_.home / "servers.json", servers.dump(2));
    auto refused = answer_on_a(card_on_a("DEPLOY_TOKEN"), {{"value", "sk-not-sent-3"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "bee is reached over unencrypted " + url +
                                   ", so no secret goes there. Reach it over SSH or a wss:// "
                                   "address.");
    EXPECT_FALSE(card_on_a("DEPLOY_TOKEN").is_null()) << pending(a_).dump();
  }
  EXPECT_FALSE(listener.dialled());
  EXPECT_FALSE(answered(a_, "chat-a", "DEPLOY_TOKEN"));
  EXPECT_EQ(a_.program->stderr_text().find("sk-not-sent-3"), std::string::npos);
}

// A task machine's card that breaks the name rule (here written into B's
// file, as no request of B's would make it) is refused on A: no card, no
// event, only the log line; B is told, and declines its card.
TEST_F(MachineSecrets, AHyphenatedNameIsRefusedLeavingOnlyTheLogLine) {
  ASSERT_EQ(ask_on_b("DEPLOY_TOKEN")["status"], "secret_requested");
  json cards = pending(b_);
  ASSERT_EQ(cards.size(), 1u) << cards.dump();
  json hyphenated = cards[0];
  hyphenated["id"] = "0190f0a1-0000-7000-8000-00000000beef";
  hyphenated["payload"]["requestId"] = "0b0b0b0b-0000-4000-8000-00000000beef";
  hyphenated["payload"]["name"] = "DEPLOY-TOKEN";
  cards.push_back(hyphenated);
  write_file(b_.home / "secrets" / "pending.json", cards.dump());
  // B's next request reads the file, so its reports carry the hyphenated
  // card before the new one: A's card for the new one comes after a round
  // that saw both.
  ASSERT_EQ(ask_on_b("OTHER_TOKEN")["status"], "secret_requested");
  ASSERT_TRUE(eventually([&] { return !card_on_a("OTHER_TOKEN").is_null(); }, 60s)) << both_logs();
  const std::string line = "[secrets] relay from bee: refused an ask from bee";
  ASSERT_TRUE(eventually([&] { return a_.program->stderr_text().find(line) != std::string::npos; }))
      << both_logs();

  EXPECT_TRUE(card_on_a("DEPLOY-TOKEN").is_null()) << pending(a_).dump();
  EXPECT_EQ(pending(a_).size(), 2u) << pending(a_).dump();
  EXPECT_EQ(read_file(a_.home / "sessions" / "chat-a.jsonl").find("DEPLOY-TOKEN"),
            std::string::npos);
  EXPECT_EQ(logged(a_, "chat-a", "secret_requested").size(), 2u);
  // The refusal reached B as a decline of that card alone.
  ASSERT_TRUE(eventually([&] { return answered(b_, task_, "DEPLOY-TOKEN").has_value(); }, 30s))
      << both_logs();
  EXPECT_EQ(answered(b_, task_, "DEPLOY-TOKEN")->value("outcome", ""), "declined");
  std::vector<std::string> open_on_b;
  for (const auto& c : pending(b_)) open_on_b.push_back(c["payload"].value("name", ""));
  EXPECT_EQ(open_on_b, (std::vector<std::string>{"DEPLOY_TOKEN", "OTHER_TOKEN"}));
}

}  // namespace
}  // namespace nolm::testing
