#pragma once
// People and workflow states out of Linear's GraphQL answers, already
// parsed. The readers never fail: missing or mistyped parts give defaults.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/codec.h"

namespace nolm::engine {

struct LinearPerson {
  std::string name;
  std::optional<std::string> avatar_url;
  friend bool operator==(const LinearPerson&, const LinearPerson&) = default;
};
NOLM_JSON_RECORD(LinearPerson, "LinearPerson", field("name", &LinearPerson::name),
                 field("avatarUrl", &LinearPerson::avatar_url))

// In sorting order.
enum class StateKind : uint8_t { Triage, Backlog, Unstarted, Started, Completed, Canceled, Other };
NOLM_JSON_ENUM(StateKind, "StateKind", {"triage", StateKind::Triage},
               {"backlog", StateKind::Backlog}, {"unstarted", StateKind::Unstarted},
               {"started", StateKind::Started}, {"completed", StateKind::Completed},
               {"canceled", StateKind::Canceled}, {"other", StateKind::Other})

struct LinearState {
  std::string id;
  std::string name;
  StateKind kind = StateKind::Other;
  std::string color;
  friend bool operator==(const LinearState&, const LinearState&) = default;
};
NOLM_JSON_RECORD(LinearState, "LinearState", field("id", &LinearState::id),
                 field("name", &LinearState::name), field("kind", &LinearState::kind),
                 field("color", &LinearState::color))

// None for no value or null.
std::optional<LinearPerson> read_linear_person(const nlohmann::json* value);
// "Unknown" of kind other for no value or null.
LinearState read_linear_state(const nlohmann::json* value);
// The team's "states" "nodes" with a non-empty id, by kind, then position.
std::vector<LinearState> read_team_states(const nlohmann::json& team);

}  // namespace nolm::engine
