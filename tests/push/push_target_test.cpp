// What a push about each kind of session shows and opens, over a
// "bots.json" and a session index written by the test.

#include "push/push_target.h"

#include <gtest/gtest.h>

#include "bots/bots_support.h"

namespace nolm::push {
namespace {

using Json = nlohmann::json;
using bots::testing::run;

// One table of sessions is run through push_target, and each result is flattened to JSON so that a
// whole target compares in one step. The index holds chats of two bots, a task and a hidden task
// below it, and sessions with no bot. What decides a target is the session's folder, its chain of
// parents, whether it is hidden and the kind of push.
class PushTargets : public bots::testing::BotsTest {};

// No target becomes the string "none", which cannot equal an object, so a missing target never
// passes for one whose fields are all null.
Json shown(const std::optional<PushTarget>& target) {
  if (!target) return "none";
  return {{"title", target->title},
          {"open", target->open ? Json(*target->open) : Json(nullptr)},
          {"related", target->related_chats},
          {"bot", target->bot ? *target->bot : Json(nullptr)}};
}

TEST_F(PushTargets, ByKindOfSession) {
  bots::Bot faced = make_bot("b1", "Faced");
  faced.avatar = bots::BotAvatar{.shape = "blob", .hue = 0.25};
  bots::Bot plain = make_bot("b2", "Plain");
  save({faced, plain});
  const std::string work = (home() / "project").string();
  auto entry = [&](const std::string& id, const std::string& cwd, std::optional<std::string> parent,
                   const std::string& created, bool hidden = false) {
    auto e = item(id, cwd, std::move(parent), created);
    e.title = "title of " + id;
    e.hidden = hidden;
    return e;
  };
  // The path of "c2" ends in a slash and must still count as the bot's folder. "hidden-task"
  // reaches the bot in two steps, through "task" to "c1", so looking at the direct parent alone
  // would miss it.
  index({entry("c1", faced.path, std::nullopt, "2026-01-02T09:00:00.000Z"),
         entry("c2", faced.path + "/", std::nullopt, "2026-01-02T10:00:00.000Z"),
         entry("d1", plain.path, std::nullopt, "2026-01-02T09:00:00.000Z"),
         entry("task", work, "c1", "2026-01-02T11:00:00.000Z"),
         entry("hidden-task", work, "task", "2026-01-02T11:00:00.000Z", true),
         entry("hidden-plain", work, std::nullopt, "2026-01-02T11:00:00.000Z", true),
         entry("plain", work, std::nullopt, "2026-01-02T11:00:00.000Z")});

  // Both chats of the bot, in index order. A task gets the full list, not just the chat it was
  // started from.
  const Json chats = {"c1", "c2"};
  struct Case {
    const char* session;
    const char* kind;
    Json target;
  } cases[] = {
      {"c1",
       "done",
       {{"title", "Faced"},
        {"open", nullptr},
        {"related", chats},
        {"bot", {{"id", "b1"}, {"shape", "blob"}, {"hue", 0.25}}}}},
      {"d1",
       "question",
       {{"title", "Plain"},
        {"open", nullptr},
        {"related", {"d1"}},
        {"bot", {{"id", "b2"}, {"shape", nullptr}, {"hue", nullptr}}}}},
      // The task opens the chat its bot is reached through now: the newest.
      {"task",
       "done",
       {{"title", "title of task"}, {"open", "c2"}, {"related", chats}, {"bot", nullptr}}},
      {"hidden-task",
       "question",
       {{"title", "title of hidden-task"}, {"open", "c2"}, {"related", chats}, {"bot", nullptr}}},
      {"hidden-task", "done", "none"},
      {"hidden-plain", "done", "none"},
      {"hidden-plain", "question", "none"},
      {"plain",
       "done",
       {{"title", "title of plain"},
        {"open", nullptr},
        {"related", Json::array()},
        {"bot", nullptr}}},
      {"unknown", "done", "none"},
      {"unknown", "question", "none"},
  };
  // A chat shows its bot's name and has nothing else to open, while a task keeps its own title and
  // opens "c2", created an hour after "c1". A hidden session gets no target for "done"; for
  // "question" it gets one only if a bot stands above it.
  for (const auto& c : cases) {
    EXPECT_EQ(shown(run(push_target(c.session, c.kind))), c.target) << c.session << " " << c.kind;
  }
  EXPECT_EQ(run(bot_chat_ids(faced.path)), (std::vector<std::string>{"c1", "c2"}));
  // A folder that no session works in gives an empty list and not an error.
  EXPECT_TRUE(run(bot_chat_ids(work + "/nothing")).empty());
}

}  // namespace
}  // namespace nolm::push
