/*
 * Keeps a program's login entry as an XDG autostart file, and turns argument lists into command
 * lines. Text for an entry passes through two layers: join_command_line() quotes the arguments,
 * then write_login_item() adds the escapes of the file format. read_login_item() takes off only
 * the second layer, so it returns the joined line and not the separate arguments. Reading, writing
 * and removing all get their path from entry_path(), which checks the name first.
 */
#include "shared/login_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/home.h"
#include "base/os_error.h"

namespace nolm::shared {
namespace {

namespace fs = std::filesystem;

// Backslashes are counted rather than written at once, since how many are needed depends on the
// character that follows the run.
std::string quote_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes only need doubling where a quote follows them.
    if (c == '"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

// The caller's names are fixed words, but one that could leave the folder is
// refused all the same.
bool is_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Result<fs::path> autostart_dir() {
  // The XDG rules ignore a relative XDG_CONFIG_HOME.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
    return fs::path(config) / "autostart";
  auto home = home_dir();
  if (!home) return std::unexpected("could not resolve home directory");
  return *home / ".config" / "autostart";
}

Result<fs::path> entry_path(std::string_view name) {
  if (!is_entry_name(name)) return std::unexpected(with_cause("invalid login item name", name));
  fs::path dir = TRY(autostart_dir());
  return dir / (std::string(name) + ".desktop");
}

// Creates the folder and its missing parents, private to the user.
Result<void> make_dirs(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // A folder that exists already, the root included, is passed over with its permissions
    // unchanged.
    if (mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(os_error_text(errno));
  }
  return {};
}

// The escapes of a desktop-entry string value, then "%%" for a literal "%" in
// an Exec line. Blanks at either end are written "\s" so no reader trims them.
std::string escape_value(std::string_view text, bool exec) {
  // Both are npos when the text is empty or all blanks, in which case each blank is written as
  // "\s".
  std::size_t first = text.find_first_not_of(' ');
  std::size_t last = text.find_last_not_of(' ');
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += exec ? "%%" : "%";
        break;
      case ' ':
        // Only the outer blanks are escaped: " a b " becomes "\sa b\s".
        out += (first == std::string_view::npos || i < first || i > last) ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Undoes escape_value() for an Exec line in two passes, first the backslash escapes and then the
// doubled percent signs. Entries edited by hand are tolerated: an unknown escape keeps its
// backslash, a backslash at the very end stays, and so does a single "%".
std::string unescape_exec(std::string_view value) {
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '\\' || i + 1 == value.size()) {
      text += c;
      continue;
    }
    switch (value[++i]) {
      case 's':
        text += ' ';
        break;
      case 'n':
        text += '\n';
        break;
      case 't':
        text += '\t';
        break;
      case 'r':
        text += '\r';
        break;
      case '\\':
        text += '\\';
        break;
      default:
        text += '\\', text += value[i];
    }
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Skips the second sign of a pair: "100%%" gives "100%".
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return out;
}

// The Exec value of the "[Desktop Entry]" group, still escaped.
std::optional<std::string_view> exec_value(std::string_view contents) {
  bool in_entry = false;
  while (!contents.empty()) {
    std::size_t end = contents.find('\n');
    std::string_view line = contents.substr(0, end);
    contents = end == std::string_view::npos ? std::string_view() : contents.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      // Each header sets this anew, so an Exec line in another group, such as a desktop action, is
      // not taken for the entry's own.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry || line.starts_with('#')) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (key.ends_with(' ')) key.remove_suffix(1);
    if (key != "Exec") continue;
    std::string_view value = line.substr(eq + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    return value;
  }
  return std::nullopt;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    // A write may take only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string command_line(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += quote_argument(args[i]);
  }
  return out;
}

std::string join_command_line(const std::vector<std::string>& args) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    const std::string& arg = args[i];
    // An empty argument needs quotes, or it would vanish between the separating spaces.
    if (!arg.empty() && arg.find_first_of(kReserved) == std::string::npos) {
      out += arg;
      continue;
    }
    // Launchers such as dex take no escapes inside double quotes, so an
    // argument holding one of the four escaped characters goes unquoted,
    // every reserved character after a backslash, which they and GLib read
    // alike.
    if (arg.find_first_of("\"`$\\") != std::string::npos) {
      for (char c : arg) {
        if (kReserved.find(c) != std::string_view::npos) out += '\\';
        out += c;
      }
      continue;
    }
    out += '"';
    // Nothing in here needs an escape, since the four characters that would have taken the branch
    // above.
    out += arg;
    out += '"';
  }
  return out;
}

std::optional<std::string> read_login_item(std::string_view name) {
  auto path = entry_path(name);
  if (!path) return std::nullopt;
  int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string contents;
  char buffer[4096];
  bool failed = false;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      contents.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    failed = n < 0;
    break;
  }
  close(fd);
  // A read that fails midway gives none rather than a command cut short.
  if (failed) return std::nullopt;
  auto value = exec_value(contents);
  if (!value) return std::nullopt;
  std::string text = unescape_exec(*value);
  if (text.empty()) return std::nullopt;
  return text;
}

Result<void> write_login_item(std::string_view name, std::string_view text) {
  fs::path path = TRY(entry_path(name));
  TRY(make_dirs(path.parent_path()));

  std::string contents = "[Desktop Entry]\nType=Application\nName=";
  contents += escape_value(name, false);
  contents += "\nExec=";
  contents += escape_value(text, true);
  contents += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";

  // Written beside the entry and renamed over it, so a session starting now
  // never reads half an entry.
  fs::path temp = path;
  // The same folder means the same file system, which rename() needs to replace the entry in one
  // step.
  temp += ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  auto written = write_all(fd, contents);
  // close() can report a write error that came late. It is recorded only when nothing failed
  // before, so the first error is the one returned.
  if (close(fd) != 0 && written) written = std::unexpected(os_error_text(errno));
  if (written && rename(temp.c_str(), path.c_str()) != 0)
    written = std::unexpected(os_error_text(errno));
  // After a failure the old entry is still in place and only the temporary file goes.
  if (!written) unlink(temp.c_str());
  return written;
}

Result<void> remove_login_item(std::string_view name) {
  fs::path path = TRY(entry_path(name));
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(os_error_text(errno));
}

}  // namespace nolm::shared
