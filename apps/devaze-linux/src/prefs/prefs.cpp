#include "prefs/prefs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"

namespace nolm::devaze {

namespace fs = std::filesystem;
using Kind = json::Value::Kind;

namespace {

std::atomic<int64_t> g_lock_wait_ms{2000};

template <class E>
std::expected<E, std::string> read_enum(const json::Value& value) {
  auto read = json::from_value<E>(value);
  if (!read) return std::unexpected(read.error().to_string());
  return *read;
}

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

// The file's text, or none when it is missing.
std::optional<std::string> file_text(const fs::path& path, std::string& cause) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno != ENOENT) cause = std::strerror(errno);
    return std::nullopt;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The object, or the reason it is not one (empty reason: no file).
std::expected<json::Value, std::string> parse_map(const fs::path& path) {
  std::string cause;
  auto text = file_text(path, cause);
  if (!text) return std::unexpected(cause);
  auto value = json::from_str<json::Value>(*text);
  if (!value) return std::unexpected(value.error().to_string());
  if (value->kind() != Kind::Object) return std::unexpected(std::string("not a JSON object"));
  return std::move(*value);
}

const json::Value* find(const json::Value& map, std::string_view key) {
  for (const auto& [k, v] : map.members())
    if (k == key) return &v;
  return nullptr;
}

std::string errno_text() { return std::strerror(errno); }

std::string with_extension(const fs::path& path, const std::string& extension) {
  fs::path out = path;
  out.replace_extension(extension);
  return out.string();
}

}  // namespace

std::expected<Key, std::string> read_key(const json::Value& v) { return read_enum<Key>(v); }
std::expected<Placement, std::string> read_placement(const json::Value& v) {
  return read_enum<Placement>(v);
}
std::expected<Mode, std::string> read_mode(const json::Value& v) { return read_enum<Mode>(v); }

std::optional<fs::path> devaze_prefs_path() {
  fs::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    auto home = home_folder();
    if (!home) return std::nullopt;
    base = *home / ".config";
  }
  return base / "nolm" / "devaze.json";
}

json::Value read_devaze_map() {
  auto path = devaze_prefs_path();
  if (!path) return json::Value::object();
  auto map = parse_map(*path);
  return map ? std::move(*map) : json::Value::object();
}

DevazePrefs prefs_from_map(const json::Value& map) {
  DevazePrefs out;
  if (const auto* v = find(map, "key")) out.key = read_key(*v).value_or(Key::Control);
  if (const auto* v = find(map, "placement"))
    out.placement = read_placement(*v).value_or(Placement::Top);
  if (const auto* v = find(map, "mode")) out.mode = read_mode(*v).value_or(Mode::Expanded);
  return out;
}

DevazePrefs load_devaze_prefs() { return prefs_from_map(read_devaze_map()); }

std::optional<std::string> read_pref_text(std::string_view key) {
  json::Value map = read_devaze_map();
  const auto* v = find(map, key);
  if (!v || v->kind() != Kind::String) return std::nullopt;
  return v->as_string();
}

std::optional<std::map<std::string, std::string>> read_pref_texts(std::string_view key) {
  json::Value map = read_devaze_map();
  const auto* v = find(map, key);
  if (!v) return std::nullopt;
  auto read = json::from_value<std::map<std::string, std::string>>(*v);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<std::map<std::string, bool>> read_pref_flags(std::string_view key) {
  json::Value map = read_devaze_map();
  const auto* v = find(map, key);
  if (!v) return std::nullopt;
  auto read = json::from_value<std::map<std::string, bool>>(*v);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<uint32_t> read_pref_count(std::string_view key) {
  json::Value map = read_devaze_map();
  const auto* v = find(map, key);
  if (!v) return std::nullopt;
  auto read = json::from_value<uint32_t>(*v);
  if (!read) return std::nullopt;
  return *read;
}

std::string prefs_text(const json::Value& map) {
  json::TextWriter w(true);
  w.value(map);
  return w.take();
}

void set_prefs_lock_wait(std::chrono::milliseconds wait) { g_lock_wait_ms = wait.count(); }

std::expected<void, std::string> write_devaze_pref(std::string_view key, json::Value value) {
  auto fail = [&](std::string cause) -> std::expected<void, std::string> {
    log_line("devaze: could not save " + std::string(key) + ": " + cause);
    return std::unexpected(std::move(cause));
  };
  auto path = devaze_prefs_path();
  if (!path) return {};
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(ec.message());
  const std::string lock_path = with_extension(*path, ".json.lock");
  int lock = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (lock < 0) return fail(errno_text());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{lock};
  // Never blocks the caller (the UI thread) for long: another writer that
  // holds the lock longer than this loses our write, which is reported.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(g_lock_wait_ms.load());
  while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(errno_text());
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("the preferences file stayed locked by another program");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  json::Value map = json::Value::object();
  if (auto read = parse_map(*path); read) {
    map = std::move(*read);
  } else if (!read.error().empty() && fs::exists(*path, ec)) {
    // Not silently replaced: the user's file is kept beside it.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string name = "devaze.json.unreadable-" + std::to_string(now);
    fs::rename(*path, path->parent_path() / name, ec);
    if (ec) return fail("could not keep the unreadable devaze.json: " + ec.message());
    log_line("devaze: could not read devaze.json: " + log_safe(read.error()) + "; kept it as " +
             name);
  }
  bool replaced = false;
  for (auto& [k, v] : map.members()) {
    if (k == key) {
      v = value;
      replaced = true;
    }
  }
  if (!replaced) map.members().emplace_back(std::string(key), std::move(value));
  const std::string text = prefs_text(map);
  const std::string temp = with_extension(*path, ".json." + std::to_string(::getpid()) + ".tmp");
  {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errno_text());
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::string cause = errno_text();
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(cause);
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  if (::rename(temp.c_str(), path->c_str()) != 0) {
    std::string cause = errno_text();
    ::unlink(temp.c_str());
    return fail(cause);
  }
  return {};
}

std::expected<void, std::string> write_pref_text(std::string_view key, std::string value) {
  return write_devaze_pref(key, json::Value::string(std::move(value)));
}

std::expected<void, std::string> write_pref_texts(std::string_view key,
                                                  const std::map<std::string, std::string>& v) {
  std::vector<json::Value::Member> members;
  for (const auto& [k, text] : v) members.emplace_back(k, json::Value::string(text));
  return write_devaze_pref(key, json::Value::object(std::move(members)));
}

std::expected<void, std::string> write_pref_flags(std::string_view key,
                                                  const std::map<std::string, bool>& v) {
  std::vector<json::Value::Member> members;
  for (const auto& [k, flag] : v) members.emplace_back(k, json::Value::boolean(flag));
  return write_devaze_pref(key, json::Value::object(std::move(members)));
}

std::expected<void, std::string> write_pref_count(std::string_view key, uint32_t v) {
  return write_devaze_pref(key, json::Value::unsigned_number(v));
}

std::expected<void, std::string> write_mode(bool compact) {
  return write_devaze_pref("mode", json::Value::string(compact ? "compact" : "expanded"));
}

std::expected<void, std::string> write_placement(bool bottom) {
  return write_devaze_pref("placement", json::Value::string(bottom ? "bottom" : "top"));
}

void count_draw_hint() {
  uint32_t count = read_pref_count("drawHints").value_or(0);
  if (count <= 4) (void)write_pref_count("drawHints", count + 1);
}

}  // namespace nolm::devaze
