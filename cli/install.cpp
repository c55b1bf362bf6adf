/*
 * Sets a machine up from the command line: it looks for each tool in a fixed table, installs the
 * chosen missing ones, prints sign-in hints and starts the background server. The choice comes
 * from the names given, or else from a checklist drawn on the console, or with neither there is
 * only a warning. Installers run one after another, and a failed one is reported without stopping
 * the rest. Cancelling the checklist or failing to start the server makes the command fail. The
 * checklist shares the saved terminal state with a signal handler, so the order of saving and
 * restoring matters.
 */
#include "cli/install.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include <CLI/CLI.hpp>

#include "base/home.h"
#include "cli/command.h"
#include "cli/helpers.h"
#include "cli/output.h"
#include "cli/process.h"
#include "cli/server.h"
#include "cli/values.h"
#include "shared/agent_packages.h"

namespace nolm::cli {

namespace fs = std::filesystem;

namespace {

// Browser also goes through apt but picks its package names at install time. None means there is
// only a guide to point to.
enum class Installer { Apt, Browser, Npm, None };

// The id is what --tools accepts and what the special cases below compare with, so renaming one
// means changing those too.
struct Tool {
  std::string_view id;
  std::string_view name;     // display name
  std::string_view program;  // empty: found by its libraries
  Installer installer;
  std::string_view source;  // the apt or npm package
  std::string_view guide;   // where the maker says how to install it
  std::string_view hint;    // sign-in, when the program is found
};

// Detection, choice and install order.
constexpr Tool kTools[] = {
    {"git", "git", "git", Installer::Apt, "git", "", ""},
    {"gh", "GitHub CLI", "gh", Installer::Apt, "gh", "", "gh auth login"},
    {"claude_code", "Claude Code", "claude", Installer::Npm, shared::kClaudeCodePackage,
     shared::kClaudeGuide, "claude auth login"},
    {"codex", "Codex", "codex", Installer::Npm, shared::kCodexPackage, shared::kCodexGuide,
     "codex login"},
    {"pi", "pi", "pi", Installer::Npm, shared::kPiPackage, shared::kPiGuide, ""},
    {"fx", "fx", "fx", Installer::None, "", shared::kFxGuide, "fx login"},
    {"grok", "Grok Build", "grok", Installer::None, "", shared::kGrokGuide, "grok login"},
    {"opencode", "OpenCode", "opencode", Installer::None, "", shared::kOpencodeGuide,
     "opencode auth login"},
    {"browser", "Browser libraries", "", Installer::Browser, "", "", ""},
    {"ffmpeg", "ffmpeg", "ffmpeg", Installer::Apt, "ffmpeg", "", ""},
};

// The shared libraries the session browser loads, with their apt packages
// (the newer name first), and those whose name never changed.
const AptLibrary kBrowserLibraries[] = {
    {"libasound.so.2", {"libasound2t64", "libasound2"}},
    {"libatk-1.0.so.0", {"libatk1.0-0t64", "libatk1.0-0"}},
    {"libatk-bridge-2.0.so.0", {"libatk-bridge2.0-0t64", "libatk-bridge2.0-0"}},
    {"libcups.so.2", {"libcups2t64", "libcups2"}},
    {"libgtk-3.so.0", {"libgtk-3-0t64", "libgtk-3-0"}},
};
// Separated by spaces because the text becomes the starting value of the shell variable pkgs. Each
// package here has its library in kBrowserFiles, in the same order, and a change to one list needs
// the same change in the other.
constexpr std::string_view kBrowserPackages =
    "libnss3 libgbm1 libxkbcommon0 libxcomposite1 libxdamage1 libxrandr2 libpango-1.0-0 libdrm2";
constexpr std::string_view kBrowserFiles[] = {
    "libnss3.so",      "libgbm.so.1",    "libxkbcommon.so.0", "libXcomposite.so.1",
    "libXdamage.so.1", "libXrandr.so.2", "libpango-1.0.so.0", "libdrm.so.2"};

constexpr std::string_view kGreenDiamond = "\x1b[32m\u25c7\x1b[0m";
constexpr std::string_view kYellowTriangle = "\x1b[33m\u25b2\x1b[0m";
constexpr std::string_view kCyanBullet = "\x1b[36m\u25cf\x1b[0m";
constexpr std::string_view kCyanDiamond = "\x1b[36m\u25c6\x1b[0m";
constexpr std::string_view kCyanBar = "\x1b[36m\u2502\x1b[0m";
constexpr std::string_view kCyanCorner = "\x1b[36m\u2514\x1b[0m";
constexpr std::string_view kGreenBox = "\x1b[32m\u25fc\x1b[0m";
constexpr std::string_view kCyanBox = "\x1b[36m\u25fb\x1b[0m";
constexpr std::string_view kDimBox = "\x1b[2m\u25fb\x1b[0m";
constexpr std::string_view kRedSquare = "\x1b[31m\u25a0\x1b[0m";
constexpr std::string_view kTopCorner = "\x1b[90m\u250c\x1b[0m";
constexpr std::string_view kBottomCorner = "\x1b[90m\u2514\x1b[0m";

std::string s(std::string_view text) { return std::string(text); }

void print_step(std::string_view title, std::string_view detail) {
  std::string text = s(kBar) + "\n" + s(kGreenDiamond) + "  " + s(title) + "\n";
  if (!detail.empty()) text += s(kBar) + "  " + on_bar(detail) + "\n";
  out(text);
}

void print_warning(std::string_view warning) {
  out(s(kBar) + "\n" + s(kYellowTriangle) + "  " + on_bar(warning) + "\n");
}

// PATH comes first, so the user's own order wins. The home folders follow because a fresh install
// may land in one that this process's PATH lacks; the npm installs below go to ~/.local/bin. Empty
// PATH entries, which a shell reads as the current folder, are skipped.
std::vector<fs::path> search_folders() {
  std::vector<fs::path> folders;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (true) {
      const auto colon = rest.find(':');
      std::string_view part = rest.substr(0, colon);
      if (!part.empty()) folders.emplace_back(part);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (auto home = home_dir()) {
    for (const char* folder : {".local/bin", ".grok/bin", ".pi/agent/bin", ".opencode/bin",
                               ".bun/bin", ".npm-global/bin"})
      folders.push_back(*home / folder);
  }
  return folders;
}

std::optional<fs::path> find_program(std::string_view program) {
  return find_in_folders(search_folders(), program);
}

// One missing library makes the whole set count as missing. The folders cover the Debian layout
// for both processor types and the plain lib and lib64 ones, and a library may be in any of them.
bool browser_libraries_present() {
  const std::vector<fs::path> folders = {"/lib/x86_64-linux-gnu",
                                         "/usr/lib/x86_64-linux-gnu",
                                         "/lib/aarch64-linux-gnu",
                                         "/usr/lib/aarch64-linux-gnu",
                                         "/lib64",
                                         "/usr/lib64",
                                         "/lib",
                                         "/usr/lib"};
  auto present = [&](std::string_view file) { return find_in_folders(folders, file).has_value(); };
  for (const auto& library : kBrowserLibraries)
    if (!present(library.file)) return false;
  for (std::string_view file : kBrowserFiles)
    if (!present(file)) return false;
  return true;
}

bool installed(const Tool& tool) {
  if (tool.program.empty()) return browser_libraries_present();
  return find_program(tool.program).has_value();
}

// The terminal in raw mode while the checklist is drawn, put back on every
// way out: a return, an error, SIGINT or SIGTERM.
struct SavedTerminal {
  int fd = -1;
  termios saved{};
};
// An fd of -1 means there is nothing to put back. There is one slot, so only one RawTerminal may
// be active at a time.
SavedTerminal g_saved;  // read by the signal handler

// Runs inside the signal handler too, so it keeps to write and tcsetattr, which are
// async-signal-safe; no allocation or stdio may be added. The sequence shows the cursor again,
// which frame() hides.
void restore_terminal() {
  if (g_saved.fd < 0) return;
  static constexpr char kShow[] = "\x1b[?25h";
  ssize_t ignored = ::write(g_saved.fd, kShow, sizeof kShow - 1);
  (void)ignored;
  ::tcsetattr(g_saved.fd, TCSANOW, &g_saved.saved);
}

// After the terminal is put back, the signal is raised again with its default action, so the
// process still ends by that signal and its parent can tell.
void on_signal(int signal) {
  restore_terminal();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

class RawTerminal {
 public:
  static Result<RawTerminal> enter(int fd) {
    termios mode{};
    if (::tcgetattr(fd, &mode) != 0)
      return std::unexpected(std::string("could not read the terminal's settings"));
    // Filled before the handlers are installed, so a signal arriving at once already finds the
    // settings to restore.
    g_saved = {fd, mode};
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // Made before the mode changes, so that if tcsetattr fails below, its destructor puts back the
    // handlers and the settings.
    RawTerminal raw(fd);
    ::sigaction(SIGINT, &action, &raw.old_int_);
    ::sigaction(SIGTERM, &action, &raw.old_term_);
    // Without ISIG, Ctrl-C arrives as byte 3 for choose() to handle instead of as SIGINT. Without
    // ICANON and ECHO, keys come at once and are not printed; without ICRNL, Enter stays "\r".
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
    // A read waits for at least one byte, with no time limit.
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &mode) != 0)
      return std::unexpected(std::string("could not set up the terminal"));
    return raw;
  }
  // The source is left with fd -1, so returning the object from enter() does not restore the
  // terminal when the local copy is destroyed.
  RawTerminal(RawTerminal&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), old_int_(other.old_int_), old_term_(other.old_term_) {}
  ~RawTerminal() {
    if (fd_ < 0) return;
    // The terminal goes back first, while the handlers still stand, and the slot is emptied last,
    // so a signal in between can still restore it.
    restore_terminal();
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    g_saved.fd = -1;
  }

 private:
  explicit RawTerminal(int fd) : fd_(fd) {}
  int fd_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// A terminal may take only part of the text, so the rest is written again until nothing is left.
Result<void> write_console(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("could not write to the terminal"));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

struct Item {
  std::string label;
  bool chosen = false;
};

// Moves up over the last frame and clears from there down. A frame has a bar, a title, one line
// per item and a corner: 4 items make 7 lines. A line added to frame() must be counted here.
std::string replace_frame(size_t items) {
  return "\x1b[" + std::to_string(items + 3) + "A\r\x1b[J";
}

std::string frame(const std::vector<Item>& items, size_t cursor) {
  std::string text = "\x1b[?25l" + s(kBar) + "\r\n" + s(kCyanDiamond) +
                     "  Install what is missing " + s(kDim) + "(space to pick, enter to install)" +
                     s(kReset) + "\r\n";
  for (size_t i = 0; i < items.size(); ++i) {
    const bool here = i == cursor;
    // A ticked box looks the same with or without the cursor on it; there only the label,
    // undimmed, shows where the cursor is.
    std::string_view box = items[i].chosen ? kGreenBox : here ? kCyanBox : kDimBox;
    std::string label = here ? items[i].label : s(kDim) + items[i].label + s(kReset);
    text += s(kCyanBar) + "  " + s(box) + " " + label + "\r\n";
  }
  return text + s(kCyanCorner) + "\r\n";
}

// The checklist: the chosen items' indexes, or "cancelled".
Result<std::vector<size_t>> choose(int fd, std::vector<Item> items) {
  // Held until the function returns, so the failed reads and writes below also restore the
  // terminal.
  RawTerminal raw = TRY(RawTerminal::enter(fd));
  size_t cursor = 0;
  bool cancelled = false;
  TRY(write_console(fd, frame(items, cursor)));
  while (true) {
    char bytes[3];
    size_t got = 0;
    // A byte at a time: keys typed faster than they are read come in one
    // read, and each is a key of its own.
    while (got < 3) {
      ssize_t n = ::read(fd, bytes + got, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(std::string("could not read the terminal"));
      got += static_cast<size_t>(n);
      const std::string_view read(bytes, got);
      // Reading goes on only while the bytes could still begin an arrow key: "\x1b", "\x1b[", then
      // "\x1b[A" for up. An ordinary key ends it after one byte.
      if (read != "\x1b" && read != "\x1b[") break;
    }
    const std::string_view key(bytes, got);
    // Searched for anywhere in the key, so Ctrl-C pressed after Esc, read as "\x1b\x03", still
    // cancels.
    if (key.find('\x03') != std::string_view::npos || key == "q") {
      cancelled = true;
      break;
    }
    if (key == "\r" || key == "\n") break;
    if (key == " ") {
      items[cursor].chosen = !items[cursor].chosen;
    } else if (key == "j" || key == "\x1b[B") {
      cursor = (cursor + 1) % items.size();
    } else if (key == "k" || key == "\x1b[A") {
      // The size is added before subtracting because the index is unsigned: from 0 with 3 items
      // this gives 2, the last one. Both moves need at least one item, and the caller asks only
      // when something is missing.
      cursor = (cursor + items.size() - 1) % items.size();
    }
    TRY(write_console(fd, replace_frame(items.size()) + frame(items, cursor)));
  }
  std::vector<size_t> chosen;
  std::string labels;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].chosen) continue;
    chosen.push_back(i);
    labels += (labels.empty() ? "" : ", ") + items[i].label;
  }
  if (cancelled) labels = "cancelled";
  if (labels.empty()) labels = "nothing";
  // The frame gives way to a short summary that stays on screen. Picking nothing is a valid answer
  // and returns an empty list.
  TRY(write_console(fd, replace_frame(items.size()) + s(kBar) + "\r\n" +
                            s(cancelled ? kRedSquare : kGreenDiamond) +
                            "  Install what is missing\r\n" + s(kBar) + "  " + s(kDim) + labels +
                            s(kReset) + "\r\n"));
  // An error rather than an empty list, so the caller stops here and does not go on to start the
  // server.
  if (cancelled) return std::unexpected(std::string("cancelled"));
  return chosen;
}

// As the administrator: sudo when not root, and without a terminal sudo
// may not ask.
std::vector<std::string> as_admin(std::string command, bool interactive) {
  // Built from the back: without root or a terminal it ends up as sudo, -n, sh, -c and the
  // command. The whole command is one argument, so its && and variables are handled by the shell
  // running as root.
  std::vector<std::string> argv{"sh", "-c", std::move(command)};
  if (::geteuid() == 0) return argv;
  if (!interactive) argv.insert(argv.begin(), "-n");
  argv.insert(argv.begin(), "sudo");
  return argv;
}

// The failure's reason, or nothing once it installed.
std::optional<std::string> run_installer(const Tool& tool, const std::optional<Console>& console) {
  std::vector<std::string> argv;
  switch (tool.installer) {
    case Installer::None:
      return "no installer here; see " + s(tool.guide);
    case Installer::Apt:
    case Installer::Browser: {
      if (!find_program("apt-get"))
        return std::string("this installs with apt alone; use your package manager");
      std::string command;
      if (tool.installer == Installer::Apt) {
        // The variable keeps package set-up from asking questions. Set inside the command, it
        // reaches apt-get whatever sudo does to the environment.
        command =
            "apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y " + s(tool.source);
      } else {
        // The fixed packages start the list and each snippet adds one more. The braces tie all the
        // following steps to the update; without them, those after the first semicolon would run
        // even when it failed.
        command = "apt-get update && pkgs=\"" + s(kBrowserPackages) + "\" && { ";
        for (const auto& library : kBrowserLibraries) command += apt_pick_snippet(library);
        command += "DEBIAN_FRONTEND=noninteractive apt-get install -y $pkgs; }";
      }
      argv = as_admin(std::move(command), console.has_value());
      break;
    }
    case Installer::Npm: {
      auto home = home_dir();
      if (!home) return std::string("could not resolve your home directory");
      auto npm = find_program("npm");
      if (!npm) return "npm is missing; install Node.js, or see " + s(tool.guide);
      // The pinned package, which npm checks against its recorded digest,
      // rather than a fetched script that nothing checks.
      argv = {npm->string(), "install",   "--global",    "--prefix", (*home / ".local").string(),
              "--no-audit",  "--no-fund", s(tool.source)};
      break;
    }
  }
  // The child gets a copy of the console, so a sudo prompt can be answered even when this
  // command's own input is a pipe. The copy belongs to this function and is closed once the child
  // has ended.
  const int in = console_stdin(console);
  Ended ended = run_attached(argv, in);
  if (in >= 0) ::close(in);
  if (ended.succeeded()) return std::nullopt;
  return end_reason(ended);
}

// Nothing means no hint is needed. Where the tool has a status command, exit code 0 counts as
// signed in; other tools with a hint show it each time, since nothing here checks them.
std::optional<std::string> sign_in_hint(const Tool& tool, const fs::path& program) {
  const std::string path = program.string();
  if (tool.id == "claude_code" || tool.id == "gh")
    return command_succeeds(path, "auth", "status") ? std::nullopt
                                                    : std::optional<std::string>(s(tool.hint));
  if (tool.id == "codex")
    return command_succeeds(path, "login", "status") ? std::nullopt
                                                     : std::optional<std::string>(s(tool.hint));
  if (tool.id == "pi") {
    Captured version = run_captured({path, "--version"});
    if (version.exit_code < 0) return std::string("pi");
    return pi_needs_provider(version.out) ? "pi auth login <provider>" : "pi";
  }
  if (!tool.hint.empty()) return s(tool.hint);
  return std::nullopt;
}

std::string ids_list() {
  std::string ids;
  for (const Tool& tool : kTools) ids += (ids.empty() ? "" : ", ") + s(tool.id);
  return ids;
}

}  // namespace

