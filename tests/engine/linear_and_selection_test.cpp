/*
 * Checks the readers that turn Linear's JSON into people, states and sorted team states, and the
 * place where the app's selection is kept. The readers answer defaults, or leave an entry out,
 * when parts are missing or have the wrong type. The selection outlives a single call, so the test
 * that stores one clears it again.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/app_selection.h"
#include "engine/linear_states.h"

namespace nolm::engine {
namespace {

using nlohmann::json;

TEST(LinearPerson, DefaultsForMissingParts) {
  EXPECT_FALSE(read_linear_person(nullptr));
  // A null pointer and a JSON null both mean there is no person, whereas an object with unusable
  // parts still gives one.
  json null_value = nullptr;
  EXPECT_FALSE(read_linear_person(&null_value));
  json full = {{"name", "Ada"}, {"avatarUrl", "https://a/x.png"}};
  EXPECT_EQ(read_linear_person(&full),
            (LinearPerson{.name = "Ada", .avatar_url = "https://a/x.png"}));
  // A name of the wrong type becomes an empty string, and an empty avatar address becomes no
  // address at all.
  json bare = {{"name", 3}, {"avatarUrl", ""}};
  EXPECT_EQ(read_linear_person(&bare), (LinearPerson{.name = "", .avatar_url = std::nullopt}));
}

TEST(LinearState, KindsAreComparedExactly) {
  EXPECT_EQ(read_linear_state(nullptr),
            (LinearState{.id = "", .name = "Unknown", .kind = StateKind::Other, .color = ""}));
  // Case and spelling must match: "Completed" and "cancelled" fall to Other, as do values that are
  // not strings.
  const std::pair<json, StateKind> cases[] = {
      {"triage", StateKind::Triage},
      {"backlog", StateKind::Backlog},
      {"unstarted", StateKind::Unstarted},
      {"started", StateKind::Started},
      {"completed", StateKind::Completed},
      {"canceled", StateKind::Canceled},
      {"Completed", StateKind::Other},
      {"cancelled", StateKind::Other},
      {7, StateKind::Other},
      {nullptr, StateKind::Other},
  };
  for (const auto& [type, kind] : cases) {
    json value = {{"id", "s"}, {"name", "N"}, {"color", "#fff"}, {"type", type}};
    auto state = read_linear_state(&value);
    EXPECT_EQ(state.kind, kind) << type;
    EXPECT_EQ(state.color, "#fff");
  }
  // "Unknown" is the name only for an absent state; a present one with an unusable name gets an
  // empty string.
  json mistyped = {{"id", 1}, {"name", false}};
  EXPECT_EQ(read_linear_state(&mistyped),
            (LinearState{.id = "", .name = "", .kind = StateKind::Other, .color = ""}));
}

TEST(LinearState, TeamStatesSortByKindThenPosition) {
  auto node = [](const char* id, const char* type, json position) {
    json n = {{"id", id}, {"name", id}, {"type", type}};
    // A null position leaves the key out, which is how s0 comes to have none.
    if (!position.is_null()) n["position"] = position;
    return n;
  };
  json team = {{"states",
                {{"nodes",
                  {node("s2", "started", 2),
                   node("b5", "backlog", 5.5),
                   node("s1", "started", 1),
                   node("t0", "triage", 0),
                   node("", "triage", 0),
                   {{"name", "no id"}},
                   node("s0", "started", nullptr),
                   node("z0", "started", 0),
                   node("s-1", "started", -1.5)}}}}};
  std::vector<std::string> ids;
  for (const auto& state : read_team_states(team)) ids.push_back(state.id);
  // Kind goes first, so t0 and b5 lead whatever their positions. Among the started ones -1.5 comes
  // first, then s0, whose missing position counts as 0 and which keeps its place before z0, then 1
  // and 2. The two nodes without a usable id are gone.
  EXPECT_EQ(ids, (std::vector<std::string>{"t0", "b5", "s-1", "s0", "z0", "s1", "s2"}));
  EXPECT_TRUE(read_team_states(json{{"states", {{"nodes", "x"}}}}).empty());
  EXPECT_TRUE(read_team_states(json::array()).empty());
}

TEST(AppSelection, StoredAsGivenAndCleared) {
  EXPECT_FALSE(app_selection());
  // The id is kept without checking that such a session exists.
  store_app_selection("no-such-session");
  EXPECT_EQ(app_selection(), "no-such-session");
  store_app_selection(std::nullopt);
  EXPECT_FALSE(app_selection());
}

TEST(AppSelection, OnlyTheOverlayIsDevaze) {
  EXPECT_FALSE(is_devaze_client(std::nullopt));
  EXPECT_TRUE(is_devaze_client("devaze"));
  for (const char* other : {"Devaze", "devaze ", "", "desktop"})
    EXPECT_FALSE(is_devaze_client(other));
}

}  // namespace
}  // namespace nolm::engine
