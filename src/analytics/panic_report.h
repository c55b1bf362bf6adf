#pragma once
// The crash report. A crash here is a fatal signal the process raises itself:
// SIGSEGV, SIGBUS, SIGILL or SIGFPE from a fault, or SIGABRT from abort() (a
// failed assert, std::terminate). No analytics event can be made inside a
// signal handler, so the hook writes one JSON line to "panics.log" with
// write(2) alone, and the next start turns each line it has not reported yet
// into an "error" event of kind "panic". The line holds where and on which
// thread, never memory, arguments or the environment.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nolm::analytics {

// The module path of a crash location as reported: the text after the first
// "/registry/src/", else after the first "/git/checkouts/", else, for a path
// beginning with "/", its last component; any other path unchanged.
std::string_view shorten_crash_path(std::string_view path) noexcept;

// An executable mapping of /proc/self/maps as the hook looks a fault up in:
// the range, the load base of its file (the start of the file's mapping at
// offset 0, else the range's start less its offset) and the shortened path.
struct CrashModule {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;  // one past the last byte
  std::uintptr_t base = 0;
  std::string name;
};
// The executable mappings of a maps text that name a file, in its order.
std::vector<CrashModule> crash_modules_from_maps(std::string_view maps);
// "{name}+0x{pc - base}" of the module holding `pc`; none outside them all.
std::optional<std::string> crash_location(const std::vector<CrashModule>& modules,
                                          std::uintptr_t pc);

// Opens "panics.log" in `data_dir` (0600, appending) and installs the hook
// for the five signals on an alternate stack, keeping each previous action.
// The hook writes {"time","program","location","thread"}: the faulting
// instruction as "{module file}+0x{offset}" and the thread's name (null
// when it has none of its own). It then restores the previous action and
// lets the signal take its course, so the exit status and any core dump stay
// the system's. A signal another process sent is no crash and writes nothing.
// Installing again moves the report to the new folder. The modules are read
// from /proc/self/maps here, before any crash: the hook may call nothing that
// is not safe in a signal handler (dladdr takes the loader's lock), so a
// fault in a module loaded later is written as its bare address.
Result<> install_panic_hook(const std::filesystem::path& data_dir);

// Records track_error("panic", {"location", "thread"}) for each line of
// "panics.log" not reported yet and remembers how far it got in
// "panics.reported"; empties the log once it is over `cap` bytes. Answers the
// number of events recorded. Blocking.
std::size_t report_past_panics(const std::filesystem::path& data_dir,
                               std::size_t cap = 1024 * 1024);

}  // namespace nolm::analytics
