#include "apps_catalogue/desktop_entry.h"

#include <cstdlib>
#include <system_error>

#include "base/home.h"

namespace nolm::apps {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string unescape_value(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        // Not an escape of string values: left for the Exec rules.
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

std::vector<fs::path> split_dirs(const char* value) {
  std::vector<fs::path> out;
  std::string_view rest = value;
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Relative entries are invalid in these variables.
    if (!dir.empty() && dir.front() == '/') out.emplace_back(dir);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace

std::optional<DesktopEntry> parse_desktop_entry(std::string_view text) {
  DesktopEntry entry;
  bool in_group = false;
  bool seen_group = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == "[Desktop Entry]";
      seen_group = seen_group || in_group;
      continue;
    }
    if (!in_group) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string value = unescape_value(trim(line.substr(eq + 1)));
    if (key == "Type") {
      entry.type = value;
    } else if (key == "Name") {
      entry.name = value;
    } else if (key == "Hidden") {
      entry.hidden = value == "true";
    } else if (key == "TryExec") {
      entry.try_exec = value;
    } else if (key == "Exec") {
      entry.exec = value;
    } else if (key == "Icon") {
      entry.icon = value;
    }
  }
  if (!seen_group) return std::nullopt;
  return entry;
}

std::optional<std::vector<std::string>> split_exec(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\') {
        if (i + 1 == exec.size()) return std::nullopt;
        word += exec[++i];
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '"') {
      quoted = true;
    } else if (c == '\\') {
      if (i + 1 == exec.size()) return std::nullopt;
      word += exec[++i];
    } else {
      word += c;
    }
  }
  if (quoted) return std::nullopt;
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> expand_exec(const std::vector<std::string>& words,
                                     const ExecFields& fields, bool* used_files) {
  std::vector<std::string> out;
  bool used = false;
  auto first_file = [&]() -> std::optional<std::string> {
    if (!fields.files || fields.files->empty()) return std::nullopt;
    return fields.files->front();
  };
  for (const std::string& word : words) {
    if (word == "%F" || word == "%U") {
      used = true;
      if (fields.files) out.insert(out.end(), fields.files->begin(), fields.files->end());
      continue;
    }
    if (word == "%i") {
      if (!fields.icon.empty()) {
        out.push_back("--icon");
        out.push_back(fields.icon);
      }
      continue;
    }
    if (word.size() == 2 && word[0] == '%' && word[1] != '%' && word[1] != 'f' && word[1] != 'u' &&
        word[1] != 'c' && word[1] != 'k') {
      continue;  // a code that stands for nothing here, its word with it
    }
    std::string expanded;
    bool drop = false;
    for (size_t i = 0; i < word.size(); ++i) {
      if (word[i] != '%' || i + 1 == word.size()) {
        expanded += word[i];
        continue;
      }
      switch (word[++i]) {
        case '%':
          expanded += '%';
          break;
        case 'f':
        case 'u':
          used = true;
          if (auto file = first_file()) {
            expanded += *file;
          } else if (word.size() == 2) {
            drop = true;
          }
          break;
        case 'c':
          expanded += fields.name;
          break;
        case 'k':
          expanded += fields.entry_file.native();
          break;
        default:
          break;
      }
    }
    if (!drop) out.push_back(std::move(expanded));
  }
  if (used_files) *used_files = used;
  return out;
}

std::vector<fs::path> application_dirs() {
  std::vector<fs::path> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && data_home[0] == '/') {
    dirs.emplace_back(data_home);
  } else if (auto home = home_dir()) {
    dirs.push_back(*home / ".local/share");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::vector<fs::path> system =
      split_dirs(data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share");
  dirs.insert(dirs.end(), system.begin(), system.end());
  for (auto& dir : dirs) dir /= "applications";
  return dirs;
}

std::optional<fs::path> find_desktop_file(std::string_view id) {
  for (const fs::path& dir : application_dirs()) {
    std::error_code ec;
    fs::path file = dir / id;
    if (fs::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

}  // namespace nolm::apps
