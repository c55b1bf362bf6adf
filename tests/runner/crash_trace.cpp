// Linked into every test program: a crash prints the test that was running
// and the stack before the process dies of its signal, as the runner keeps
// no core. Addresses read with `addr2line -e <program> <offset>`.
#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

void write_text(const char* text) {
  ssize_t ignored = ::write(STDERR_FILENO, text, ::strlen(text));
  (void)ignored;
}

extern "C" void nolm_crash_trace(int signal) {
  write_text("\n*** fatal signal ");
  write_text(::strsignal(signal));
  if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
    write_text(" during ");
    write_text(test->test_suite_name());
    write_text(".");
    write_text(test->name());
  }
  write_text("; the stack:\n");
  void* frames[64];
  ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);
  // Dies of the same signal, as the runner and death tests expect.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// A sanitizer's own handler reports a wild access better: left in place.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
const bool installed = [] {
  // backtrace() loads libgcc on first use, which is no work for a handler.
  void* warm[1];
  ::backtrace(warm, 1);
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction action {};
    action.sa_handler = nolm_crash_trace;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(signal, &action, nullptr);
  }
  return true;
}();
#endif

}  // namespace
