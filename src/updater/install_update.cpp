/*
 * Installs the pending update over the running program and starts the new one. install_update sets
 * the order: find the program's path, stop the background server, verify the signature, unpack
 * into the program's folder, save the windows, relaunch, exit. Unpacking stages the files beside
 * their targets and renames them once the whole package has been read, so a broken package
 * replaces no program. The recorded executable path is shared state behind a mutex. The
 * server-stopping flag is raised while the server is being stopped and lowered again when the
 * install fails.
 */
#include "updater/install_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/feature_usage.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "platform/archive_calls.h"
#include "runtime/blocking.h"
#include "runtime/child_process.h"
#include "runtime/runtime.h"
#include "shared/file_locks.h"
#include "shared/process_alive.h"
#include "shared/processes.h"
#include "store/data_dir.h"
#include "updater/signature.h"

namespace nolm::updater {

namespace {

std::optional<fs::path> resolved_path(const fs::path& path) {
  std::error_code ec;
  // canonical follows symlinks and needs the file to exist, so two spellings of one file compare
  // equal and a missing file gives none.
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// A file staged beside its target, removed unless it was renamed into place.
struct Staged {
  fs::path staged;
  fs::path target;
};
void remove_staged(const std::vector<Staged>& files) {
  // Errors are ignored, since a staged file may never have been created.
  for (const auto& f : files) ::unlink(f.staged.c_str());
}

// The entry's name when it is a program of the package, else why not.
Result<std::string> program_name(const platform::ArchiveCalls& ar, archive_entry* entry) {
  const char* raw = ar.archive_entry_pathname(entry);
  // An entry without a path becomes the empty name, which is refused below. A leading "./" is
  // dropped, so "./nolm" and "nolm" are the same name.
  std::string name = raw ? raw : "";
  while (name.starts_with("./")) name.erase(0, 2);
  if (name.empty() || name.starts_with('/'))
    return std::unexpected("the update package holds an absolute path: " + name);
  // A package must be flat: "bin/nolm" is refused as well as "../nolm", so each target lies
  // directly in the install folder.
  if (name.find('/') != std::string::npos || name == "." || name == "..")
    return std::unexpected("the update package holds a path outside its folder: " + name);
  // A hard link is told by its link target, as its file type need not show it.
  if (ar.archive_entry_hardlink(entry) || ar.archive_entry_filetype(entry) == AE_IFLNK)
    return std::unexpected("the update package holds a link: " + name);
  if (ar.archive_entry_filetype(entry) != AE_IFREG)
    return std::unexpected("the update package holds something that is not a file: " + name);
  return name;
}

Result<void> write_entry(const platform::ArchiveCalls& ar, archive* reader, const fs::path& to) {
  ::unlink(to.c_str());
  // The unlink clears what an interrupted install may have left under this name. O_EXCL then
  // insists on a new file, so nothing that reappears there is opened or followed as a link.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0)
    return std::unexpected("could not write " + to.string() + ": " + os_error_text(errno));
  Result<void> outcome;
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = ar.archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // Warnings count as failures too: anything but ARCHIVE_OK ends the entry.
    if (r != ARCHIVE_OK) {
      outcome = std::unexpected("could not read the update package: " +
                                std::string(ar.archive_error_string(reader) ?: "broken data"));
      break;
    }
    // The blocks of a sparse entry can leave gaps, so each block is written at its own offset.
    if (::lseek(fd, offset, SEEK_SET) < 0) {
      outcome = std::unexpected("could not write " + to.string() + ": " + os_error_text(errno));
      break;
    }
    const char* at = static_cast<const char*>(block);
    // write may take only part of the block, so the loop moves on by what was written and repeats
    // a call that a signal interrupted.
    while (size > 0) {
      ssize_t n = ::write(fd, at, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        outcome = std::unexpected("could not write " + to.string() + ": " + os_error_text(errno));
        break;
      }
      at += n;
      size -= static_cast<size_t>(n);
    }
    // The break in the write loop leaves only that loop; this one ends the entry.
    if (!outcome) break;
  }
  // The mode given to open is cut down by the umask, so it is set again here. The fsync puts the
  // contents on disk before install_package renames the file into place.
  if (outcome && (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0))
    outcome = std::unexpected("could not write " + to.string() + ": " + os_error_text(errno));
  ::close(fd);
  return outcome;
}

}  // namespace

// Reads the third line as a signed 32-bit number. "a\nb\n 812 \r\n" gives 812, while text with
// fewer than two line breaks, or a third line that is empty or has other characters, gives none.
std::optional<int32_t> serve_port_pid(std::string_view text) {
  for (int skip = 0; skip < 2; ++skip) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 1);
  }
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = trim_white_space(line);
  bool negative = false;
  if (!line.empty() && (line[0] == '+' || line[0] == '-')) {
    negative = line[0] == '-';
    line.remove_prefix(1);
  }
  if (line.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Tested after each digit, so value stays far below the int64_t range. 2147483648 itself
    // passes because it is valid after a minus sign; without one, the range check below refuses
    // it.
    if (value > int64_t{2147483648}) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

namespace {

// The running image's path; a replaced file shows as "{path} (deleted)".
std::optional<fs::path> image_of(uint32_t pid) {
  auto image = shared::process_exe_path(pid);
  if (!image) return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  // Without the mark, the path names the file that now stands in the old one's place, so a server
  // still running the replaced image can be matched with the program.
  if (image->ends_with(kDeleted)) image->resize(image->size() - kDeleted.size());
  return resolved_path(*image);
}

// Until `pid` is gone, checked every `every`, at most `rounds` times.
asio::awaitable<void> wait_gone(uint32_t pid, int rounds, std::chrono::milliseconds every) {
  // The process is checked before the first sleep, so one already gone costs no wait. When the
  // rounds run out the coroutine just returns, and the caller is not told that the process still
  // runs.
  for (int check = 0; check < rounds && shared::process_alive(pid); ++check)
    co_await runtime::sleep_for(every);
}

}  // namespace

// Fails when the data directory, the file or its pid cannot be had. A pid that turns out not to be
// this program's server is a success with nothing stopped.
asio::awaitable<Result<void>> stop_background_server(const fs::path& self, StopTimes times) {
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  const fs::path file = dir / "serve-port";
  // Named: g++ 12 destroys a lambda written inside a co_await twice.
  auto read = [file]() -> Result<std::string> {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return out;
  };
  auto text_or = co_await runtime::spawn_blocking(std::move(read));
  // The first unwrapping is for running the job, the second for the read itself.
  auto text_job = CO_TRY(std::move(text_or));
  auto text = CO_TRY(std::move(text_job));
  auto pid = serve_port_pid(text);
  if (!pid) co_return std::unexpected(std::string("no pid in serve-port"));
  // Raised before the checks below, so it is set even when no process is ended. install_update
  // lowers it when the install fails.
  launchd::set_server_stopping(true);
  // Only this data directory's server of this program: the image itself or
  // the nolm-serve beside it, holding "serve.lock".
  if (*pid <= 0) co_return Result<void>();
  // The pid is positive here, so the cast keeps its value.
  const auto id = static_cast<uint32_t>(*pid);
  auto running = image_of(id);
  auto ours = resolved_path(self);
  auto server = resolved_path(self.parent_path() / "nolm-serve");
  if (!running || !ours || (*running != *ours && (!server || *running != *server)))
    co_return Result<void>();
  // A pid can have been reused, or belong to a server of another data directory; holding this
  // directory's lock is what ties the process to it.
  if (!shared::holds_flock(id, dir / "serve.lock")) co_return Result<void>();
  auto end_tree = [id] { shared::kill_process_tree(id); };
  (void)co_await runtime::spawn_blocking(std::move(end_tree));
  co_await wait_gone(id, times.rounds, times.every);
  co_return Result<void>();
}

// Works in two passes: every entry is checked and written to a staged file first, and only then
// are the staged files renamed. A failure in the first pass removes them and leaves the programs
// as they were.
Result<void> install_package(std::string_view package, const fs::path& folder) {
  auto loaded = platform::archive_calls();
  if (!loaded) return std::unexpected("could not read the update package: " + loaded.error());
  const platform::ArchiveCalls& ar = **loaded;
  std::unique_ptr<archive, decltype(ar.archive_read_free)> reader(ar.archive_read_new(),
                                                                  ar.archive_read_free);
  // Only gzip and tar are enabled, so the reader does not recognise other formats.
  ar.archive_read_support_filter_gzip(reader.get());
  ar.archive_read_support_format_tar(reader.get());
  if (ar.archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
    return std::unexpected(
        "could not read the update package: " +
        std::string(ar.archive_error_string(reader.get()) ?: "not a gzipped tar"));
  std::vector<Staged> staged;
  std::set<std::string> names;
  // Meant for the first pass only: once renaming has begun, the staged files already moved are no
  // longer there to remove.
  auto fail = [&](std::string why) -> Result<void> {
    remove_staged(staged);
    return std::unexpected(std::move(why));
  };
  for (;;) {
    archive_entry* entry = nullptr;
    int r = ar.archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK)
      return fail("could not read the update package: " +
                  std::string(ar.archive_error_string(reader.get()) ?: "broken header"));
    // The folder entry of a package made with "tar -C dir ." stands for the folder itself.
    const char* raw = ar.archive_entry_pathname(entry);
    if (raw && (std::string_view(raw) == "./" || std::string_view(raw) == ".") &&
        ar.archive_entry_filetype(entry) == AE_IFDIR)
      continue;
    auto name = program_name(ar, entry);
    if (!name) return fail(name.error());
    // Two entries of one name would share a staged file, and the later would overwrite the
    // earlier.
    if (!names.insert(*name).second) return fail("the update package holds " + *name + " twice");
    // "nolm" is staged as ".nolm.nolm-update" in the same folder, which keeps the rename within
    // one directory and lets it replace the target in one step.
    Staged file{folder / ("." + *name + ".nolm-update"), folder / *name};
    // Listed before it is written, so that fail also removes a file left half written.
    staged.push_back(file);
    if (auto written = write_entry(ar, reader.get(), file.staged); !written)
      return fail(written.error());
  }
  if (staged.empty()) return fail("the update package holds no program");
  for (size_t i = 0; i < staged.size(); ++i) {
    if (::rename(staged[i].staged.c_str(), staged[i].target.c_str()) != 0) {
      std::string why =
          "could not replace " + staged[i].target.string() + ": " + os_error_text(errno);
      // Files before i already have their final names and stay replaced; only the staged files
      // from i on are removed.
      remove_staged(std::vector<Staged>(staged.begin() + static_cast<long>(i), staged.end()));
      return std::unexpected(std::move(why));
    }
  }
  return {};
}

namespace {

struct ExecutablePath {
  std::mutex mutex;
  std::optional<fs::path> path;  // guarded by mutex
};
// Never freed, so the path can still be read while the program exits.
ExecutablePath& executable_path() {
  static auto* p = new ExecutablePath();
  return *p;
}

}  // namespace

void record_executable_path() {
  std::error_code ec;
  // Has to run before the program's file is replaced. Afterwards the link's text ends in "
  // (deleted)" and normally names no file, so canonical fails and nothing is recorded.
  fs::path path = fs::canonical("/proc/self/exe", ec);
  if (ec) return;
  std::lock_guard lock(executable_path().mutex);
  executable_path().path = std::move(path);
}

namespace {

// The recorded path, else the system's, without its " (deleted)" mark (what
// the system shows for a running file that has been replaced).
Result<fs::path> this_executable() {
  std::optional<fs::path> recorded;
  {
    std::lock_guard lock(executable_path().mutex);
    recorded = executable_path().path;
  }
  fs::path path;
  if (recorded) {
    path = std::move(*recorded);
  } else {
    std::error_code ec;
    // Reads the link's text without needing the file to exist, so it still answers where canonical
    // would fail.
    path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("could not resolve this binary: " + ec.message());
  }
  return without_deleted_mark(std::move(path));
}

}  // namespace

fs::path without_deleted_mark(fs::path path) {
  constexpr std::string_view kDeleted = " (deleted)";
  // "/opt/nolm/nolm (deleted)" becomes "/opt/nolm/nolm". A path that is not valid UTF-8 is
  // returned unchanged, mark included.
  if (std::string text = path.string(); is_valid_utf8(text) && text.ends_with(kDeleted)) {
    text.resize(text.size() - kDeleted.size());
    return fs::path(text);
  }
  return path;
}

Result<void> relaunch_app(std::optional<fs::path> program) {
  if (!program) program = TRY(this_executable());
  // kill_on_drop is off because the child's handle is dropped when this function returns, and the
  // new program must outlive it. It is started without arguments.
  runtime::Command command{
      .argv = {program->string()}, .env = runtime::Environment::current(), .kill_on_drop = false};
  auto started = runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), command);
  if (!started) {
    return std::unexpected("could not launch " + program->string() + ": " +
                           started.error().reason());
  }
  return {};
}

