// Bot chats through a real headless server, its request lines and a
// WebSocket client as the interface has it, with the fake Claude Code: a
// new bot's first chat opens on the greeting prompt for a known, guessed or
// unknown user name; a chat the user opens gets the greeting note once;
// what the user does to a bot's tasks reaches the bot at its next message,
// or in a wake turn of its own 10 s after the last line; previews and task
// replies read the chats' logs; the docs watcher tells a connection of the
// files it named.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

#include "records/agent_event.h"
#include "two_machines_support.h"

namespace nolm::testing {
namespace {

using namespace std::chrono_literals;

class BotChatsE2e : public TwoMachines {
 protected:
  // The agent events of a session's log, in order.
  std::vector<json> events_of(const std::string& id) {
    std::vector<json> out;
    std::error_code ec;
    const fs::path log = a_.home / "sessions" / (id + ".jsonl");
    if (!fs::exists(log, ec)) return out;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) {
      json event = json::parse(line, nullptr, false);
      if (event.is_object() && event.contains("payload")) out.push_back(event["payload"]);
    }
    return out;
  }
  std::vector<json> of_type(const std::string& id, const std::string& type) {
    std::vector<json> out;
    for (auto& e : events_of(id))
      if (e.value("type", "") == type) out.push_back(e);
    return out;
  }
  json start_bot_step(const std::string& name, const std::string& bot, const char* harness) {
    return {{"name", name},
            {"cmd", "start_bot"},
            {"args",
             {{"id", bot},
              {"harness", harness},
              {"model", "opus"},
              {"effort", nullptr},
              {"permissionMode", "auto"},
              {"fast", false}}},
            {"turn", std::string(harness) == "claude_code"},
            {"keep", {"session_created"}}};
  }
  // Bots Ada and Bea, each with one chat ("ada-1", "bea-1") on the fake agent.
  void seed_two_bots() {
    json bots = json::array();
    std::vector<records::SessionIndexItem> chats;
    for (const auto& [id, name] : {std::pair{"bot-ada", "Ada"}, {"bot-bea", "Bea"}}) {
      const fs::path folder = a_.home / "bots" / id;
      fs::create_directories(folder);
      bots.push_back({{"id", id},
                      {"name", name},
                      {"path", folder.string()},
                      {"created", "2026-01-02T03:04:05+00:00"}});
      records::SessionIndexItem chat;
      chat.session_id = std::string(name) == "Ada" ? "ada-1" : "bea-1";
      chat.cwd = chat.project_path = folder.string();
      chat.title = std::string(name) + " chat";
      chat.model = "opus";
      chat.created = chat.modified = "2026-01-02T03:04:05.678Z";
      chats.push_back(chat);
    }
    write_file(a_.home / "bots.json", bots.dump(2));
    write_index(a_, chats);
  }
  json made_bot(const std::string& name) {
    json made = request(a_, {{"cmd", "create_bot"}, {"name", name}});
    EXPECT_EQ(made["status"], "bot") << made.dump();
    return made["bot"];
  }
};

// One server: the three name states, each bot's first chat started through
// the link; the refusal of an unknown harness before the bot list is read;
// the greeting note of a chat the user opens, given once.
TEST_F(BotChatsE2e, StartBotGreetsForEachNameStateAndAUserOpenedChatIsGreetedOnce) {
  start(a_, {{"NOLM_ACCOUNT_URL", "http://127.0.0.1:9"}});
  const json unknown = made_bot("Ada");
  const json guessed = made_bot("Bea");
  const json known = made_bot("Cy");
  write_file(fs::path(known["path"].get<std::string>()) / "USER.md", "# Grace Hopper\n");

  // A broken bot list is never read for a harness that does not exist.
  const std::string bots = read_file(a_.home / "bots.json");
  write_file(a_.home / "bots.json", "{");
  json refused = link_calls(a_, json::array({start_bot_step("vim", unknown["id"], "vim")}));
  write_file(a_.home / "bots.json", bots);
  EXPECT_EQ(refused["vim"]["err"], "invalid harness") << refused.dump(1);

  struct Case {
    const char* what;
    json bot;
    std::string greet;
    std::optional<std::string> question;
  };
  const Case cases[] = {
      {"unknown", unknown,
       " Never guess their name, from git or anywhere:", "What should I call you?"},
      {"guess", guessed, " Their account is named octo, which may not be what they go by",
       "Should I call you octo, or something else?"},
      {"known", known, "Greet the user as Grace Hopper", std::nullopt},
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.what);
    // The account comes after the unknown case, and a known name wins over it.
    if (std::string(c.what) == "guess")
      write_file(a_.home / "account.json", json{{"token", "t"},
                                                {"site", "http://127.0.0.1:9"},
                                                {"user",
                                                 {{"id", "u1"},
                                                  {"name", "octo"},
                                                  {"username", "octo"},
                                                  {"githubLogin", "Octo"},
                                                  {"image", nullptr}}}}
                                               .dump());
    json out = link_calls(a_, json::array({start_bot_step("start", c.bot["id"], "claude_code")}));
    const std::string id = out["start"]["ok"].value("sessionId", "");
    ASSERT_FALSE(id.empty()) << out.dump(1);
    EXPECT_EQ(out["start"]["ok"]["cwd"], c.bot["path"]);
    ASSERT_EQ(out["start_events"].size(), 1u) << out.dump(1);
    EXPECT_EQ(out["start_events"][0]["sessionId"], id) << out.dump(1);

    auto prompts = of_type(id, "user_message");
    ASSERT_EQ(prompts.size(), 1u) << read_file(a_.home / "sessions" / (id + ".jsonl"));
    EXPECT_EQ(prompts[0].value("kickoff", false), true) << prompts[0].dump();
    const std::string text = prompts[0]["text"];
    EXPECT_TRUE(text.starts_with("[Nolm: you were just created as \"" +
                                 c.bot["name"].get<std::string>() + "\"."))
        << text;
    EXPECT_NE(text.find(c.greet), std::string::npos) << text;

    // The question is posted once the greeting turn has ended.
    auto asked = [&] {
      auto events = events_of(id);
      auto ended = std::ranges::find_if(
          events, [](const json& e) { return e.value("type", "") == "turn_completed"; });
      return std::any_of(ended, events.end(), [&](const json& e) {
        return e.value("type", "") == "assistant_text" &&
               e.value("text", "") == c.question.value_or("");
      });
    };
    if (c.question) {
      EXPECT_TRUE(eventually(asked)) << read_file(a_.home / "sessions" / (id + ".jsonl"));
    } else {
      for (const auto& e : of_type(id, "assistant_text"))
        EXPECT_EQ(e.value("text", "").find("call you"), std::string::npos) << e.dump();
    }
  };
  check(cases[0]);
  check(cases[1]);
  if (HasFatalFailure()) return;

