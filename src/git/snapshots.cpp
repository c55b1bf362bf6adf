#include "git/snapshots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "git/git_readers.h"
#include "git/repo_queries.h"
#include "shared/process_table.h"

namespace nolm::git {

namespace {

constexpr std::string_view kIndexPrefix = "nolm-index-";

// The private index and the lock file git makes beside it.
void remove_index_files(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(fs::path(path.string() + ".lock"), ec);
}

// The private indexes of the snapshots running now, for a process that ends
// without unwinding them.
struct RunningIndexes {
  std::mutex mutex;
  std::set<fs::path> paths;
};

RunningIndexes& running_indexes() {
  static auto* running = new RunningIndexes();
  return *running;
}

// When this process started, for telling what an earlier one left.
const auto g_process_started = std::chrono::system_clock::now();

// This process's start in clock ticks since boot, as /proc gives it; none
// without /proc.
std::optional<std::uint64_t> own_start_ticks() {
  static const auto ticks = shared::process_start_time(static_cast<std::uint32_t>(::getpid()));
  return ticks;
}

// "nolm-index-{pid}-{start ticks}-{uuid v7}": the process that made it, so
// that a later one can tell one whose maker is gone.
fs::path new_index_path(const fs::path& temp) {
  return temp / (std::string(kIndexPrefix) + std::to_string(::getpid()) + "-" +
                 std::to_string(own_start_ticks().value_or(0)) + "-" + to_string(new_uuid_v7()));
}

struct IndexMaker {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
};

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 19 ||
      !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

// The maker of a private index (or of its lock file) by its name; none for
// any other name.
std::optional<IndexMaker> index_maker(std::string_view name) {
  if (!name.starts_with(kIndexPrefix)) return std::nullopt;
  name.remove_prefix(kIndexPrefix.size());
  if (name.ends_with(".lock")) name.remove_suffix(5);
  const size_t pid_end = name.find('-');
  if (pid_end == std::string_view::npos) return std::nullopt;
  const size_t ticks_end = name.find('-', pid_end + 1);
  if (ticks_end == std::string_view::npos) return std::nullopt;
  auto pid = decimal(name.substr(0, pid_end));
  auto ticks = decimal(name.substr(pid_end + 1, ticks_end - pid_end - 1));
  if (!pid || !ticks || *pid == 0 || *pid > UINT32_MAX) return std::nullopt;
  if (!uuid_v7_millis(name.substr(ticks_end + 1))) return std::nullopt;
  return IndexMaker{static_cast<std::uint32_t>(*pid), *ticks};
}

// Removes the private index (and a lock file a killed git left) on every way out.
class TemporaryIndex {
 public:
  explicit TemporaryIndex(fs::path path) : path_(std::move(path)) {
    RunningIndexes& running = running_indexes();
    std::lock_guard lock(running.mutex);
    running.paths.insert(path_);
  }
  ~TemporaryIndex() {
    remove_index_files(path_);
    RunningIndexes& running = running_indexes();
    std::lock_guard lock(running.mutex);
    running.paths.erase(path_);
  }
  TemporaryIndex(const TemporaryIndex&) = delete;
  TemporaryIndex& operator=(const TemporaryIndex&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The temporary folder is shared by every user: the copy is made new (never
// an existing file, never through a link) and private. A copy that fails
// part-way is removed, so git starts from an empty index rather than a torn
// one. Without a copy git makes the file itself, through its own lock file.
// False only when the file could not be made: then it is not ours to use.
bool copy_privately(const fs::path& from, const fs::path& to) {
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool copied = true;
  std::ifstream in(from, std::ios::binary);
  char buffer[65536];
  while (copied && in) {
    in.read(buffer, sizeof buffer);
    std::streamsize n = in.gcount();
    for (std::streamsize done = 0; copied && done < n;) {
      ssize_t w = ::write(fd, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        copied = false;
      else
        done += w;
    }
  }
  if (in.bad() || !in.eof()) copied = false;
  // The copy keeps the index's own times: git trusts an entry's cached stat
  // only when the file is older than the index, so a later copy time would
  // hide an edit made in the index's last second that kept the file's size.
  struct stat source {};
  if (copied && ::stat(from.c_str(), &source) == 0) {
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::futimens(fd, times) != 0) copied = false;
  }
  if (::close(fd) != 0) copied = false;
  if (!copied) {
    std::error_code ec;
    fs::remove(to, ec);
  }
  return true;
}

std::chrono::system_clock::time_point modified_at(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

FileStatus status_of(std::string_view code) {
  if (code.starts_with('A')) return FileStatus::Added;
  if (code.starts_with('C') || code.starts_with('R')) return FileStatus::Renamed;
  if (code.starts_with('D')) return FileStatus::Deleted;
  return FileStatus::Modified;
}

// One side of a file: missing, too large, binary, or its text.
struct Side {
  enum Kind { Missing, TooLarge, Binary, Text } kind = Missing;
  std::string text;
};

bool is_valid_utf8(std::string_view bytes) { return utf8_lossy(bytes) == bytes; }

// Reads "--batch" output: for each object asked for, a header, its content and a line feed.
std::vector<Side> read_batch(std::string_view bytes, const std::vector<std::string>& asked) {
  std::vector<Side> sides(asked.size());
  for (size_t i = 0; i < asked.size(); ++i) {
    auto header = take_batch_header(bytes, asked[i]);
    if (!header || (!header->missing && !header->size)) break;
    if (header->missing) continue;
    const uint64_t size = *header->size;
    if (size > kTextSizeLimit) {
      sides[i].kind = Side::TooLarge;
      if (size >= bytes.size()) break;
      bytes.remove_prefix(size + 1);
      continue;
    }
    if (size > bytes.size()) break;
    std::string_view content = bytes.substr(0, size);
    bytes.remove_prefix(std::min<size_t>(size + 1, bytes.size()));
    if (is_valid_utf8(content)) {
      sides[i] = {Side::Text, std::string(content)};
    } else {
      sides[i].kind = Side::Binary;
    }
  }
  return sides;
}

// A folder git could take as a repository's own: a "HEAD", with "objects"
// and "refs" or a "commondir" that names them elsewhere.
bool may_be_git_dir(const fs::path& dir) {
  std::error_code ec;
  auto present = [&](const char* name) {
    return fs::symlink_status(dir / name, ec).type() != fs::file_type::not_found;
  };
  return present("HEAD") && (present("commondir") || (present("objects") && present("refs")));
}

// What git's discovery looks at in one folder: a ".git" file (a link to a
// repository elsewhere) or folder, or the folder itself being a repository.
bool holds_repository_mark(const fs::path& dir) {
  std::error_code ec;
  const auto dot_git = fs::status(dir / ".git", ec).type();
  if (dot_git == fs::file_type::directory) return may_be_git_dir(dir / ".git");
  if (dot_git != fs::file_type::not_found) return true;
  if (fs::symlink_status(dir / ".git", ec).type() != fs::file_type::not_found) return true;
  return may_be_git_dir(dir);
}

bool mark_in_folder_or_above(fs::path dir) {
  for (;;) {
    if (holds_repository_mark(dir)) return true;
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return false;
    dir = std::move(parent);
  }
}

}  // namespace

bool may_be_in_repository(const fs::path& folder) {
  if (std::getenv("GIT_DIR") || std::getenv("GIT_COMMON_DIR") ||
      std::getenv("GIT_OBJECT_DIRECTORY")) {
    return true;
  }
  std::error_code ec;
  fs::path written = fs::absolute(folder, ec).lexically_normal();
  if (ec || mark_in_folder_or_above(written)) return true;
  // git walks up from the folder's real path.
  fs::path real = fs::weakly_canonical(written, ec);
  return ec || (real != written && mark_in_folder_or_above(real));
}

bool is_tree_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c));
  });
}

