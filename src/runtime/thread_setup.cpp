#include "runtime/thread_setup.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace nolm::runtime {

namespace {

constexpr std::size_t kSignalStackSize = 64 * 1024;

// The calling thread's alternate stack; switched off before it is freed, so
// a signal arriving while the thread ends never runs on freed memory.
struct SignalStack {
  void* memory = nullptr;
  ~SignalStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    std::free(memory);
  }
};

thread_local SignalStack signal_stack;

}  // namespace

void ensure_signal_stack() noexcept {
  if (signal_stack.memory) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  void* memory = std::malloc(kSignalStackSize);
  if (!memory) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kSignalStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    std::free(memory);
    return;
  }
  signal_stack.memory = memory;
}

void prepare_thread(std::string_view name) noexcept {
  char text[16] = {};
  std::memcpy(text, name.data(), std::min(name.size(), sizeof text - 1));
  ::pthread_setname_np(::pthread_self(), text);
  ensure_signal_stack();
}

}  // namespace nolm::runtime