  // The default bot has a welcome: a first chat the user opens with a
  // message tells its agent what the user read, at that message only.
  std::string folder;
  for (const auto& b : read_json(a_.home / "bots.json"))
    if (b.contains("welcome")) folder = b["path"];
  ASSERT_FALSE(folder.empty()) << read_file(a_.home / "bots.json");
  json out = link_calls(
      a_, json::array({send_msg_step("first", "opened-1", folder, "hello there", "opus", true),
                       send_msg_step("second", "opened-1", folder, "and again")}));
  // The chat's log opens on the messages the user read, then the agent's
  // (the second echo can follow the send's answer).
  EXPECT_TRUE(eventually([&] { return of_type("opened-1", "assistant_text").size() >= 4; }));
  auto echoes = of_type("opened-1", "assistant_text");
  ASSERT_EQ(echoes.size(), 4u) << out.dump(1);
  EXPECT_TRUE(echoes[0].value("text", "").starts_with("Hi! I'm ")) << echoes[0].dump();
  EXPECT_EQ(echoes[1].value("text", ""), "Should I call you octo, or something else?");
  echoes.erase(echoes.begin(), echoes.begin() + 2);
  const std::string note =
      "[Nolm: your chat opened on these messages of yours, which the user "
      "has read:\n\n> Hi! I'm ";
  // The account's name is a guess, asked about in a second quoted message.
  EXPECT_TRUE(echoes[0].value("text", "").starts_with("echo: " + note)) << echoes[0].dump();
  EXPECT_NE(echoes[0]
                .value("text", "")
                .find(".\n>\n> Should I call you octo, or something else?\n\nThe user's first"),
            std::string::npos)
      << echoes[0].dump();
  EXPECT_TRUE(echoes[0]
                  .value("text", "")
                  .ends_with("The user's first message follows.]\n\nhello "
                             "there"))
      << echoes[0].dump();
  EXPECT_EQ(echoes[1].value("text", ""), "echo: and again");