asio::awaitable<Result<std::string>> git_with_index(fs::path folder, fs::path index, GitArgs args) {
  std::string joined;
  for (const auto& arg : args) joined += (joined.empty() ? "" : " ") + arg;
  auto out =
      co_await git_run_env(folder, std::move(args), env_of("GIT_INDEX_FILE", index.string()));
  if (!out) log_line("[snapshot err] git " + log_safe(joined) + ": " + log_safe(out.error()));
  co_return out;
}

asio::awaitable<std::optional<std::string>> snapshot_worktree(fs::path folder) {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) co_return std::nullopt;
  TemporaryIndex index(new_index_path(temp));
  if (auto where = co_await git_run(folder, args_of("rev-parse", "--git-path", "index"))) {
    fs::path real = std::string(trim_white_space(*where));
    if (real.is_relative()) real = folder / real;
    if (fs::exists(real, ec) && !copy_privately(real, index.path())) co_return std::nullopt;
  }
  // git is handed the path as text in its environment.
  if (!is_valid_utf8(index.path().native())) co_return std::nullopt;
  if (!co_await git_with_index(folder, index.path(), args_of("add", "-A"))) co_return std::nullopt;
  auto tree = co_await git_with_index(folder, index.path(), args_of("write-tree"));
  if (!tree) co_return std::nullopt;
  std::string id(trim_white_space(*tree));
  if (id.empty()) co_return std::nullopt;
  co_return id;
}

void remove_running_snapshot_indexes() {
  RunningIndexes& running = running_indexes();
  std::lock_guard lock(running.mutex);
  for (const fs::path& path : running.paths) remove_index_files(path);
}