// True for versions above 1.5.0: "v1.5.1" and "2.0.0" pass, while "1.5.0" and "0.9.9" do not.
// Three numeric pieces are required, so "1.5" and "1.5.1-beta" give false; pieces after the third
// are ignored.
bool pi_needs_provider(std::string_view version) {
  const auto first = version.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  version.remove_prefix(first);
  // The text has a non-blank character by now, so the search from the end finds one and the length
  // is valid.
  version = version.substr(0, version.find_last_not_of(" \t\r\n") + 1);
  while (version.starts_with('v')) version.remove_prefix(1);
  VersionPieces pieces(version);
  uint64_t parts[3];
  for (auto& part : parts) {
    VersionPiece piece = next_version_number(pieces);
    if (piece.kind != VersionPiece::Kind::Number) return false;
    part = piece.number;
  }
  // A piece decides as soon as it differs from 1 or 5, so later pieces count only when the earlier
  // ones are equal.
  if (parts[0] != 1) return parts[0] > 1;
  if (parts[1] != 5) return parts[1] > 5;
  return parts[2] > 0;
}

Result<void> install_missing_tools(const std::vector<std::string>& named) {
  // Every name is checked before anything is printed or installed, so one mistyped id in a list
  // changes nothing on the machine.
  for (const std::string& id : named) {
    bool known = false;
    for (const Tool& tool : kTools) known = known || tool.id == id;
    if (!known) return std::unexpected("unknown tool " + id + "; pick from " + ids_list());
  }
  out(s(kTopCorner) + "  Nolm setup\n");
  std::vector<const Tool*> missing;
  std::string found;
  for (const Tool& tool : kTools) {
    if (installed(tool)) {
      found += (found.empty() ? "" : ", ") + s(tool.name);
    } else {
      missing.push_back(&tool);
    }
  }
  if (!found.empty()) print_step("Found", found);

  // Opened even when tools are named, because the installers use it for their input and sudo may
  // ask for a password only when it is there.
  std::optional<Console> console = Console::open();
  std::vector<const Tool*> chosen;
  if (missing.empty() || !named.empty()) {
    // Walking the missing tools keeps the table's install order whatever order the names came in.
    // A name given twice installs once, and a tool already present is passed over.
    for (const Tool* tool : missing)
      for (const std::string& id : named)
        if (tool->id == id) {
          chosen.push_back(tool);
          break;
        }
  } else if (console) {
    std::vector<Item> items;
    for (const Tool* tool : missing) {
      // Ticked from the start, so pressing Enter at once installs git alone.
      if (tool->id == "git") {
        items.push_back({"git " + s(kDim) + "(Nolm needs it)" + s(kReset), true});
      } else {
        items.push_back({s(tool->name), false});
      }
    }
    // The checklist writes straight to the terminal's descriptor and redraws by counting lines
    // upward, so text still buffered for stdout has to come out first.
    std::fflush(stdout);
    // Items were added one for each missing tool in the same order, so an index into one list fits
    // the other.
    for (size_t index : TRY(choose(console->fd(), std::move(items))))
      chosen.push_back(missing[index]);
  } else {
    std::string ids;
    for (const Tool* tool : missing) ids += (ids.empty() ? "" : ", ") + s(tool->id);
    print_warning("Not installed: " + ids + "\n" + s(kDim) +
                  "No terminal to ask in. Run nolm server install, or name them with --tools" +
                  s(kReset));
  }

  for (const Tool* tool : chosen) {
    out(s(kBar) + "\n" + s(kCyanBullet) + "  Installing " + s(tool->name) + "\n");
    // The installer writes to the terminal itself, so the heading must be out before it starts.
    std::fflush(stdout);
    if (auto failed = run_installer(*tool, console)) {
      // A successful exit is not taken as proof: the tool is looked up again, and one that landed
      // outside the searched folders gets a warning instead.
      print_warning(s(tool->name) + " did not install: " + *failed);
    } else if (installed(*tool)) {
      print_step(s(tool->name) + " installed", "");
    } else {
      print_warning(s(tool->name) + " installed, but not where nolm can see it yet");
    }
  }

  // The agents' sign-ins, then gh's.
  std::string hints;
  // Looks the program up afresh, so tools installed a moment ago get their hints as well. The
  // browser libraries have no program and are left out.
  auto add_hint = [&](const Tool& tool) {
    if (tool.program.empty()) return;
    auto program = find_program(tool.program);
    if (!program) return;
    if (auto hint = sign_in_hint(tool, *program)) hints += (hints.empty() ? "" : "\n") + *hint;
  };
  for (const Tool& tool : kTools)
    if (tool.installer == Installer::Npm || tool.installer == Installer::None) add_hint(tool);
  // Chosen by position: gh must stay second in kTools, or another tool's hint appears here.
  add_hint(kTools[1]);
  if (!hints.empty()) print_step("Sign in where you have not yet", hints);

  // A failure from this check is taken to mean that the app runs the server here, so the set-up
  // ends well without starting a second one.
  if (!refuse_if_app()) {
    out(s(kBottomCorner) + "  Done. The Nolm app runs this machine's server.\n");
    return {};
  }
  auto started = start_background_server();
  if (!started) {
    print_warning(started.error());
    out(s(kBottomCorner) + "\n");
    // The detailed reason has been printed as a warning, so the returned error is short. Tools
    // that did not install do not affect the result; a server that does not start does.
    return std::unexpected(std::string("the server is not running"));
  }
  print_step("Server running in the background", *started);
  out(s(kBottomCorner) + "  Done.\n");
  return {};
}

