#pragma once
// The handler slot for Enter and Escape that the model fills while the pill
// offers its finished reports, and that the hook thread both calls and
// follows. Any thread.

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

namespace nolm::devaze {

// The one handler slot that the hook thread calls for Enter and Escape.
// The hook thread follows it: it withholds Escape and Super+Return exactly
// while the slot is filled, told of each change through the watcher.
class PromptKeySlot {
 public:
  void set_prompt_key_handler(std::function<void(bool)> handler);
  void clear_prompt_key_handler();
  // Calls the handler when one is set; false when none is.
  bool call(bool enter);
  // Whether it is filled, and how many times it was filled or emptied.
  std::pair<bool, uint64_t> state();
  // Called after every fill and empty, on the changing thread.
  void set_watcher(std::function<void()> watcher);

 private:
  std::mutex mutex_;
  std::function<void(bool)> handler_;
  uint64_t generation_ = 0;
  std::function<void()> watcher_;
};

}  // namespace nolm::devaze
