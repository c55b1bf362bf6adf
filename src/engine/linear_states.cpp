/*
 * Turns parsed GraphQL JSON into person and workflow state records. Text members are read through
 * one lookup that gives an empty string for whatever is missing or not a string, so bad input ends
 * in defaults. The team reader builds on the single-state reader: it drops nodes without an id,
 * then sorts the rest.
 */
#include "engine/linear_states.h"

#include <algorithm>
#include <compare>

#include <nlohmann/json.hpp>

namespace nolm::engine {

namespace {

std::string string_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Compared exactly: "Completed" or "cancelled" are some other kind.
StateKind kind_of(const std::string& type) {
  StateKind kind = StateKind::Other;
  if (json::Codec<StateKind>::from_name(type, kind)) return kind;
  return StateKind::Other;
}

}  // namespace

std::optional<LinearPerson> read_linear_person(const nlohmann::json* value) {
  if (!value || value->is_null()) return std::nullopt;
  LinearPerson person{.name = string_member(*value, "name"), .avatar_url = std::nullopt};
  // An empty address counts as none, so avatar_url never holds an empty string.
  if (auto avatar = string_member(*value, "avatarUrl"); !avatar.empty())
    person.avatar_url = std::move(avatar);
  return person;
}

LinearState read_linear_state(const nlohmann::json* value) {
  if (!value || value->is_null())
    return {.id = "", .name = "Unknown", .kind = StateKind::Other, .color = ""};
  return {.id = string_member(*value, "id"),
          .name = string_member(*value, "name"),
          .kind = kind_of(string_member(*value, "type")),
          .color = string_member(*value, "color")};
}

std::vector<LinearState> read_team_states(const nlohmann::json& team) {
  const nlohmann::json* nodes = nullptr;
  if (team.is_object()) {
    auto states = team.find("states");
    if (states != team.end() && states->is_object()) {
      auto found = states->find("nodes");
      if (found != states->end() && found->is_array()) nodes = &*found;
    }
  }
  if (!nodes) return {};
  std::vector<std::pair<LinearState, double>> placed;
  for (const auto& node : *nodes) {
    // Also drops nodes that are not objects, since string_member gives an empty string for them;
    // the find below therefore runs on objects alone.
    if (string_member(node, "id").empty()) continue;
    double position = 0;
    if (auto it = node.find("position"); it != node.end() && it->is_number())
      position = it->get<double>();
    placed.emplace_back(read_linear_state(&node), position);
  }
  // Started at 2, Backlog at 5 and Started at 1 come out as Backlog 5, Started 1, Started 2. Equal
  // kind and position, such as two nodes without a position (both 0), keep the order of the
  // answer.
  std::ranges::stable_sort(placed, [](const auto& a, const auto& b) {
    if (a.first.kind != b.first.kind) return a.first.kind < b.first.kind;
    return std::strong_order(a.second, b.second) < 0;
  });
  std::vector<LinearState> out;
  out.reserve(placed.size());
  for (auto& [state, position] : placed) out.push_back(std::move(state));
  return out;
}

}  // namespace nolm::engine