  // The known name last: once its greeting turn is learned, the name is
  // shared with every bot (".user-name"), the welcome's above included.
  check(cases[2]);
}

// One server, one bot with two chats and two tasks of the newer one. A task
// settled then deleted is told at the bot's next message, ahead of it; a
// task deleted with no message to follow is told in a wake turn to the
// newest chat, a kickoff 10 s after the line. The chats' previews and a
// task's reply are read from their logs.
TEST_F(BotChatsE2e, WhatTheUserDidToATaskReachesTheBotAtItsNextMessageOrInAWakeTurn) {
  std::vector<records::SessionIndexItem> index;
  records::SessionIndexItem old_chat = seed_bot(a_, "Ada", "chat-old");
  old_chat.model = "opus";
  old_chat.created = old_chat.modified = "2026-01-01T03:04:05.678Z";
  records::SessionIndexItem new_chat = seed_bot(a_, "Ada", "chat-new");
  new_chat.model = "opus";
  const std::string folder = new_chat.cwd;
  index = {old_chat, new_chat};
  for (const auto& [id, title] : {std::pair{"task-1", "Fix ]it\nnow"}, {"task-2", "Second"}}) {
    records::SessionIndexItem task;
    task.session_id = id;
    task.cwd = task.project_path = a_.clone.string();
    task.title = title;
    task.parent_session_id = "chat-new";
    task.created = task.modified = "2026-01-03T03:04:05.678Z";
    index.push_back(task);
  }
  write_index(a_, index);
  for (const char* id : {"chat-old", "chat-new", "task-1", "task-2"})
    write_file(a_.home / "sessions" / (std::string(id) + ".jsonl"), "");
  start(a_);

  auto step = [](const std::string& name, const std::string& cmd, json args) {
    return json{{"name", name}, {"cmd", cmd}, {"args", std::move(args)}};
  };
  json told = link_calls(
      a_, json::array(
              {step("settle", "set_session_flags", {{"sessionId", "task-1"}, {"archived", true}}),
               step("delete", "delete_session", {{"sessionId", "task-1"}}),
               send_msg_step("send", "chat-new", folder, "after both")}));
  EXPECT_TRUE(told["settle"].contains("ok")) << told.dump(1);
  EXPECT_TRUE(told["delete"].contains("ok")) << told.dump(1);
  auto echoes = of_type("chat-new", "assistant_text");
  ASSERT_EQ(echoes.size(), 1u) << told.dump(1);
  const std::string echo = echoes[0].value("text", "");
  const std::string line =
      "[Since your last turn, outside this chat:\n- Task \"Fix  it now\" (task-1): the user "
      "settled it, then deleted it.]\n\n";
  EXPECT_NE(echo.find(line), std::string::npos) << echo;
  EXPECT_TRUE(echo.ends_with(line + "after both") || echo.find(line) < echo.find("after both"))
      << echo;

  // No message this time: the bot's newest chat gets a turn of its own.
  // Timed from before the call: the wake is due 10 s after the server took
  // the delete in, and its answer can reach the test much later under load.
  const auto asked = std::chrono::steady_clock::now();
  json deleted =
      link_calls(a_, json::array({step("delete", "delete_session", {{"sessionId", "task-2"}})}));
  EXPECT_TRUE(deleted["delete"].contains("ok")) << deleted.dump(1);
  // A kickoff of its own: the note without the blank line a message follows.
  const std::string woken =
      "[Since your last turn, outside this chat:\n- Task \"Second\" (task-2): the user deleted "
      "it.]";
  auto wake_prompts = [&] {
    std::vector<json> out;
    for (auto& m : of_type("chat-new", "user_message"))
      if (m.value("kickoff", false)) out.push_back(m);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !wake_prompts().empty(); }, 60s))
      << read_file(a_.home / "sessions" / "chat-new.jsonl") << a_.program->stderr_text();
  const auto woke = std::chrono::steady_clock::now();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(woke - asked);
  std::cerr << "wake turn began " << after.count() << " ms after the delete was asked\n";
  EXPECT_GE(after, 9500ms);
  auto prompts = wake_prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].value("text", ""), woken);
  EXPECT_TRUE(of_type("chat-old", "user_message").empty());
  ASSERT_TRUE(eventually([&] { return of_type("chat-new", "turn_completed").size() == 2; }, 60s));

  // Previews: none asked is {}, a chat nobody wrote in has no text.
  auto line_of = [](const std::string& id, uint64_t seq, records::AgentEventPayload payload) {
    return records::write_agent_event(
               records::new_agent_event(id, records::HarnessKind::Kind::ClaudeCode, seq,
                                        std::nullopt, std::nullopt, std::move(payload))) +
           "\n";
  };
  records::UserMessage passed{.text = "done with it"};
  passed.from = records::MessageSender{};
  passed.from->session_id = "task-9";
  passed.from->title = "Nine";
  write_file(
      a_.home / "sessions" / "told.jsonl",
      line_of("told", 0, passed) +
          line_of("told", 1,
                  records::AssistantText{.block = std::nullopt, .text = "Noted,\n  thanks"}) +
          line_of("told", 2, records::TurnCompleted{}));
  json read = link_calls(
      a_,
      json::array({step("none", "bot_previews", {{"sessionIds", json::array()}}),
                   step("two", "bot_previews", {{"sessionIds", {"chat-old", "chat-new"}}}),
                   step("reply", "bot_task_reply", {{"sessionId", "told"}, {"taskId", "task-9"}}),
                   step("other", "bot_task_reply", {{"sessionId", "told"}, {"taskId", "task-8"}}),
                   step("empty", "bot_task_reply", {{"sessionId", "told"}, {"taskId", ""}})}));
  EXPECT_EQ(read["none"]["ok"], json::object()) << read.dump(1);
  EXPECT_EQ(read["two"]["ok"]["chat-old"]["text"], nullptr) << read.dump(1);
  EXPECT_EQ(read["two"]["ok"]["chat-old"]["replies"], 0) << read.dump(1);
  EXPECT_EQ(read["two"]["ok"]["chat-new"]["replies"], 2) << read.dump(1);
  EXPECT_TRUE(read["two"]["ok"]["chat-new"]["text"].get<std::string>().starts_with("echo: [Since"))
      << read.dump(1);
  EXPECT_EQ(read["reply"]["ok"], "Noted,\n  thanks") << read.dump(1);
  EXPECT_EQ(read["other"]["ok"], nullptr) << read.dump(1);
  EXPECT_EQ(read["empty"]["ok"], nullptr) << read.dump(1);

  // A 100 MB chat log: the server's reply search reaches 32 MiB back and no
  // further, so a task's message 31 MiB from the end is found, 33 MiB not.
  const std::string filler = line_of(
      "big", 0, records::AssistantText{.block = std::nullopt, .text = std::string(1 << 20, 'x')});
  auto log_with_reply_at = [&](const std::string& id, uint64_t back) {
    std::ofstream out(a_.home / "sessions" / (id + ".jsonl"), std::ios::trunc);
    const std::string reply =
        line_of(id, 1, passed) +
        line_of(id, 2, records::AssistantText{.block = std::nullopt, .text = "far reply"}) +
        line_of(id, 3, records::TurnCompleted{});
    const uint64_t total = 100ull << 20;
    bool placed = false;
    for (uint64_t written = 0; written < total;) {
      if (!placed && total - written <= back) {
        out << reply;
        written += reply.size();
        placed = true;
      }
      out << filler;
      written += filler.size();
    }
  };
  log_with_reply_at("near", 31ull << 20);
  log_with_reply_at("far", 33ull << 20);
  json big = link_calls(
      a_,
      json::array({step("near", "bot_task_reply", {{"sessionId", "near"}, {"taskId", "task-9"}}),
                   step("far", "bot_task_reply", {{"sessionId", "far"}, {"taskId", "task-9"}})}));
  EXPECT_EQ(big["near"]["ok"], "far reply") << big.dump(1);
  EXPECT_EQ(big["far"]["ok"], nullptr) << big.dump(1);
}

