#include "cli/git_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/unicode.h"

extern char** environ;

namespace nolm::cli {
namespace git_files {
namespace {

// Variables git reads that bear neither on where it finds the repository
// nor on what it reads there. Any other GIT_ variable leaves the answer to git.
bool harmless_variable(std::string_view name) {
  for (std::string_view prefix : {"GIT_SSL_", "GIT_HTTP_", "GIT_AUTHOR_", "GIT_COMMITTER_"}) {
    if (name.starts_with(prefix)) return true;
  }
  static constexpr std::array<std::string_view, 11> exact = {"GIT_SSH",
                                                             "GIT_SSH_COMMAND",
                                                             "GIT_SSH_VARIANT",
                                                             "GIT_ASKPASS",
                                                             "GIT_TERMINAL_PROMPT",
                                                             "GIT_EDITOR",
                                                             "GIT_SEQUENCE_EDITOR",
                                                             "GIT_PAGER",
                                                             "GIT_OPTIONAL_LOCKS",
                                                             "GIT_MERGE_AUTOEDIT",
                                                             "GIT_MERGE_VERBOSITY"};
  for (std::string_view known : exact) {
    if (name == known) return true;
  }
  return false;
}

bool plain_environment() {
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text = *entry;
    std::string_view name = text.substr(0, text.find('='));
    if (name.starts_with("GIT_") && !harmless_variable(name)) return false;
    // Run through sudo, git takes the repository to be the caller's.
    if (name == "SUDO_UID") return false;
  }
  return true;
}

// The git that posix_spawnp would start (the first executable "git" on PATH)
// is the system's own, whose system configuration is /etc/gitconfig: a git
// built elsewhere reads the one under its own prefix.
bool git_on_path() {
  const char* path = std::getenv("PATH");
  if (!path || !*path) return false;
  std::string_view rest = path;
  while (true) {
    const size_t end = rest.find(':');
    std::string_view entry = rest.substr(0, end);
    // A relative entry depends on the folder git would be looked for from.
    if (entry.empty() || entry.front() != '/') return false;
    std::string candidate = std::string(entry) + "/git";
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate == "/usr/bin/git" || candidate == "/bin/git";
    }
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

enum class Read { Absent, Done, Failed };

// A small file whole; Failed for anything but a plain readable file.
Read read_small_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? Read::Absent : Read::Failed;
  struct stat st;
  Read result = Read::Failed;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (1 << 20)) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == out.size()) result = Read::Done;
  }
  ::close(fd);
  return result;
}

bool owned_by_me(const std::string& path, mode_t kind) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind &&
         st.st_uid == ::geteuid();
}

bool searchable_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool is_hex(std::string_view text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A HEAD that git takes as the mark of a git folder: a branch or an object id.
bool plain_head(const std::string& path) {
  std::string head;
  if (read_small_file(path, head) != Read::Done) return false;
  if (head.starts_with("ref: refs/")) return true;
  return (head.size() >= 40 && is_hex(std::string_view(head).substr(0, 40)) &&
          (head.size() == 40 || head[40] == '\n'));
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One config value as git reads it: quotes removed, escapes taken, an inline
// comment dropped. Nothing for a line git would refuse or continue.
std::optional<std::string> config_value(std::string_view text) {
  std::string value;
  size_t kept = 0;  // length of value without trailing blanks outside quotes
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 == text.size()) return std::nullopt;  // continued on the next line
      const char e = text[++i];
      if (e != '\\' && e != '"' && e != 'n' && e != 't' && e != 'b') return std::nullopt;
      value += e;
      kept = value.size();
    } else if (c == '"') {
      quoted = !quoted;
      kept = value.size();
    } else if (!quoted && (c == '#' || c == ';')) {
      break;
    } else {
      value += c;
      if (quoted || !is_blank(c)) kept = value.size();
    }
  }
  if (quoted) return std::nullopt;
  value.resize(kept);
  size_t start = 0;
  while (start < value.size() && is_blank(value[start])) ++start;
  return value.substr(start);
}

// Whether a config file (absent counts) says nothing that moves the main
// checkout or makes it bare, and holds nothing this reader does not follow.
bool plain_config(const std::string& path) {
  std::string text;
  switch (read_small_file(path, text)) {
    case Read::Absent:
      return true;
    case Read::Failed:
      return false;
    case Read::Done:
      break;
  }
  std::string section;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size() || line[i] == '#' || line[i] == ';') continue;
    if (line[i] == '[') {
      const size_t name_start = ++i;
      while (i < line.size() &&
             (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '-'))
        ++i;
      if (i == name_start || i == line.size()) return false;
      section = lower(line.substr(name_start, i - name_start));
      if (line[i] == ' ') {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i == line.size() || line[i] != '"') return false;
        for (++i; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\') ++i;
        }
        if (i >= line.size()) return false;
        ++i;
      }
      if (i == line.size() || line[i] != ']') return false;
      if (section == "include" || section == "includeif" || section == "extensions") return false;
      ++i;
      while (i < line.size() && is_blank(line[i])) ++i;
      if (i == line.size() || line[i] == '#' || line[i] == ';') continue;
    }
    if (section.empty()) return false;
    const size_t key_start = i;
    if (!std::isalpha(static_cast<unsigned char>(line[i]))) return false;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '-'))
      ++i;
    const std::string key = lower(line.substr(key_start, i - key_start));
    while (i < line.size() && is_blank(line[i])) ++i;
    std::optional<std::string> value;
    if (i < line.size() && line[i] != '#' && line[i] != ';') {
      if (line[i] != '=') return false;
      value = config_value(line.substr(i + 1));
      if (!value) return false;
    }
    if (section != "core") continue;
    if (key == "worktree") return false;
    if (key == "bare") {
      if (!value) return false;  // a bare key is true
      const std::string v = lower(*value);
      if (v != "false" && v != "no" && v != "off" && v != "0") return false;
    }
    if (key == "repositoryformatversion" && (!value || (*value != "0" && *value != "1")))
      return false;
  }
  return true;
}

