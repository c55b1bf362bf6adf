#pragma once
// Held session flags: a flag change asked for a session of another machine
// that did not answer yet, kept in "held-flags.json" (a pretty array) until
// that machine takes it. Records only; the logic comes with the held flags.

#include <cstdint>
#include <optional>
#include <string>

#include "json/codec.h"

namespace nolm::stalls {

// An unset "aside", "pinned" or "archived" is left out; one set to false is
// written false.
struct Held {
  std::string machine;
  std::string session_id;
  std::optional<bool> aside;
  std::optional<bool> pinned;
  std::optional<bool> archived;
  bool remove_worktree = false;
  std::optional<std::string> head;
  std::string at;
  friend bool operator==(const Held&, const Held&) = default;
};
NOLM_JSON_RECORD(Held, "Held", field("machine", &Held::machine),
                 field("sessionId", &Held::session_id), field("aside", &Held::aside, kOmitNone),
                 field("pinned", &Held::pinned, kOmitNone),
                 field("archived", &Held::archived, kOmitNone),
                 field("removeWorktree", &Held::remove_worktree, kDefault | kOmitFalse),
                 field("head", &Held::head, kOmitNone), field("at", &Held::at))

// What "release_held_flag" found.
enum class HeldStatus : uint8_t { Held, Landed, Newer, Gone };
NOLM_JSON_ENUM(HeldStatus, "HeldStatus", {"held", HeldStatus::Held}, {"landed", HeldStatus::Landed},
               {"newer", HeldStatus::Newer}, {"gone", HeldStatus::Gone})

}  // namespace nolm::stalls