// One connection watches a file and a folder; another file beside the
// watched one says nothing; a new list replaces the old one, and an empty
// list ends the watch.
TEST_F(BotChatsE2e, WatchDocsTellsTheConnectionOfTheFilesAndFoldersItNamed) {
  start(a_);
  const fs::path docs = scratch_ / "docs";
  const fs::path notes = scratch_ / "notes";
  fs::create_directories(docs);
  fs::create_directories(notes);
  for (const fs::path& p :
       {docs / "plan.md", docs / "beside.md", notes / "a.md", docs / "later.md"})
    write_file(p, "v1");
  const std::string plan = (docs / "plan.md").string();
  const std::string later = (docs / "later.md").string();
  auto watch = [](const std::string& name, json paths) {
    return json{{"name", name},
                {"cmd", "watch_docs"},
                {"args", {{"scope", "docs"}, {"paths", std::move(paths)}}}};
  };
  auto write = [](const fs::path& p, const std::string& text) {
    return json{{"name", "w"}, {"write", p.string()}, {"text", text}};
  };
  auto wait = [](const std::string& name, const std::string& payload) {
    return json{{"name", name}, {"await", "doc_changed"}, {"payload", payload}};
  };
  const std::string beside = (docs / "beside.md").string();
  const fs::path more = scratch_ / "more";
  fs::create_directories(more);
  // Each wait matches a path no earlier wait did: one write brings several
  // events, and the last of them arrive after the wait that matched the first.
  json out = link_calls(
      a_, json::array({watch("watch", {plan, notes.string()}), write(docs / "beside.md", "v2"),
                       write(docs / "plan.md", "v2"), wait("file", plan),
                       write(notes / "a.md", "v2"), wait("folder", notes.string()),
                       watch("replace", {later, more.string()}), write(docs / "plan.md", "v3"),
                       write(docs / "later.md", "v2"), write(more / "b.md", "v1"),
                       wait("replaced", more.string()), watch("end", json::array()),
                       write(docs / "later.md", "v3"), watch("again", {beside}),
                       write(docs / "beside.md", "v3"), wait("ended", beside)}));
  ASSERT_FALSE(out.contains("error")) << out.dump(1);
  EXPECT_TRUE(out["watch"].contains("ok")) << out.dump(1);
  // Each wait holds every doc_changed since the one before, in the order
  // the files were written.
  auto holds = [&](const char* wait, const std::string& path) {
    const json& seen = out[wait];
    return std::find(seen.begin(), seen.end(), json(path)) != seen.end();
  };
  for (const auto& seen : out["file"]) EXPECT_EQ(seen, plan) << "beside it: " << out.dump(1);
  EXPECT_FALSE(holds("folder", beside)) << out.dump(1);
  EXPECT_TRUE(holds("replaced", later)) << out.dump(1);
  EXPECT_FALSE(holds("replaced", plan)) << "replaced by the new list: " << out.dump(1);
  EXPECT_FALSE(holds("ended", later)) << "ended by the empty list: " << out.dump(1);
}

