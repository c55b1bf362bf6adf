#pragma once
// The pure parts of dictation: the recorded time's label and the signal a
// cut's task fires once its words are placed. Qt-free.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nolm::devaze {

// "m:ss": whole minutes, then the seconds below 60 with two digits.
std::string recording_time_text(std::chrono::seconds elapsed);

// Fired once; waiters added after the firing run at once. Everything runs
// on the UI thread.
class Completion {
 public:
  void fire();
  void then(std::function<void()> waiter);
  bool fired() const { return fired_; }

 private:
  bool fired_ = false;
  std::vector<std::function<void()>> waiters_;
};
using CompletionHandle = std::shared_ptr<Completion>;

// What applying a transcript did: whether words were heard ("text" or
// "empty") and the piece that took them.
struct DictationResult {
  bool transcribed = false;
  std::optional<uint64_t> piece;
};

// The notice of a start that did not begin recording (not null, not an
// error text): by the answer's "kind".
inline constexpr const char* kNeedsModel = "Dictation isn't in Nolm on Linux yet.";
inline constexpr const char* kNeedsMicrophone = "Nolm needs the microphone.";

}  // namespace nolm::devaze