namespace {

// Shared by both commands. "--tools git,gh" and "--tools git --tools gh" mean the same, since
// values split at commas and repeats are all kept.
Runner declare_install(CLI::App& app) {
  auto tools = [&app](const char* name, std::string_view help) {
    return option(app, name, help)
        ->type_name("TOOL")
        ->delimiter(',')
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };
  CLI::Option* named = tools("--tools",
                             "Install these without asking, which is how a run with no terminal "
                             "installs anything: git, gh, claude_code, codex, pi, fx, grok, "
                             "opencode, and on Linux browser and ffmpeg");
  // The empty group keeps this spelling out of the help while it still works.
  CLI::Option* alias = tools("--install", "")->group("");
  // Runs after parsing, so it copies the option pointers and reads their values only then. They
  // belong to the CLI app, which must still exist at that point.
  return [=] {
    Install install;
    // Both spellings add up.
    for (CLI::Option* o : {named, alias}) {
      if (o->count() == 0) continue;
      for (const auto& value : o->as<std::vector<std::string>>()) install.tools.push_back(value);
    }
    return install_missing_tools(install.tools);
  };
}

}  // namespace

void declare_server_install(Commands& commands) {
  commands.add({.path = "server install",
                .about = "Install what this machine is missing to run Nolm, then start the server "
                         "in the background",
                .declare = declare_install});
}

void declare_setup(Commands& commands) {
  commands.add({.path = "setup", .hidden = true, .declare = declare_install});
}

}  // namespace nolm::cli
