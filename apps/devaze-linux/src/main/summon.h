#pragma once
// Summoning the panel: it asks the desktop app which session it shows and
// opens on that one, so the summon waits for the answer; taps meanwhile
// decide whether dictation starts once the panel is open.

#include <cstdint>
#include <optional>
#include <string>

namespace nolm::devaze {

struct SummonState {
  // The app's answer is awaited.
  bool pending = false;
  // The app's session when its answer came before the list that holds it;
  // taken once the list comes, unless the target changed meanwhile (the
  // target's generation when it was kept).
  std::optional<std::string> wanted;
  uint64_t wanted_generation = 0;
  bool dictate_after_open = false;
};

}  // namespace nolm::devaze
