#pragma once
// What every long-lived thread of the program does first: take a name that a
// crash report can show, and an alternate signal stack, so that the crash
// handler still runs when the thread's own stack overflowed.

#include <string_view>

namespace nolm::runtime {

// Names the calling thread (the system keeps at most 15 bytes) and gives it
// an alternate signal stack that lives as long as the thread.
void prepare_thread(std::string_view name) noexcept;

// The alternate signal stack alone, for a thread whose name is not ours to set.
void ensure_signal_stack() noexcept;

}  // namespace nolm::runtime
