/*
 * Finds the headless Chromium to run and fetches it when none is installed. A request that finds
 * no executable gets an error text and may start a background task, which downloads, unpacks,
 * checks and moves the build into place, with delays between failed attempts. Requests and task
 * share the status cell and the `running` flag: the status decides whether a request starts a
 * task, and the flag keeps two tasks from working at once.
 */
#include "headless/chromium_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "download/verified_download.h"
#include "platform/archive_calls.h"
#include "runtime/background.h"
#include "runtime/blocking.h"
#include "runtime/clock.h"
#include "runtime/notify.h"
#include "store/data_dir.h"

namespace nolm::headless {

namespace {

using Kind = HeadlessChromiumStatus::Kind;

struct StatusCell {
  std::mutex mutex;
  HeadlessChromiumStatus status;
};

StatusCell& status_cell() {
  static auto* cell = new StatusCell();
  return *cell;
}

std::atomic<bool> running{false};

runtime::Notify& nudge() {
  static auto* notify = new runtime::Notify();
  return *notify;
}

// The test for a regular file is needed because a folder can pass X_OK as well. stat follows
// symlinks, so a link to an executable counts.
bool is_executable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The architecture this program was built for, as the kernel names it.
constexpr std::string_view architecture_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loongarch64";
#else
  return "unknown";
#endif
}

// Names both the zip and the top folder expected inside it: for platform "linux64" the program is
// chrome-headless-shell-linux64/chrome-headless-shell.
std::string archive_name(const HeadlessBuild& build) {
  return "chrome-headless-shell-" + build.platform;
}

// The lexical form of `name` inside the folder, or none when it leads out.
bool stays_inside(const fs::path& relative) {
  // Joining an absolute path to a folder with `/` would discard the folder.
  if (relative.is_absolute()) return false;
  int depth = 0;
  // Normalising leaves ".." only at the front of a path that leads out: "a/../../b" becomes
  // "../b", takes the depth to -1 and is refused, while "a/../b" becomes "b" and passes.
  for (const auto& part : relative.lexically_normal()) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

// Waits for the delay or a nudge, whichever comes first.
asio::awaitable<void> delay_or_nudge(std::chrono::milliseconds delay) {
  // After a nudge the timer finds this flag set and stays quiet; otherwise it would leave a nudge
  // behind that cuts a later delay short. It is shared because the timer's coroutine can outlive
  // this one.
  auto woken = std::make_shared<std::atomic<bool>>(false);
  auto timer = [](std::chrono::milliseconds delay,
                  std::shared_ptr<std::atomic<bool>> woken) -> asio::awaitable<void> {
    co_await headless_clock().sleep_for(delay);
    if (!woken->exchange(true)) nudge().notify_one();
  };
  asio::co_spawn(co_await asio::this_coro::executor, timer(delay, woken), asio::detached);
  co_await nudge().notified();
  woken->store(true);
}

asio::awaitable<Result<>> install_attempt(const fs::path& folder, const HeadlessBuild& build) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    co_return std::unexpected(with_cause("could not create " + folder.string(), ec.message()));
  auto settings = headless_settings();
  std::string name = archive_name(build);
  std::string url =
      settings.storage_base + "/" + build.version + "/" + build.platform + "/" + name + ".zip";
  // Unfinished work carries ".part" in its name. The plain version folder appears only through the
  // rename below, after the executable was found, so an executable there means a finished install.
  fs::path archive_path = folder / (name + "-" + build.version + ".zip.part");
  download::DownloadProgress progress = [](std::uint64_t received, std::uint64_t expected) {
    set_headless_status({Kind::downloading, received, expected, {}});
  };
  auto downloaded = co_await download::download_verified_file(
      url, archive_path, build.sha256, build.size, std::move(progress), nullptr);
  if (!downloaded) {
    fs::remove(archive_path, ec);
    co_return std::unexpected(downloaded.error().full());
  }
  set_headless_status({Kind::extracting});
  fs::path unpacked = folder / (build.version + ".part");
  // What an attempt that failed midway left behind must not mix with the new files.
  fs::remove_all(unpacked, ec);
  // The references stay valid because this coroutine's frame keeps both paths while it waits for
  // the job.
  auto job = [&archive_path, &unpacked] { return unpack_zip(archive_path, unpacked); };
  auto extracted = co_await runtime::spawn_blocking(std::move(job));
  if (!extracted) co_return std::unexpected(with_cause("unpack task failed", extracted.error()));
  // Removed whether or not the unpacking worked, so another attempt starts from a new download.
  fs::remove(archive_path, ec);
  if (!*extracted)
    co_return std::unexpected(with_cause("could not unpack the archive", extracted->error()));
  if (!is_executable_file(headless_executable_in(unpacked, build)))
    co_return std::unexpected(std::string("the archive did not contain chrome-headless-shell"));
  fs::path installed = folder / build.version;
  // A rename cannot replace a folder that has files in it. Both names share one parent folder, so
  // the move copies nothing.
  fs::remove_all(installed, ec);
  fs::rename(unpacked, installed, ec);
  if (ec) co_return std::unexpected(with_cause("could not move Chromium into place", ec.message()));
  // Everything but the new version goes, older versions and leftovers alike, so nothing else can
  // be kept in this folder. Failures here are ignored, as the install already stands.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == build.version) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  set_headless_status({Kind::ready});
  co_return Result<>{};
}

}  // namespace

