#pragma once
// The last lines an agent wrote on its standard error, kept beside the copy
// to our log: an agent that exits without ending its turn (a refused flag, a
// missing sign-in, a crash) says why there, and the turn's error shows it.

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace nolm::harness {

class StderrTail {
 public:
  // How much of the end is kept: the error it goes into stays readable.
  static constexpr size_t kKeptBytes = 400;

  // One line as it went to the log (masked already).
  void add(std::string_view line);
  // The pipe has ended (or failed): no more lines come.
  void end();
  bool ended() const;
  // The kept lines joined by "\n", cut at the front to kKeptBytes on a
  // character boundary ("…" marks the cut); empty when nothing was said.
  std::string text() const;

 private:
  mutable std::mutex lock_;
  std::deque<std::string> lines_;  // guarded by lock_
  size_t bytes_ = 0;               // guarded by lock_
  bool ended_ = false;             // guarded by lock_
};

}  // namespace nolm::harness