// Talk between two bots' chats through request lines: the exchange a
// message belongs to is read from the sender's log (seeded here), so hops 1
// to 4 pass and the fifth is refused with a notice in the sender's chat; a
// repeat in one exchange is refused without one; and the 21st message
// between the two bots within 300 s is refused with its notice.
TEST_F(BotChatsE2e, TalkBetweenBotsStopsAtTheFifthHopARepeatAndThe21stMessage) {
  seed_two_bots();
  write_file(a_.home / "sessions" / "ada-1.jsonl", "");
  write_file(a_.home / "sessions" / "bea-1.jsonl", "");
  start(a_);

  auto send = [&](const std::string& from, const std::string& bot, const std::string& text) {
    return request(
        a_, {{"cmd", "send_to_bot"}, {"bot", bot}, {"prompt", text}, {"fromSessionId", from}});
  };
  // A turn of the session that took the message ending in `text` has ended:
  // the session now takes part in that message's exchange.
  auto taken = [&](const std::string& id, const std::string& text) {
    return eventually(
        [&] {
          bool seen = false;
          for (const auto& e : events_of(id)) {
            const std::string type = e.value("type", "");
            if (type == "user_message" && e.value("text", "").ends_with(text)) seen = true;
            if (seen && type == "turn_completed") return true;
          }
          return false;
        },
        60s);
  };
  auto notices = [&] {
    std::vector<std::string> out;
    for (const auto& e : of_type("ada-1", "notice")) out.push_back(e.value("text", ""));
    return out;
  };
  const std::string depth_notice =
      "Nolm stopped Ada messaging Bea: they had gone back and forth 4 times. A message from you "
      "starts fresh.";

  // Back and forth, each message one hop further in the exchange Ada's
  // first message opened; the fifth is refused.
  int sent = 0;
  struct Leg {
    const char* from;
    const char* bot;
    const char* to;
    const char* text;
  };
  const Leg legs[] = {{"ada-1", "Bea", "bea-1", "one"},
                      {"bea-1", "Ada", "ada-1", "two"},
                      {"ada-1", "Bea", "bea-1", "three"},
                      {"bea-1", "Ada", "ada-1", "four"}};
  for (const Leg& leg : legs) {
    SCOPED_TRACE(leg.text);
    json answer = send(leg.from, leg.bot, leg.text);
    ASSERT_EQ(answer["status"], "bot_sent") << answer.dump();
    ++sent;
    ASSERT_TRUE(taken(leg.to, leg.text))
        << read_file(a_.home / "sessions" / (std::string(leg.to) + ".jsonl"));
  }
  EXPECT_TRUE(notices().empty());
  json deep = send("ada-1", "Bea", "five");
  EXPECT_EQ(deep["status"], "error") << deep.dump();
  EXPECT_EQ(deep.value("message", ""),
            "not sent: this exchange between bots is already 4 messages deep, Nolm's limit. "
            "Stop messaging and tell the user what is still open; their next message starts "
            "a new exchange.")
      << deep.dump();
  EXPECT_EQ(notices(), std::vector<std::string>{depth_notice});

  // The user's message ends Bea's exchange; Bea's next message opens one that
  // Ada's chat takes part in, where the same text twice is refused quietly.
  ASSERT_EQ(request(a_, {{"cmd", "send_message"}, {"sessionId", "bea-1"}, {"prompt", "anew"}})
                .value("status", ""),
            "sent");
  ASSERT_TRUE(taken("bea-1", "anew"));
  ASSERT_EQ(send("bea-1", "Ada", "ping")["status"], "bot_sent");
  ++sent;
  ASSERT_TRUE(taken("ada-1", "ping"));
  EXPECT_EQ(send("ada-1", "Bea", "same again")["status"], "bot_sent");
  ++sent;
  json repeat = send("ada-1", "Bea", "  same again ");
  EXPECT_EQ(repeat.value("message", ""),
            "not sent: you already sent \"Bea\" this same message in this exchange.")
      << repeat.dump();
  EXPECT_EQ(notices(), std::vector<std::string>{depth_notice}) << "a repeat posts nothing";

  // Up to 20 messages between the two in the window, then the 21st is refused.
  for (; sent < 20; ++sent) {
    json answer = send("ada-1", "Bea", "message " + std::to_string(sent));
    ASSERT_EQ(answer["status"], "bot_sent") << sent << ": " << answer.dump();
  }
  json fast = send("ada-1", "Bea", "one too many");
  EXPECT_EQ(fast.value("message", ""),
            "not sent: 20 messages between you and \"Bea\" in 5 minutes, Nolm's limit. Stop "
            "messaging \"Bea\" and tell the user what is still open.")
      << fast.dump();
  EXPECT_EQ(
      notices(),
      (std::vector<std::string>{
          depth_notice, "Nolm stopped Ada messaging Bea: 20 messages between them in 5 minutes."}));
}