HeadlessChromiumStatus headless_status() {
  auto& cell = status_cell();
  std::lock_guard lock(cell.mutex);
  return cell.status;
}

void set_headless_status(HeadlessChromiumStatus status) {
  auto& cell = status_cell();
  std::lock_guard lock(cell.mutex);
  cell.status = std::move(status);
}

bool headless_download_running() { return running.load(); }

std::string headless_status_message() {
  auto status = headless_status();
  switch (status.kind) {
    case Kind::downloading: {
      // 30 of 120 bytes gives 25; an expected size of 0 gives 0 instead of a division by zero.
      std::uint64_t percent = status.expected ? status.received * 100 / status.expected : 0;
      return "Chromium is still downloading (" + std::to_string(percent) + "%)";
    }
    case Kind::extracting:
      return "Chromium is still downloading (unpacking)";
    case Kind::failed:
      return "Chromium could not be downloaded: " + status.message +
             ". Trying again; ask in a minute.";
    case Kind::idle:
    case Kind::ready:
      break;
  }
  return "Chromium is still downloading (0%)";
}

fs::path headless_executable_in(const fs::path& folder, const HeadlessBuild& build) {
  return folder / archive_name(build) / "chrome-headless-shell";
}

// The first problem ends the unpacking and leaves the files written so far for the caller to
// clear. libarchive's warnings count as problems too, since only ARCHIVE_OK and the end of the
// data are accepted.
Result<> unpack_zip(const fs::path& zip, const fs::path& into) {
  const platform::ArchiveCalls& ar = *TRY(platform::archive_calls());
  std::unique_ptr<archive, decltype(ar.archive_read_free)> reader(ar.archive_read_new(),
                                                                  ar.archive_read_free);
  ar.archive_read_support_format_zip(reader.get());
  if (ar.archive_read_open_filename(reader.get(), zip.c_str(), 1 << 16) != ARCHIVE_OK)
    return std::unexpected(std::string(ar.archive_error_string(reader.get())));
  std::unique_ptr<archive, decltype(ar.archive_write_free)> writer(ar.archive_write_disk_new(),
                                                                   ar.archive_write_free);
  // Entries are checked here and written under the folder by absolute path.
  ar.archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                      ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                      ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  std::error_code ec;
  fs::create_directories(into, ec);
  if (ec) return std::unexpected(ec.message());
  archive_entry* entry = nullptr;
  for (;;) {
    int read = ar.archive_read_next_header(reader.get(), &entry);
    if (read == ARCHIVE_EOF) break;
    if (read != ARCHIVE_OK)
      return std::unexpected(std::string(ar.archive_error_string(reader.get())));
    const char* raw = ar.archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    fs::path relative(name);
    bool inside = !name.empty() && stays_inside(relative);
    if (const char* link = ar.archive_entry_symlink(entry)) {
      // A symlink's target counts from the link's own folder: from "lib/a", "../b" means "b" and
      // passes, while "../../b" means "../b" and is refused. An absolute target replaces the
      // joined path and is refused as well.
      inside = inside && stays_inside(relative.parent_path() / link);
    }
    if (const char* hard = ar.archive_entry_hardlink(entry)) {
      // A hard link names its target from the archive's root, so it is checked without the parent
      // folder and then made a path under `into`, like the entry itself.
      inside = inside && stays_inside(fs::path(hard));
      if (inside) ar.archive_entry_set_hardlink(entry, (into / hard).c_str());
    }
    if (!inside) return std::unexpected("the archive names a path outside its own: " + name);
    if (ar.archive_entry_perm(entry) & (S_ISUID | S_ISGID))
      return std::unexpected("the archive holds a setuid or setgid file: " + name);
    ar.archive_entry_set_pathname(entry, (into / relative).c_str());
    if (ar.archive_write_header(writer.get(), entry) != ARCHIVE_OK)
      return std::unexpected(std::string(ar.archive_error_string(writer.get())));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      int got = ar.archive_read_data_block(reader.get(), &block, &size, &offset);
      if (got == ARCHIVE_EOF) break;
      if (got != ARCHIVE_OK)
        return std::unexpected(std::string(ar.archive_error_string(reader.get())));
      if (ar.archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
        return std::unexpected(std::string(ar.archive_error_string(writer.get())));
    }
    if (ar.archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
      return std::unexpected(std::string(ar.archive_error_string(writer.get())));
  }
  // Closed here and not left to the deleter, which would lose the error of this last step.
  if (ar.archive_write_close(writer.get()) != ARCHIVE_OK)
    return std::unexpected(std::string(ar.archive_error_string(writer.get())));
  return {};
}

asio::awaitable<void> download_headless_chromium(fs::path folder, HeadlessBuild build) {
  // A task is already at work; the nudge ends its wait between two attempts, if it is in one.
  if (running.exchange(true)) {
    nudge().notify_one();
    co_return;
  }
  for (;;) {
    auto delays = headless_settings().retry_delays;
    // Two delays allow three attempts: the first two failures each wait for their delay, and the
    // third finds none left and ends the round with the status at `failed`.
    for (std::size_t retries = 0;; ++retries) {
      auto attempt = co_await install_attempt(folder, build);
      if (attempt) break;
      log_line("[headless chromium download err] " + log_safe(attempt.error()));
      set_headless_status({Kind::failed, 0, 0, attempt.error()});
      if (retries >= delays.size()) break;
      co_await delay_or_nudge(delays[retries]);
      set_headless_status({Kind::downloading, 0, build.size, {}});
    }
    running = false;
    // A request that came after the last attempt failed saw a task at work
    // and only nudged it: take its turn now rather than leave it unserved.
    if (headless_status().kind != Kind::downloading || running.exchange(true)) co_return;
  }
}

asio::awaitable<Result<std::string>> headless_chromium_executable() {
  auto settings = headless_settings();
  if (!settings.executable.empty() && is_executable_file(settings.executable))
    co_return settings.executable;
  if (!settings.build)
    co_return std::unexpected("there is no headless Chromium for linux " +
                              std::string(architecture_name()));
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  fs::path folder = dir / "chromium";
  fs::path installed = headless_executable_in(folder / settings.build->version, *settings.build);
  if (is_executable_file(installed)) co_return installed.string();
  // The text is taken before the status changes, so the request that restarts a failed download
  // still tells why it failed.
  std::string text = headless_status_message();
  bool start = false;
  {
    auto& cell = status_cell();
    std::lock_guard lock(cell.mutex);
    // Test and change share one lock, so of two requests at once only one starts a task. `failed`
    // passes even while a task waits between attempts; the one started here then just nudges it.
    if (cell.status.kind != Kind::downloading && cell.status.kind != Kind::extracting) {
      cell.status = {Kind::downloading, 0, settings.build->size, {}};
      start = true;
    }
  }
  if (start) {
    runtime::spawn_background(download_headless_chromium(folder, *settings.build));
  }
  co_return std::unexpected(std::move(text));
}

}  // namespace nolm::headless