size_t remove_stale_snapshot_indexes() {
  // Without /proc a running maker cannot be told from a gone one.
  const auto own = own_start_ticks();
  if (!own) return 0;
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return 0;
  size_t removed = 0;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    auto maker = index_maker(path.filename().native());
    if (!maker) continue;
    // A maker still running (the same process, not a later one with its id).
    if (shared::process_start_time(maker->pid) == maker->start_ticks) continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
      continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    if (written >= g_process_started) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

asio::awaitable<std::optional<std::string>> base_tree(fs::path folder) {
  std::string base = (co_await default_branch(folder)).value_or("HEAD");
  co_return co_await git_output(
      folder, args_of("rev-parse", "--verify", "-q", "--end-of-options", base + "^{tree}"));
}

asio::awaitable<bool> object_exists(fs::path folder, std::string id) {
  co_return (co_await git_run(folder, args_of("cat-file", "-e", "--end-of-options", id)))
      .has_value();
}

asio::awaitable<Result<Changes>> changes_since(fs::path folder, std::string baseline,
                                               std::optional<std::string> head) {
  if (!is_tree_id(baseline)) co_return std::unexpected(std::string("invalid baseline id"));
  if (head && !is_tree_id(*head)) co_return std::unexpected(std::string("invalid head id"));
  const bool snapshot = !head;
  if (!head) {
    head = co_await snapshot_worktree(folder);
    if (!head) co_return std::unexpected(std::string("could not snapshot the working tree"));
  }
  auto names =
      co_await git_run(folder, args_of("diff", "-M", "-z", "--name-status", baseline, *head, "--"));
  auto counts =
      co_await git_run(folder, args_of("diff", "-M", "-z", "--numstat", baseline, *head, "--"));
  if (!names || !counts) {
    if (!co_await object_exists(folder, baseline) || !co_await object_exists(folder, *head))
      co_return std::unexpected(std::string(
          "this turn's snapshot is no longer in the repository — git has since collected it"));
    co_return std::unexpected(
        std::string(!names ? "git diff --name-status failed" : "git diff --numstat failed"));
  }
  Changes changes;
  changes.base = baseline;
  changes.head = *head;
  auto numstat = numstat_entries(*counts);
  for (auto& entry : name_status_entries(*names)) {
    ChangedFile file;
    file.status = status_of(entry.status);
    file.path = std::move(entry.path);
    file.old_path = std::move(entry.old_path);
    if (auto it = numstat.find(file.path); it != numstat.end()) {
      file.added = it->second.added;
      file.removed = it->second.removed;
      file.binary = it->second.binary;
    }
    changes.files.push_back(std::move(file));
  }
  if (snapshot) {
    FileTimes times;
    for (const auto& file : changes.files) times[file.path] = modified_at(folder / file.path);
    std::ranges::stable_sort(changes.files, [&](const ChangedFile& a, const ChangedFile& b) {
      return changed_file_before(a.path, b.path, times);
    });
  }
  for (const auto& file : changes.files) {
    changes.added += file.added;
    changes.removed += file.removed;
  }
  co_return changes;
}

asio::awaitable<Result<std::string>> cat_file_batch(fs::path folder, std::string mode,
                                                    std::vector<std::string> objects) {
  std::string input;
  for (const auto& object : objects) {
    input += object;
    input += '\0';
  }
  // Waited for however long it takes, like every other local git.
  auto run =
      co_await run_git(folder, args_of("cat-file", mode, "-z"), env_of("GIT_OPTIONAL_LOCKS", "0"),
                       /*limit=*/std::nullopt, std::move(input), /*keep_stderr=*/false);
  if (!run.ok) co_return std::unexpected(std::move(run.err));
  co_return std::move(run.bytes);
}

asio::awaitable<Result<FileChange>> file_change(fs::path folder, std::string base, std::string head,
                                                std::string path,
                                                std::optional<std::string> old_path) {
  if (!is_tree_id(base) || !is_tree_id(head))
    co_return std::unexpected(std::string("invalid tree id"));
  // A NUL would start a second object name. A line feed is a file name's
  // own: the batch reads each name as one, and its "missing" line by the
  // name asked.
  auto unsafe = [](const std::string& p) { return p.find('\0') != std::string::npos; };
  if (unsafe(path) || (old_path && unsafe(*old_path)))
    co_return std::unexpected(std::string("invalid path"));
  std::vector<std::string> objects = {base + ":" + old_path.value_or(path), head + ":" + path};
  std::vector<Side> sides(2);
  std::vector<std::optional<uint64_t>> sizes(2);
  if (auto checked = co_await cat_file_batch(folder, "--batch-check", objects))
    sizes = batch_sizes(*checked, objects);
  std::vector<std::string> readable;
  std::vector<size_t> which;
  for (size_t i = 0; i < 2; ++i) {
    if (sizes[i] && *sizes[i] > kTextSizeLimit) sides[i].kind = Side::TooLarge;
    if (sizes[i] && *sizes[i] <= kTextSizeLimit) {
      readable.push_back(objects[i]);
      which.push_back(i);
    }
  }
  if (!readable.empty()) {
    auto read = co_await cat_file_batch(folder, "--batch", readable);
    if (read) {
      auto got = read_batch(*read, readable);
      for (size_t k = 0; k < which.size(); ++k) sides[which[k]] = std::move(got[k]);
    }
  }
  FileChange change;
  if (sides[0].kind == Side::Text) change.old_text = std::move(sides[0].text);
  if (sides[1].kind == Side::Text) change.new_text = std::move(sides[1].text);
  for (const Side& side : sides) {
    if (side.kind == Side::Binary) change.unreadable = Unreadable::Binary;
    if (side.kind == Side::TooLarge) change.unreadable = Unreadable::TooLarge;
    if (change.unreadable) break;
  }
  co_return change;
}

}  // namespace nolm::git
