/*
 * Leaves one JSON line in panics.log when the process crashes and turns such lines into "panic"
 * error events when asked later. install_panic_hook opens the log and copies the program's names
 * and executable modules into fixed arrays before it sets the handler, because report_panic must
 * find everything ready without allocating. The handler writes its line, restores the previous
 * action and lets the signal strike again. report_past_panics reads on from the byte offset kept
 * in panics.reported, hands each whole line to track_error and moves the offset.
 */
#include "analytics/panic_report.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "analytics/feature_usage.h"
#include "runtime/thread_setup.h"

namespace nolm::analytics {

namespace {

// The index matters: g_previous[i] holds the earlier action of kCrashSignals[i].
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kSignalCount = std::size(kCrashSignals);

// Written before the hook is installed and read by it; the handler touches
// nothing else but its stack.
struct sigaction g_previous[kSignalCount];
// -1 until a log is open. Atomic because a later install may swap it while the handler is in
// place.
std::atomic<int> g_log_fd{-1};
char g_program[64];
char g_process_name[16];  // a thread that never took a name of its own has this one
std::mutex g_install_lock;
bool g_installed = false;  // guarded by g_install_lock

// The modules as the install read them, for the handler to look up without
// the loader. Filled before the hook goes in; never changed after.
struct ModuleSlot {
  // One executable mapping, `end` exclusive. `base` is where the module's file offset 0 lies in
  // memory, and reported offsets count from it.
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::uintptr_t base = 0;
  char name[96] = {};
};
// Executable mappings past this many are left out; an address in one of them is reported as a bare
// number.
constexpr std::size_t kModuleSlots = 512;
ModuleSlot g_modules[kModuleSlots];
std::size_t g_module_count = 0;

// A line built on the handler's stack: no allocation, no locale, no stdio.
class Line {
 public:
  void put(char c) {
    // Bytes past the buffer are dropped. A report stays under 500 bytes even with each name at
    // full length and wholly escaped, so its closing newline always fits.
    if (size_ < sizeof data_) data_[size_++] = c;
  }
  void text(std::string_view s) {
    for (char c : s) put(c);
  }
  // `width` is a minimum, filled with zeros: 7 at width 2 gives "07", 1234 gives "1234". 20 digits
  // hold the largest 64-bit value.
  void digits(std::uint64_t value, int width) {
    char reversed[20];
    int n = 0;
    do {
      reversed[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value && n < 20);
    while (n < width && n < 20) reversed[n++] = '0';
    while (n) put(reversed[--n]);
  }
  void hex(std::uintptr_t value) {
    char reversed[2 * sizeof value];
    int n = 0;
    // do-while, so that zero still gives "0". Digits come lowest first and are put out in reverse.
    do {
      reversed[n++] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value);
    while (n) put(reversed[--n]);
  }
  // A JSON string; bytes outside printable ASCII become "?", so the line
  // always parses.
  void quoted(std::string_view s) {
    put('"');
    for (char c : s) {
      auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        put('\\');
        put(c);
      } else if (byte < 0x20 || byte >= 0x7f) {
        put('?');
      } else {
        put(c);
      }
    }
    put('"');
  }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char data_[1024];
  std::size_t size_ = 0;
};

// RFC 3339 UTC with milliseconds, by arithmetic alone (gmtime_r is not
// promised to be safe in a signal handler).
void put_time(Line& line) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t seconds = now.tv_sec;
  std::int64_t days = seconds / 86400;
  std::int64_t of_day = seconds % 86400;
  // Division rounds toward zero, so a clock before 1970 leaves a negative rest: -1 second becomes
  // day -1, second 86399.
  if (of_day < 0) {
    of_day += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date (H. Hinnant's algorithm).
  const std::int64_t z = days + 719468;
  // An era is 400 years, or 146097 days. Years start on 1 March here, which puts the leap day at a
  // year's end.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March: 0 is March, 10 January, 11 February, and the last two belong to the
  // next civil year. For day 0, doe is 135080, yoe 369, doy 306 and mp 10, which gives day 1,
  // month 1, year 369 + 1600 + 1 = 1970.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2);
  line.digits(static_cast<std::uint64_t>(year), 4);
  line.put('-');
  line.digits(static_cast<std::uint64_t>(month), 2);
  line.put('-');
  line.digits(static_cast<std::uint64_t>(day), 2);
  line.put('T');
  line.digits(static_cast<std::uint64_t>(of_day / 3600), 2);
  line.put(':');
  line.digits(static_cast<std::uint64_t>(of_day / 60 % 60), 2);
  line.put(':');
  line.digits(static_cast<std::uint64_t>(of_day % 60), 2);
  line.put('.');
  line.digits(static_cast<std::uint64_t>(now.tv_nsec / 1000000), 3);
  line.put('Z');
}

// 0 stands for "not known", with no context or on another processor; the report then says null.
std::uintptr_t faulting_instruction(const void* context) {
  if (!context) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void write_report(int fd, const void* context) {
  Line line;
  line.text("{\"time\":\"");
  put_time(line);
  line.text("\",\"program\":");
  line.quoted(g_program);
  line.text(",\"location\":");
  // The load address can change from run to run, so the place is told relative to its module: base
  // 0x5000 and pc 0x7010 give "name+0x2010". A pc outside the table is written as it is.
  const std::uintptr_t pc = faulting_instruction(context);
  const ModuleSlot* module = nullptr;
  for (std::size_t i = 0; pc && i < g_module_count; ++i) {
    if (pc >= g_modules[i].start && pc < g_modules[i].end) {
      module = &g_modules[i];
      break;
    }
  }
  if (module) {
    Line place;
    place.text(module->name);
    place.text("+0x");
    place.hex(pc - module->base);
    // Line adds no terminating zero, so its text is passed on with its size.
    line.quoted(std::string_view(place.data(), place.size()));
  } else if (pc) {
    Line place;
    place.text("0x");
    place.hex(pc);
    line.quoted(std::string_view(place.data(), place.size()));
  } else {
    line.text("null");
  }
  line.text(",\"thread\":");
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 && name[0] &&
      std::strcmp(name, g_process_name) != 0) {
    line.quoted(name);
  } else {
    line.text("null");
  }
  line.text("}\n");
  std::size_t written = 0;
  // Goes on after a short or interrupted write; any other failure gives up, as the handler has
  // nowhere to report it.
  while (written < line.size()) {
    ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
}

void report_panic(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  // A positive si_code comes from the kernel for a real fault. abort() counts as sent, but with
  // this process's own pid, so it is still reported.
  const bool sent = !info || info->si_code <= 0;  // by kill(2), tgkill(2), abort()…
  // Another process's signal gets no line in the log, but still reaches the previous action below.
  const bool from_elsewhere = sent && info && info->si_pid != ::getpid();
  const int fd = g_log_fd.load(std::memory_order_acquire);
  if (!from_elsewhere && fd >= 0) write_report(fd, context);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    // Must come before the return or the raise; with this handler still in place, the signal would
    // come straight back here.
    if (kCrashSignals[i] == signal) ::sigaction(signal, &g_previous[i], nullptr);
  }
  errno = saved_errno;
  // A fault comes again when the instruction runs again on return, now to
  // the previous action with its own details; a sent signal is raised again
  // and waits, blocked, until this handler returns.
  if (sent) ::raise(signal);
}

void remember_modules() {
  // Read once, at install; a library loaded afterwards is not in the table.
  std::ifstream in("/proc/self/maps");
  const std::string maps((std::istreambuf_iterator<char>(in)), {});
  std::size_t count = 0;
  for (const auto& module : crash_modules_from_maps(maps)) {
    if (count == kModuleSlots) break;
    ModuleSlot& slot = g_modules[count++];
    slot.start = module.start;
    slot.end = module.end;
    slot.base = module.base;
    std::memset(slot.name, 0, sizeof slot.name);
    // At most 95 bytes, so the last zero from the memset stays as the terminator.
    std::memcpy(slot.name, module.name.data(), std::min(module.name.size(), sizeof slot.name - 1));
  }
  g_module_count = count;
}

void remember_names() {
  std::string_view program = program_invocation_short_name ? program_invocation_short_name : "";
  std::memset(g_program, 0, sizeof g_program);
  std::memcpy(g_program, program.data(), std::min(program.size(), sizeof g_program - 1));
  std::memset(g_process_name, 0, sizeof g_process_name);
  std::ifstream comm("/proc/self/comm");
  std::string name;
  // getline drops the newline, so the name can equal what pthread_getname_np gives.
  std::getline(comm, name);
  std::memcpy(g_process_name, name.data(), std::min(name.size(), sizeof g_process_name - 1));
}

// A file that is missing or cannot be opened reads as empty, which the caller takes as no reports
// or no offset yet.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Through a private temporary and a rename, so a crash mid-write leaves the
// old count.
void write_private(const std::filesystem::path& path, const std::string& text) {
  // Beside the target, because rename replaces a file in one step only within one file system.
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Synced before the rename, so the final name does not come to stand for data that never reached
  // the disk.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!written || !synced || ::rename(temporary.c_str(), path.c_str()) != 0)
    ::unlink(temporary.c_str());
}

}  // namespace

// What follows a marker is kept: "/a/registry/src/b/c.rs" gives "b/c.rs". Other absolute paths
// keep the last part, "/usr/lib/libx.so" giving "libx.so", and relative ones stay whole. The
// answer is a view into `path` and lives no longer than its text.
std::string_view shorten_crash_path(std::string_view path) noexcept {
  for (std::string_view marker :
       {std::string_view("/registry/src/"), std::string_view("/git/checkouts/")}) {
    if (auto at = path.find(marker); at != std::string_view::npos)
      return path.substr(at + marker.size());
  }
  if (!path.empty() && path.front() == '/') return path.substr(path.rfind('/') + 1);
  return path;
}

std::vector<CrashModule> crash_modules_from_maps(std::string_view maps) {
  std::vector<CrashModule> out;
  std::map<std::string, std::uintptr_t, std::less<>> bases;  // path -> start at offset 0
  for (std::size_t at = 0; at < maps.size();) {
    std::size_t end = maps.find('\n', at);
    if (end == std::string_view::npos) end = maps.size();
    std::string_view row = maps.substr(at, end - at);
    at = end + 1;
    // "start-end perms offset dev inode   path"
    std::istringstream fields{std::string(row)};
    std::string range, perms, offset_text, dev, inode;
    if (!(fields >> range >> perms >> offset_text >> dev >> inode)) continue;
    std::string path;
    // Takes the rest of the row, so a path with spaces stays whole.
    std::getline(fields >> std::ws, path);
    // Leaves out anonymous memory and entries such as "[heap]" and "[stack]".
    if (path.empty() || path.front() != '/') continue;
    const auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    std::uintptr_t start = 0, stop = 0, offset = 0;
    try {
      start = std::stoull(range.substr(0, dash), nullptr, 16);
      stop = std::stoull(range.substr(dash + 1), nullptr, 16);
      offset = std::stoull(offset_text, nullptr, 16);
    } catch (...) {
      continue;
    }
    // Recorded before the executable test below, since the mapping at offset 0 is often not
    // executable. try_emplace keeps the first one.
    if (offset == 0) bases.try_emplace(path, start);
    if (perms.size() < 3 || perms[2] != 'x') continue;
    auto known = bases.find(path);
    // Memory gaps need not match file gaps: with offset 0 at 0x5000 and code at 0x7000 with offset
    // 0x1000, the base is 0x5000, where start - offset would give 0x6000. The subtraction serves
    // only when no offset 0 row came before.
    const std::uintptr_t base = known != bases.end() ? known->second : start - offset;
    out.push_back({start, stop, base, std::string(shorten_crash_path(path))});
  }
  return out;
}

// The handler's lookup in a form that may allocate; none when `pc` lies in no module.
std::optional<std::string> crash_location(const std::vector<CrashModule>& modules,
                                          std::uintptr_t pc) {
  for (const auto& module : modules) {
    if (pc < module.start || pc >= module.end) continue;
    char hex[2 * sizeof pc + 1];
    std::snprintf(hex, sizeof hex, "%jx", static_cast<std::uintmax_t>(pc - module.base));
    return module.name + "+0x" + hex;
  }
  return std::nullopt;
}

Result<> install_panic_hook(const std::filesystem::path& data_dir) {
  const std::filesystem::path log = data_dir / "panics.log";
  // The mode given here counts only when the file is created; fchmod sets it on a log that was
  // already there.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected("could not open " + log.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  std::lock_guard lock(g_install_lock);
  if (int old = g_log_fd.exchange(fd, std::memory_order_acq_rel); old >= 0) ::close(old);
  // A second call only changes the log. Setting the handler again would store report_panic as its
  // own previous action, and a crash would never get past it.
  if (g_installed) return {};
  remember_names();
  remember_modules();
  runtime::ensure_signal_stack();
  struct sigaction action {};
  action.sa_sigaction = report_panic;
  // SA_ONSTACK uses the thread's alternate stack where it has one, so running out of the ordinary
  // stack can still be reported.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // Only the signal being handled is blocked meanwhile, which is what makes the raise in
  // report_panic wait for the return.
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kSignalCount; ++i)
    ::sigaction(kCrashSignals[i], &action, &g_previous[i]);
  g_installed = true;
  return {};
}

std::size_t report_past_panics(const std::filesystem::path& data_dir, std::size_t cap) {
  const std::filesystem::path log = data_dir / "panics.log";
  const std::filesystem::path mark = data_dir / "panics.reported";
  const std::string lines = read_all(log);
  // The offset just after the last newline. A last line without one may still be being written and
  // is left for a later call.
  const std::size_t complete = lines.rfind('\n') == std::string::npos ? 0 : lines.rfind('\n') + 1;
  std::size_t from = 0;
  try {
    const std::string told = read_all(mark);
    if (!told.empty()) from = std::stoull(told);
  } catch (...) {
    from = 0;  // an unreadable count: every line again rather than none
  }
  if (from > complete) from = 0;  // the log was emptied or replaced
  std::size_t reported = 0;
  for (std::size_t at = from; at < complete;) {
    const std::size_t end = lines.find('\n', at);
    // With exceptions off, bad text parses to a discarded value, which the object test below turns
    // away.
    auto report =
        nlohmann::json::parse(lines.begin() + static_cast<std::ptrdiff_t>(at),
                              lines.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    at = end + 1;
    if (!report.is_object()) continue;  // torn by a second crash at once: skipped
    // A missing or non-string entry becomes null, so both properties are present in each event.
    auto text_or_null = [&report](const char* key) {
      auto found = report.find(key);
      return found != report.end() && found->is_string() ? *found : nlohmann::json(nullptr);
    };
    track_error("panic",
                {{"location", text_or_null("location")}, {"thread", text_or_null("thread")}});
    ++reported;
  }
  // Truncated before the offset is reset: if the process dies in between, the old offset lies past
  // the log's end, and the next call starts from 0.
  if (complete > cap) {
    ::truncate(log.c_str(), 0);
    write_private(mark, "0");
  } else if (complete != from) {
    write_private(mark, std::to_string(complete));
  }
  return reported;
}

}  // namespace nolm::analytics