// An ask between bots through request lines: Bea's chat takes the question
// in a turn, and the turn's text goes back into Ada's chat as Bea's reply,
// once, which Ada's agent then takes in a turn of its own.
TEST_F(BotChatsE2e, AnAsksAnswerReachesTheAskersChatAsAReply) {
  seed_two_bots();
  write_file(a_.home / "sessions" / "ada-1.jsonl", "");
  write_file(a_.home / "sessions" / "bea-1.jsonl", "");
  start(a_);

  json asked = request(a_, {{"cmd", "send_to_bot"},
                            {"bot", "Bea"},
                            {"prompt", "which port?"},
                            {"fromSessionId", "ada-1"},
                            {"ask", true}});
  ASSERT_EQ(asked["status"], "bot_sent") << asked.dump();
  auto replies = [&] {
    std::vector<json> out;
    for (auto& m : of_type("ada-1", "user_message"))
      if (m.contains("from") && m["from"].is_object() && m["from"].value("reply", false))
        out.push_back(m);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !replies().empty(); }, 60s))
      << read_file(a_.home / "sessions" / "bea-1.jsonl") << a_.program->stderr_text();
  ASSERT_TRUE(eventually([&] { return of_type("ada-1", "turn_completed").size() == 1; }, 60s))
      << read_file(a_.home / "sessions" / "ada-1.jsonl");
  auto got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["from"].value("sessionId", ""), "bea-1") << got[0].dump();
  EXPECT_EQ(got[0]["from"].value("botId", ""), "bot-bea") << got[0].dump();
  // Bea's turn echoed the question; that text is what Ada hears back.
  auto bea_said = of_type("bea-1", "assistant_text");
  ASSERT_EQ(bea_said.size(), 1u);
  EXPECT_NE(bea_said[0].value("text", "").find("which port?"), std::string::npos);
  EXPECT_NE(got[0].value("text", "").find(bea_said[0].value("text", "")), std::string::npos)
      << got[0].dump();
  EXPECT_TRUE(of_type("bea-1", "user_message").size() == 1) << "the reply went to Ada only";
}

