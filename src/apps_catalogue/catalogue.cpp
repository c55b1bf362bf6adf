#include "apps_catalogue/catalogue.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "apps_catalogue/desktop_entry.h"
#include "base/base64.h"
#include "platform/launch_app.h"
#include "runtime/blocking.h"
#include "store/json_file.h"

namespace nolm::apps {

namespace fs = std::filesystem;

namespace {

struct Row {
  std::string_view name;
  AppKind kind;
  bool folders;
  // The desktop-file ids that stand for the app here, tried in order; none
  // for an app with no Linux program.
  std::array<std::string_view, 2> ids;
  // The file manager's flag that opens a file's folder with the file chosen.
  std::string_view select = {};
};

constexpr AppKind kEdit = AppKind::editor;
constexpr AppKind kTerm = AppKind::terminal;
constexpr AppKind kFiles = AppKind::files;

// The fixed catalogue, in the order it is answered.
constexpr Row KNOWN_APPS[] = {
    {"VS Code", kEdit, true, {"code.desktop"}},
    {"VS Code Insiders", kEdit, true, {"code-insiders.desktop"}},
    {"Cursor", kEdit, true, {"cursor.desktop"}},
    {"Windsurf", kEdit, true, {"windsurf.desktop"}},
    {"Zed", kEdit, true, {"dev.zed.Zed.desktop", "zed.desktop"}},
    {"Sublime Text", kEdit, true, {"sublime_text.desktop"}},
    {"IntelliJ IDEA", kEdit, true, {"jetbrains-idea.desktop"}},
    {"IntelliJ IDEA CE", kEdit, true, {"jetbrains-idea-ce.desktop"}},
    {"WebStorm", kEdit, true, {"jetbrains-webstorm.desktop"}},
    {"PyCharm", kEdit, true, {"jetbrains-pycharm.desktop"}},
    {"PyCharm CE", kEdit, true, {"jetbrains-pycharm-ce.desktop"}},
    {"GoLand", kEdit, true, {"jetbrains-goland.desktop"}},
    {"RustRover", kEdit, true, {"jetbrains-rustrover.desktop"}},
    {"CLion", kEdit, true, {"jetbrains-clion.desktop"}},
    {"PhpStorm", kEdit, true, {"jetbrains-phpstorm.desktop"}},
    {"RubyMine", kEdit, true, {"jetbrains-rubymine.desktop"}},
    {"DataGrip", kEdit, true, {"jetbrains-datagrip.desktop"}},
    {"Android Studio", kEdit, true, {"jetbrains-studio.desktop", "android-studio.desktop"}},
    {"WezTerm", kTerm, true, {"org.wezfurlong.wezterm.desktop"}},
    {"Alacritty", kTerm, true, {"Alacritty.desktop", "alacritty.desktop"}},
    {"Notepad++", kEdit, false, {}},
    {"Windows Terminal", kTerm, true, {}},
    {"PowerShell", kTerm, true, {}},
    {"Windows PowerShell", kTerm, true, {}},
    {"Command Prompt", kTerm, true, {}},
    {"Git Bash", kTerm, true, {}},
    {"File Explorer", kFiles, true, {}},
    {"Zed Preview", kEdit, true, {"dev.zed.Zed-Preview.desktop"}},
    {"Nova", kEdit, true, {}},
    {"BBEdit", kEdit, true, {}},
    {"Xcode", kEdit, true, {}},
    {"VimR", kEdit, true, {}},
    {"MacVim", kEdit, true, {}},
    {"Kate", kEdit, true, {"org.kde.kate.desktop"}},
    {"Text Editor", kEdit, false, {"org.gnome.TextEditor.desktop"}},
    {"gedit", kEdit, false, {"org.gnome.gedit.desktop"}},
    {"GVim", kEdit, true, {"gvim.desktop"}},
    {"Emacs", kEdit, true, {"emacs.desktop"}},
    {"Ghostty", kTerm, true, {"com.mitchellh.ghostty.desktop"}},
    {"iTerm", kTerm, true, {}},
    {"Warp", kTerm, true, {"dev.warp.Warp.desktop"}},
    {"Terminal", kTerm, true, {}},
    {"Kitty", kTerm, true, {"kitty.desktop"}},
    {"Ptyxis", kTerm, true, {"org.gnome.Ptyxis.desktop"}},
    {"Console", kTerm, true, {"org.gnome.Console.desktop"}},
    {"GNOME Terminal", kTerm, true, {"org.gnome.Terminal.desktop"}},
    {"Konsole", kTerm, true, {"org.kde.konsole.desktop"}},
    {"Xfce Terminal", kTerm, true, {"xfce4-terminal.desktop"}},
    {"Tilix", kTerm, true, {"com.gexperts.Tilix.desktop"}},
    {"Terminator", kTerm, true, {"terminator.desktop"}},
    {"foot", kTerm, true, {"foot.desktop", "org.codeberg.dnkl.foot.desktop"}},
    {"XTerm", kTerm, true, {"debian-xterm.desktop", "xterm.desktop"}},
    {"Files", kFiles, true, {"org.gnome.Nautilus.desktop"}, "--select"},
    {"Nemo", kFiles, true, {"nemo.desktop"}},
    {"Dolphin", kFiles, true, {"org.kde.dolphin.desktop"}, "--select"},
    {"Thunar", kFiles, true, {"thunar.desktop", "Thunar.desktop"}},
    {"Caja", kFiles, true, {"caja-browser.desktop", "caja.desktop"}},
    {"PCManFM", kFiles, true, {"pcmanfm.desktop"}},
};
static_assert(std::size(KNOWN_APPS) == 58);

// An app of the latest listing: what open_in_app may run for its path.
struct Found {
  const Row* row;
  std::vector<std::string> words;  // the Exec line, split
  std::string icon;
  std::string name;
  fs::path entry_file;
};

struct Icons {
  std::mutex lock;  // guards by_path
  std::map<std::string, std::optional<std::string>> by_path;
  IconRenderer renderer;  // guarded by lock
};
Icons& APP_ICONS() {
  static auto* i = new Icons();
  return *i;
}

struct LastCatalogue {
  std::mutex lock;  // guards apps
  std::map<std::string, Found> apps;
};
LastCatalogue& APP_KINDS() {
  static auto* c = new LastCatalogue();
  return *c;
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// A program word as the entry names it: a path, or a name on this
// process's PATH.
std::optional<fs::path> resolve_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (is_executable_file(program)) return fs::path(program);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / program;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// The row's program, from the first of its ids that counts.
std::optional<std::pair<fs::path, Found>> find_row(const Row& row) {
  for (std::string_view id : row.ids) {
    if (id.empty()) continue;
    auto file = find_desktop_file(id);
    if (!file) continue;
    auto text = store::read_text_blocking(*file);
    if (!text || !*text) continue;
    auto entry = parse_desktop_entry(**text);
    if (!entry || entry->type != "Application" || entry->hidden) continue;
    auto words = split_exec(entry->exec);
    if (!words || words->empty()) continue;
    auto program = resolve_program(entry->try_exec.empty() ? words->front() : entry->try_exec);
    if (!program) continue;
    return std::pair{*program, Found{&row, std::move(*words), entry->icon, entry->name, *file}};
  }
  return std::nullopt;
}

std::optional<std::string> app_icon_url(const std::string& path, const std::string& icon) {
  Icons& cache = APP_ICONS();
  IconRenderer renderer;
  {
    std::lock_guard guard(cache.lock);
    if (auto it = cache.by_path.find(path); it != cache.by_path.end()) return it->second;
    renderer = cache.renderer;
  }
  // Drawn without the lock: two listings may draw one icon twice, alike.
  std::optional<std::string> url;
  if (renderer && !icon.empty()) {
    if (auto png = renderer(icon)) url = "data:image/png;base64," + base64_encode(*png);
  }
  std::lock_guard guard(cache.lock);
  cache.by_path[path] = url;
  return url;
}

std::string label_of(const std::string& app_path) {
  std::string name = fs::path(app_path).filename().native();
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.erase(dot);
  return name;
}

std::optional<Found> catalogued(const std::string& app_path) {
  LastCatalogue& last = APP_KINDS();
  std::lock_guard guard(last.lock);
  auto it = last.apps.find(app_path);
  if (it == last.apps.end()) return std::nullopt;
  return it->second;
}

bool has_word_starting(const std::vector<std::string>& words, size_t from, std::string_view head) {
  for (size_t i = from; i < words.size(); ++i) {
    if (words[i].starts_with(head)) return true;
  }
  return false;
}

}  // namespace

void set_icon_renderer(IconRenderer renderer) {
  Icons& cache = APP_ICONS();
  std::lock_guard guard(cache.lock);
  cache.renderer = std::move(renderer);
}

std::vector<OpenApp> scan_installed_apps() {
  std::vector<OpenApp> apps;
  std::map<std::string, Found> found;
  for (const Row& row : KNOWN_APPS) {
    auto hit = find_row(row);
    if (!hit) continue;
    std::string path = hit->first.native();
    if (found.contains(path)) continue;
    apps.push_back({path, std::string(row.name), row.kind, std::nullopt, row.folders});
    found.emplace(path, std::move(hit->second));
  }
  for (auto& app : apps) app.icon = app_icon_url(app.path, found.at(app.path).icon);
  LastCatalogue& last = APP_KINDS();
  std::lock_guard guard(last.lock);
  last.apps = std::move(found);
  return apps;
}

std::vector<std::string> terminal_launch_args(std::string_view program, const std::string& folder) {
  std::string name = fs::path(program).filename().native();
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* equals :
       {"gnome-terminal", "kgx", "ptyxis", "xfce4-terminal", "tilix", "terminator", "foot"}) {
    if (name == equals) return {"--working-directory=" + folder};
  }
  if (name == "konsole") return {"--workdir", folder};
  if (name == "kitty") return {"--directory", folder};
  if (name == "alacritty") return {"--working-directory", folder};
  if (name == "wezterm" || name == "wezterm-gui") return {"start", "--cwd", folder};
  return {};
}

Result<AppLaunch> plan_open_in_app(const std::string& app_path, const std::string& path) {
  auto app = catalogued(app_path);
  if (!app) {
    (void)scan_installed_apps();
    app = catalogued(app_path);
  }
  if (!app) return std::unexpected(app_path + " is no longer installed");

  std::error_code ec;
  const bool is_folder = fs::is_directory(path, ec);
  std::string folder;
  if (is_folder) {
    folder = path;
  } else if (fs::path parent = fs::path(path).parent_path();
             !parent.empty() && fs::is_directory(parent, ec)) {
    folder = parent.native();
  } else {
    return std::unexpected(path + " does not exist");
  }

  ExecFields fields;
  fields.icon = app->icon;
  fields.name = app->name;
  fields.entry_file = app->entry_file;
  bool used_files = false;
  std::vector<std::string> argv;
  switch (app->row->kind) {
    case AppKind::editor: {
      fields.files = std::vector<std::string>{path};
      argv = expand_exec(app->words, fields, &used_files);
      if (!used_files) argv.push_back(path);
      break;
    }
    case AppKind::terminal: {
      argv = expand_exec(app->words, fields);
      auto flag = terminal_launch_args(app_path, folder);
      // An Exec that already names the flag (wezterm's "start --cwd .")
      // opens in the working folder by itself.
      if (!flag.empty()) {
        const std::string head = flag.front().substr(0, flag.front().find('=') + 1);
        if (!has_word_starting(argv, 1, head.empty() ? flag.front() : head))
          argv.insert(argv.end(), flag.begin(), flag.end());
      }
      break;
    }
    case AppKind::files: {
      const bool select = !is_folder && !app->row->select.empty();
      const std::string target = is_folder || select ? path : folder;
      fields.files = std::vector<std::string>{target};
      argv = expand_exec(app->words, fields, &used_files);
      if (!used_files) argv.push_back(target);
      if (select) {
        // Just before the file, wherever the entry's code put it.
        for (size_t i = argv.size(); i-- > 1;) {
          if (argv[i] == target) {
            argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(i),
                        std::string(app->row->select));
            break;
          }
        }
      }
      break;
    }
  }
  return AppLaunch{label_of(app_path), std::move(argv), std::move(folder)};
}

boost::asio::awaitable<Result<>> open_in_app(std::string app_path, std::string path) {
  auto job = [&] { return plan_open_in_app(app_path, path); };
  auto plan_or = co_await runtime::spawn_blocking(job);
  auto plan_job = CO_TRY(std::move(plan_or));
  auto plan = CO_TRY(std::move(plan_job));
  AppLaunch launch = std::move(plan);
  std::string program = launch.argv.front();
  std::vector<std::string> arguments(launch.argv.begin() + 1, launch.argv.end());
  co_return co_await platform::launch_app(std::move(launch.label), std::move(program),
                                          std::move(arguments), std::move(launch.folder), false);
}

void reset_catalogue_for_tests() {
  {
    Icons& cache = APP_ICONS();
    std::lock_guard guard(cache.lock);
    cache.by_path.clear();
  }
  LastCatalogue& last = APP_KINDS();
  std::lock_guard guard(last.lock);
  last.apps.clear();
}

}  // namespace nolm::apps
