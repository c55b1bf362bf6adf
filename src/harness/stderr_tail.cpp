/*
 * Keeps whole lines under one mutex and trims twice: add() drops old lines that are no longer
 * needed, and text() makes the exact byte cut on its own copy, after the lock is released.
 */
#include "harness/stderr_tail.h"

namespace nolm::harness {

namespace {

bool inside_character(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

}  // namespace

void StderrTail::add(std::string_view line) {
  std::lock_guard guard(lock_);
  lines_.emplace_back(line);
  bytes_ += line.size() + 1;
  // Whole lines go while the rest still fills what is kept.
  while (lines_.size() > 1 && bytes_ - lines_.front().size() - 1 >= kKeptBytes) {
    bytes_ -= lines_.front().size() + 1;
    lines_.pop_front();
  }
}

void StderrTail::end() {
  std::lock_guard guard(lock_);
  ended_ = true;
}

bool StderrTail::ended() const {
  std::lock_guard guard(lock_);
  return ended_;
}

std::string StderrTail::text() const {
  std::string joined;
  {
    std::lock_guard guard(lock_);
    for (const auto& line : lines_) {
      if (!joined.empty()) joined += '\n';
      joined += line;
    }
  }
  if (joined.size() <= kKeptBytes) return joined;
  // The cut can land inside a UTF-8 character, so it moves forward past continuation bytes; the
  // mark comes on top of kKeptBytes.
  size_t from = joined.size() - kKeptBytes;
  while (from < joined.size() && inside_character(joined[from])) ++from;
  return "\u2026" + joined.substr(from);
}

}  // namespace nolm::harness