// The configuration git reads besides the repository's own: the system's
// and the account's.
bool plain_configuration(const std::string& repository_config) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return false;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string xdg_config =
      xdg && *xdg ? std::string(xdg) + "/git/config" : std::string(home) + "/.config/git/config";
  return plain_config("/etc/gitconfig") && plain_config(xdg_config) &&
         plain_config(std::string(home) + "/.gitconfig") && plain_config(repository_config);
}

std::string parent_of(const std::string& dir) {
  const size_t slash = dir.rfind('/');
  return slash == 0 ? std::string("/") : dir.substr(0, slash);
}

std::string joined(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

bool plain_text(std::string_view path) {
  return path.find_first_of("\n\r") == std::string_view::npos && is_valid_utf8(path);
}

// The main checkout of a repository whose common folder is `common`: that
// folder's real path without its last "/.git", which git's own list gives.
std::optional<KnownCheckout> checkout_of(const std::string& common) {
  if (!owned_by_me(common, S_IFDIR)) return std::nullopt;
  if (!searchable_folder(joined(common, "objects")) || !searchable_folder(joined(common, "refs")))
    return std::nullopt;
  if (!plain_configuration(joined(common, "config")) || !git_on_path()) return std::nullopt;
  char real[PATH_MAX];
  if (!::realpath(common.c_str(), real)) return std::nullopt;
  std::string_view path = real;
  if (!path.ends_with("/.git")) return std::nullopt;
  path.remove_suffix(5);
  if (path.empty() || !plain_text(path)) return std::nullopt;
  return KnownCheckout{std::string(path)};
}

// `dir` holds a ".git" folder: the main checkout itself.
std::optional<KnownCheckout> from_git_folder(const std::string& dir) {
  const std::string git_dir = joined(dir, ".git");
  struct stat st;
  if (::lstat(joined(git_dir, "commondir").c_str(), &st) == 0 || errno != ENOENT)
    return std::nullopt;
  if (!plain_head(joined(git_dir, "HEAD"))) return std::nullopt;
  return checkout_of(git_dir);
}

// `dir` holds a ".git" file: a linked worktree whose folder names its common one.
std::optional<KnownCheckout> from_git_file(const std::string& dir) {
  std::string text;
  if (read_small_file(joined(dir, ".git"), text) != Read::Done) return std::nullopt;
  if (!text.starts_with("gitdir: ")) return std::nullopt;
  std::string_view target = std::string_view(text).substr(8);
  if (target.ends_with('\n')) target.remove_suffix(1);
  if (target.empty() || !plain_text(target) || is_blank(target.back())) return std::nullopt;
  const std::string git_dir = target.front() == '/' ? std::string(target) : joined(dir, target);
  if (!owned_by_me(git_dir, S_IFDIR) || !plain_head(joined(git_dir, "HEAD"))) return std::nullopt;
  struct stat st;
  if (::lstat(joined(git_dir, "config.worktree").c_str(), &st) == 0 || errno != ENOENT)
    return std::nullopt;
  std::string common;
  if (read_small_file(joined(git_dir, "commondir"), common) != Read::Done) return std::nullopt;
  if (common.ends_with('\n')) common.pop_back();
  if (common.empty() || !plain_text(common)) return std::nullopt;
  return checkout_of(common.front() == '/' ? common : joined(git_dir, common));
}

}  // namespace
}  // namespace git_files

std::optional<KnownCheckout> main_checkout_from_files() {
  using namespace git_files;
  if (!plain_environment()) return std::nullopt;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd) || cwd[0] != '/') return std::nullopt;
  std::string dir = cwd;
  struct stat here;
  if (::stat(dir.c_str(), &here) != 0) return std::nullopt;
  while (true) {
    struct stat st;
    if (::lstat(joined(dir, ".git").c_str(), &st) == 0) {
      // git stops at a folder another account owns ("dubious ownership").
      if (!owned_by_me(dir, S_IFDIR) || st.st_uid != ::geteuid()) return std::nullopt;
      if (S_ISDIR(st.st_mode)) return from_git_folder(dir);
      if (S_ISREG(st.st_mode)) return from_git_file(dir);
      return std::nullopt;
    }
    if (errno != ENOENT) return std::nullopt;
    // A folder that is itself a git folder (a bare repository, or inside
    // ".git") is found as one.
    if (::lstat(joined(dir, "HEAD").c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    if (dir == "/") return KnownCheckout{};
    const std::string parent = parent_of(dir);
    struct stat above;
    // git's search stops at a filesystem boundary.
    if (::stat(parent.c_str(), &above) != 0 || above.st_dev != here.st_dev) return std::nullopt;
    dir = parent;
  }
}

}  // namespace nolm::cli