// A bot's third chat ends the agents of its two open chats, the older
// chat's first: each is gone before the next is asked to stop.
TEST_F(BotChatsE2e, ANewChatEndsTheOpenChatsAgentsInChatOrder) {
  start(a_);
  const json bot = made_bot("Ada");
  const std::string folder = bot["path"];
  auto new_chat = [&] {
    json out = link_calls(a_, json::array({start_bot_step("start", bot["id"], "claude_code")}));
    return out["start"]["ok"].value("sessionId", "");
  };
  const std::string first = new_chat();
  const std::string second = new_chat();
  ASSERT_FALSE(first.empty() || second.empty());
  // The second chat ended the first one's agent; a message starts it again.
  link_calls(a_, json::array({send_msg_step("again", first, folder, "back here")}));
  const std::vector<int> older = agent_pids_for(first);
  const std::vector<int> newer = agent_pids_for(second);
  ASSERT_FALSE(older.empty() || newer.empty());

  // Each agent process's end, in the order seen.
  std::vector<std::pair<int, int>> fds;  // pidfd, 0 for the older chat's
  for (int pid : older) fds.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)), 0);
  for (int pid : newer) fds.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)), 1);
  for (const auto& [fd, _] : fds) ASSERT_GE(fd, 0);
  std::vector<int> ended;
  std::thread watch([&] {
    std::vector<pollfd> open;
    for (const auto& [fd, _] : fds) open.push_back({fd, POLLIN, 0});
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (ended.size() < fds.size() && std::chrono::steady_clock::now() < deadline) {
      if (::poll(open.data(), open.size(), 100) <= 0) continue;
      for (size_t i = 0; i < open.size(); ++i) {
        if (open[i].fd >= 0 && (open[i].revents & POLLIN)) {
          ended.push_back(fds[i].second);
          open[i].fd = -1;
        }
      }
    }
  });
  const std::string third = new_chat();
  watch.join();
  for (const auto& [fd, _] : fds) ::close(fd);
  ASSERT_FALSE(third.empty());
  std::vector<int> in_order(older.size(), 0);
  in_order.insert(in_order.end(), newer.size(), 1);
  EXPECT_EQ(ended, in_order);
  EXPECT_TRUE(agent_pids_for(first).empty());
  EXPECT_TRUE(agent_pids_for(second).empty());
}

}  // namespace
}  // namespace nolm::testing
