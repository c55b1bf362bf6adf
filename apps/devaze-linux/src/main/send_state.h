#pragma once
// What the model keeps of sending: where the composer sends, a send in
// flight (one at a time, the composer's or a card's answer), the
// confirmation that flashes after it, and the one send held back until its
// pieces are made. Qt-free.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "main/timer.h"

namespace nolm::devaze {

namespace target {
struct None {
  friend bool operator==(None, None) { return true; }
};
struct NewTask {
  friend bool operator==(NewTask, NewTask) { return true; }
};
struct Existing {
  std::string session_id;
  friend bool operator==(const Existing&, const Existing&) = default;
};
}  // namespace target
using SendTarget = std::variant<target::None, target::NewTask, target::Existing>;

// The one deferred send: the target and generation it was made for, and
// whether it also waits for a dictation transcript. The pieces it holds are
// the draft's `piece_group`, there exactly while a send is queued.
struct QueuedSend {
  SendTarget target;
  uint64_t target_generation = 0;
  bool awaiting_transcript = false;
};

struct SendState {
  bool busy = false;
  // "Sent" or a decision's label, until its timer takes it and maybe the
  // panel away.
  std::optional<std::string> confirmation;
  // Bumped whenever a confirmation is set or a tap clears it: a flash's
  // timer ends only the confirmation it was started for.
  uint64_t confirmation_generation = 0;
  Timer flash_timer;
  std::optional<QueuedSend> queued;

  // Shows the label; the turn of the timer that ends it, started once the
  // send is through.
  Timer::Turn confirm(std::string label) {
    confirmation = std::move(label);
    ++confirmation_generation;
    return flash_timer.stop();
  }
};

}  // namespace nolm::devaze