asio::awaitable<std::expected<void, launchd::UpdateInstallError>> install_update(
    UpdateShell shell) {
  // Each failure goes through here, so it is both counted under its stage and returned with it.
  auto failed = [](launchd::UpdateStage stage, std::string message) {
    analytics::track_error(
        "update_install",
        {{"stage", stage == launchd::UpdateStage::Install ? "install" : "relaunch"}});
    return std::unexpected(launchd::UpdateInstallError{std::move(message), stage});
  };
  auto pending = pending_update();
  if (!pending) co_return failed(launchd::UpdateStage::Install, pending.error());
  if (!*pending || !(*pending)->bytes)
    co_return failed(launchd::UpdateStage::Install, "no update has been downloaded");
  // Kept in this coroutine's frame for the whole install: package refers to its bytes, and the
  // unpacking job reads them through that reference.
  const DownloadedUpdate update = std::move(**pending);
  const std::string& package = *update.bytes;
  fs::path program;
  if (shell.program) {
    program = *shell.program;
  } else {
    auto self = this_executable();
    if (!self) co_return failed(launchd::UpdateStage::Relaunch, self.error());
    program = std::move(*self);
  }
  // Done before any file is replaced. A failure is only logged and the install goes on, since
  // having no serve-port file also ends up here.
  if (auto stopped = co_await stop_background_server(program); !stopped)
    std::fprintf(stderr, "[update] could not stop the server: %s\n", stopped.error().c_str());
  // Checked again here: nothing installs bytes the pinned key did not sign.
  const std::string key = shell.public_key.empty() ? pinned_update_key() : shell.public_key;
  auto installed = verify_update_signature(package, update.update.signature, key);
  if (installed) {
    const fs::path folder = program.parent_path();
    auto put = [&package, folder] { return install_package(package, folder); };
    auto done = co_await runtime::spawn_blocking(std::move(put));
    // Folds a job that could not run and an install that failed into one result, handled together
    // below.
    installed = done ? *done : Result<void>(std::unexpected(done.error()));
  }
  if (!installed) {
    // This program keeps running after a failed install, so the flag raised by
    // stop_background_server is taken back.
    launchd::set_server_stopping(false);
    co_return failed(launchd::UpdateStage::Install, installed.error());
  }
  if (shell.save_windows) shell.save_windows();
  // The new files are in place by now, so a failure is reported as one of the relaunch.
  if (auto relaunched = relaunch_app(program); !relaunched)
    co_return failed(launchd::UpdateStage::Relaunch, relaunched.error());
  // Reached only once the new program has started; if that fails, this one stays open. Without an
  // exit_app the coroutine simply returns success.
  if (shell.exit_app) shell.exit_app(0);
  co_return std::expected<void, launchd::UpdateInstallError>();
}

}  // namespace nolm::updater
