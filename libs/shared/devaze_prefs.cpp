/*
 * Keeps a small JSON object of preferences in the user's configuration directory and changes it
 * one key at a time. A write takes a lock file, reads the current object, sets the key, writes a
 * temporary file and renames it into place. Reading takes no lock, since the rename shows a reader
 * either the old file or the new one. Failures come back as text, except that plain reading turns
 * them into an empty object.
 */
#include "shared/devaze_prefs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "json/codec.h"

namespace nolm::shared {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> devaze_home() {
  // An empty HOME counts as unset, and the user database is asked instead.
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::string errno_text() { return std::strerror(errno); }

// The object, or why it is not one (an empty reason: there is no file).
std::expected<json::Value, std::string> parse_devaze_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The empty reason lets write_devaze_value start a new object quietly, while other reasons
    // make it keep the old file and log.
    if (errno == ENOENT) return std::unexpected(std::string());
    return std::unexpected(errno_text());
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto value = json::from_str<json::Value>(buffer.str());
  if (!value) return std::unexpected(value.error().to_string());
  if (value->kind() != json::Value::Kind::Object)
    return std::unexpected(std::string("not a JSON object"));
  return std::move(*value);
}

// Replaces the last extension, so it must be passed again: devaze.json with ".json.lock" gives
// devaze.json.lock.
std::string sibling(const fs::path& path, const std::string& extension) {
  fs::path out = path;
  out.replace_extension(extension);
  return out.string();
}

Result<> write_whole(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text());
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is tried again, and a short one continues from `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Taken before close and unlink, which may change errno.
      std::string cause = errno_text();
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(cause);
    }
    done += static_cast<size_t>(n);
  }
  // A delayed write error may show up only at close, so its failure also discards the file.
  if (::close(fd) != 0) {
    std::string cause = errno_text();
    ::unlink(path.c_str());
    return std::unexpected(cause);
  }
  return {};
}

std::atomic<std::int64_t (*)()> keep_clock{nullptr};

std::int64_t keep_stamp() {
  if (auto* clock = keep_clock.load()) return clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void set_devaze_keep_clock_for_tests(std::int64_t (*clock)()) { keep_clock = clock; }

std::optional<fs::path> devaze_prefs_path() {
  fs::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored: "/x" gives /x/nolm/devaze.json, but "x" falls back to
  // .config under the home directory.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    auto home = devaze_home();
    if (!home) return std::nullopt;
    base = *home / ".config";
  }
  return base / "nolm" / "devaze.json";
}

json::Value read_devaze_json(const fs::path& path) {
  auto object = parse_devaze_file(path);
  // A missing file and an unreadable one look the same to the caller, and nothing is logged.
  return object ? std::move(*object) : json::Value::object();
}

std::string devaze_json_text(const json::Value& object) {
  json::TextWriter w(true);
  w.value(object);
  return w.take();
}

Result<> write_devaze_value(std::string_view key, json::Value value, DevazeWriter writer) {
  auto path = devaze_prefs_path();
  if (!path) return std::unexpected(std::string("no home directory"));
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // The lock needs a file of its own: the rename below replaces devaze.json, so a lock on that
  // would stay with the old file and not hold off a writer opening the new one.
  const std::string lock_path = sibling(*path, ".json.lock");
  int lock = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (lock < 0) return std::unexpected(errno_text());
  // Closing the file releases the lock, on every path out.
  struct LockFile {
    int fd;
    ~LockFile() { ::close(fd); }
  } held{lock};
  // Each writer holds the lock only for one read-modify-write, so the wait
  // is short; it lasts as long as the other writer holds it.
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(errno_text());
  }
  json::Value object = json::Value::object();
  if (auto read = parse_devaze_file(*path); read) {
    object = std::move(*read);
  } else if (!read.error().empty()) {
    // Kept beside it, so the user's file is never lost to our write.
    const std::string name = "devaze.json.unreadable-" + std::to_string(keep_stamp());
    fs::rename(*path, path->parent_path() / name, ec);
    // Keeping it is a courtesy: the write replaces the file either way.
    log_line("[devaze] could not read devaze.json: " + log_safe(read.error()) +
             (ec ? "; could not keep it: " + log_safe(ec.message()) : "; kept it as " + name));
  }
  bool found = false;
  for (auto& [k, v] : object.members()) {
    if (k != key) continue;
    // The main program leaves the file untouched when the value is already there; other writers go
    // on and rewrite it.
    if (v == value && writer == DevazeWriter::main_program) return {};
    v = value;
    found = true;
  }
  if (!found) object.members().emplace_back(std::string(key), std::move(value));
  // Only the main program sorts the top-level keys. Adding c to {b, a} gives a, b, c from it and
  // b, a, c from another writer.
  if (writer == DevazeWriter::main_program) {
    std::ranges::stable_sort(object.members(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  // In the same directory, so the rename stays within one file system and replaces the file in one
  // step; the process id keeps programs from sharing a name.
  const std::string temp = sibling(*path, ".json." + std::to_string(::getpid()) + ".tmp");
  if (auto written = write_whole(temp, devaze_json_text(object)); !written) return written;
  if (::rename(temp.c_str(), path->c_str()) != 0) {
    std::string cause = errno_text();
    ::unlink(temp.c_str());
    return std::unexpected(cause);
  }
  return {};
}

}  // namespace nolm::shared
