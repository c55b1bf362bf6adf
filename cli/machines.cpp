/*
 * Carries out the machine commands: each runner sends one request to the app, waits for the answer
 * and words it for the terminal. Adding a machine does more beforehand, as its command line is
 * rearranged so that a whole ssh line can be the address, and a web address needs a token from a
 * file or from stdin. While a token is typed at a terminal, echo is off, and the saved settings
 * are shared through globals with a signal handler that puts them back. The declarations at the
 * end tie the command names to the runners.
 */
#include "cli/machines.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include <CLI/CLI.hpp>

#include "base/os_error.h"
#include "base/unicode.h"
#include "cli/command.h"
#include "cli/helpers.h"
#include "cli/output.h"
#include "cli/pair.h"
#include "cli/wire.h"
#include "protocol/request.h"

namespace nolm::cli {

namespace {

namespace p = protocol;

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Tells an address that needs a token given here from an SSH login line. Only the start is
// compared, in lower case, so "ssh -p 2222 user@host" is a login line.
bool by_address(std::string_view address) {
  for (std::string_view scheme : {"ws://", "wss://", "http://", "https://"})
    if (address.starts_with(scheme)) return true;
  return false;
}

Result<std::string> read_token_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return std::unexpected("could not read " + path.string() + ": " + os_error_text(errno));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    return std::unexpected("could not read " + path.string() + ": " + os_error_text(errno));
  }
  // The text is returned as it stands in the file, with any line end it has.
  if (!is_valid_utf8(text))
    return std::unexpected("could not read " + path.string() + ": " + std::string(kNotUtf8));
  return text;
}

// The terminal's settings while echo is off, put back by the signal that
// ends the read as well.
struct termios g_saved_terminal;
// The terminal whose settings are saved in g_saved_terminal, or -1 when there is nothing to put
// back. Its type is one a signal handler may read while the main code writes it.
volatile sig_atomic_t g_terminal_fd = -1;

// Ends the process by the same signal after restoring the terminal. With the default action back
// in place, the raised signal is held until this handler returns and then takes effect, so the
// parent sees a death by that signal rather than a normal exit.
void put_echo_back(int sig) {
  if (g_terminal_fd >= 0) ::tcsetattr(g_terminal_fd, TCSANOW, &g_saved_terminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// EchoOff keeps one earlier action for each of these, at the same index.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Turns echo off for as long as it lives. The saved settings and the descriptor are globals, so
// only one may exist at a time.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    // If the settings can't be read, nothing is changed and g_terminal_fd stays -1, which makes
    // the destructor do nothing as well.
    if (::tcgetattr(fd, &g_saved_terminal) != 0) return;
    // Set after the settings are saved and before the handlers go in, so a handler that runs finds
    // both ready. Echo goes off last, when a signal can already undo it.
    g_terminal_fd = fd;
    struct sigaction action {};
    action.sa_handler = put_echo_back;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      ::sigaction(kEndingSignals[i], &action, &previous_[i]);
    struct termios quiet = g_saved_terminal;
    // ECHO is cleared in a copy, leaving the saved settings as they were found. TCSAFLUSH also
    // drops input typed before this point and not yet read.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the Enter still shows as a new line
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  EchoOff(const EchoOff&) = delete;
  ~EchoOff() {
    if (g_terminal_fd < 0) return;
    ::tcsetattr(g_terminal_fd, TCSANOW, &g_saved_terminal);
    // The handlers are still in place while the terminal is restored, so a signal arriving in
    // between still leaves echo on. Only then do the earlier actions return.
    g_terminal_fd = -1;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
  }

 private:
  struct sigaction previous_[std::size(kEndingSignals)]{};
};

// Reads a byte at a time, so that nothing after the line end is taken from the descriptor. The
// line end stays in the result.
Result<std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    ssize_t n = ::read(fd, &c, 1);
    // A signal that was handled without ending the process only interrupts the read, so it is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("could not read the token: " + os_error_text(errno));
    // End of input finishes the line without an error: "abc" with no line end gives "abc", and no
    // input at all gives an empty string.
    if (n == 0) break;
    line += c;
    if (c == '\n') break;
  }
  if (!is_valid_utf8(line)) {
    return std::unexpected("could not read the token: " + std::string(kNotUtf8));
  }
  return line;
}

// With two titles the list reads "a", "b" after "2 tasks". The caller checks that there is at
// least one.
std::string unfinished_warning(const p::ServerSummary& server) {
  const size_t count = server.unfinished.size();
  std::string titles;
  for (const auto& title : server.unfinished) {
    if (!titles.empty()) titles += ", ";
    titles += "\"" + title + "\"";
  }
  return "Warning: " + (count == 1 ? std::string("1 task") : std::to_string(count) + " tasks") +
         " on " + server.name +
         " still looked unfinished (running, waiting on you, or an unmerged PR): " + titles +
         ". Anything still running keeps running there.\n";
}

}  // namespace

Result<std::string> read_secret_line(int fd) {
  // Piped input has no echo to turn off, and its settings could not be read.
  if (!::isatty(fd)) return read_line(fd);
  // Lives until the function returns, so echo comes back whether the read succeeds or fails.
  EchoOff quiet(fd);
  return read_line(fd);
}

Result<void> run_machine_add(const MachineAdd& args) {
  std::string address;
  // The shell has split the login line into words; they are joined again with single spaces, so
  // "ssh", "-p", "2222", "user@host" become "ssh -p 2222 user@host".
  for (const auto& word : args.address) {
    if (!address.empty()) address += ' ';
    address += word;
  }
  std::optional<std::string> token;
  if (by_address(address)) {
    if (args.token_file) {
      token = TRY(read_token_file(*args.token_file));
    } else {
      // The prompt is shown only to someone typing; a token piped in is read without it.
      if (::isatty(STDIN_FILENO)) {
        err("Paste the server's token (from ~/.nolm/serve-token on it), then press Enter: ");
      }
      token = TRY(read_secret_line(STDIN_FILENO));
    }
  } else if (args.token_file) {
    return std::unexpected(std::string(
        "--token-file is for a ws:// address; an SSH machine's token is read over the login"));
  }
  err("Connecting to " + address + "…\n");
  auto added = TRY(expect_answer<p::response::Server>(
      send_request(p::AddServer{args.name, address, std::move(token)})));
  // The same sentence for a machine that was listed already: the app took
  // the name given (the answer's) for the entry it kept.
  err("Added " + added.server.name + " (" + added.server.address + ").\n");
  return {};
}

Result<void> run_machine_ls(bool json) {
  auto listed = TRY(expect_answer<p::response::Servers>(send_request(p::ListServers{})));
  // Comes before the check for an empty list, so --json prints a list even when there are no
  // machines.
  if (json) {
    print_json_list(listed.servers);
    return {};
  }
  if (listed.servers.empty()) {
    err("No machines.\n");
    return {};
  }
  std::string lines;
  for (const auto& s : listed.servers) {
    lines += s.name + "  " + s.address + "  " + s.status;
    // An error is shown only while the machine is not connected.
    if (s.error && s.status != "connected") lines += "  — " + *s.error;
    lines += '\n';
  }
  out(lines);
  return {};
}

Result<void> run_machine_rm(const std::string& name) {
  auto removed = TRY(send_expecting_server(p::RemoveServer{{name}}));
  // The warning is built from the answer, so it is printed once the removal has been done; it does
  // not ask first.
  if (!removed.unfinished.empty()) err(unfinished_warning(removed));
  err("Removed " + removed.name + ". Its tasks are cleared from this machine.\n");
  return {};
}

Result<void> run_machine_rename(const std::string& name, const std::string& new_name) {
  auto renamed = TRY(send_expecting_server(p::RenameServer{name, new_name}));
  // The name is the answer's, not the one typed: an empty new name puts back the host, and that is
  // what is shown.
  err("Renamed it " + renamed.name + ".\n");
  return {};
}

Result<void> run_machine_connect(const std::string& name, bool on) {
  auto server = TRY(send_expecting_server(p::SetServerOn{name, on}));
  // Disconnecting ends here, before the status check, which would count a machine that is not
  // connected as a failure.
  if (!on) {
    err(server.name + " is disconnected. `nolm machine connect " + server.name +
        "` connects it again.\n");
    return {};
  }
  // The request can succeed while the connection does not, so the status decides the result.
  // Without an error text the status itself is given as the reason.
  if (server.status != "connected") {
    return std::unexpected(server.name +
                           " did not connect: " + server.error.value_or(server.status));
  }
  err(server.name + " is connected.\n");
  return {};
}

namespace {

constexpr std::string_view kMachineAddExamples =
    "Examples:\n"
    "  nolm machine add vps root@203.0.113.7\n"
    "  nolm machine add vps ssh -p 2222 root@203.0.113.7\n"
    "  nolm machine add vps my-ssh-alias\n"
    "  cat serve-token | nolm machine add vps ws://127.0.0.1:7317\n"
    "  nolm machine add mac wss://relay.nolm.dev/m/7f3a9c --token-file token\n";

Runner declare_machine_add(CLI::App& app) {
  CLI::Option* token_file =
      option(app, "--token-file",
             "For a ws:// address, a file holding the machine's token. Without it the token is "
             "read from stdin. There is no flag taking the token itself: one typed there lands "
             "in shell history and in `ps`")
          ->type_name("TOKEN_FILE");
  CLI::Option* name = option(app, "name", "What to call it, as `--machine` names it")
                          ->type_name("NAME")
                          ->required();
  // Declared after the name, as positional words are filled in that order: the first goes to the
  // name and the rest, at least one, to the address.
  CLI::Option* address =
      option(app, "address",
             "The line you log in with (`user@host`, `ssh -p 2222 user@host`, an alias from "
             "~/.ssh/config), or a ws:// or wss:// address — a Mac's is its Remote access "
             "address")
          ->type_name("ADDRESS")
          ->required()
          ->expected(1, -1)
          ->allow_extra_args();
  app.footer(std::string(kMachineAddExamples));
  return [=] {
    return run_machine_add(
        {path_of(token_file), name->as<std::string>(), address->as<std::vector<std::string>>()});
  };
}

// ADDRESS takes every word after NAME, those that begin with "-" too (`ssh
// -p 2222 user@host`): they move behind a "--". Its own option,
// --token-file, is taken wherever it stands, as the examples show.
void keep_address_words(CLI::App&, std::string_view, std::vector<std::string>& args, size_t first) {
  // The words before `first` are kept untouched.
  std::vector<std::string> kept(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(first));
  std::vector<std::string> address;
  // Whether NAME has been passed. The first word without a dash is the name, and the next one
  // begins the address.
  bool named = false;
  for (size_t i = first; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // Given by the user: what follows is the address as written.
      address.insert(address.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "--token-file") {
      kept.push_back(arg);
      // The file's name moves along with its option, so it is not mistaken for the name or part of
      // the address. When nothing follows, the option is left alone for the parser to judge.
      if (i + 1 < args.size()) kept.push_back(args[++i]);
      continue;
    }
    if (arg.starts_with("--token-file=")) {
      kept.push_back(arg);
      continue;
    }
    // A lone "-" does not count as dashed.
    const bool dashed = arg.size() > 1 && arg[0] == '-';
    if (address.empty() && (dashed || !named)) {
      // Before the address, a dashed word is the parser's to judge.
      named = named || !dashed;
      kept.push_back(arg);
      continue;
    }
    address.push_back(arg);
  }
  // For example, "vps ssh -p 2222 user@host --token-file t" becomes "vps --token-file t -- ssh -p
  // 2222 user@host". Behind the "--" the parser takes "-p" as a plain word, not as an option.
  if (!address.empty()) {
    kept.push_back("--");
    kept.insert(kept.end(), address.begin(), address.end());
  }
  args = std::move(kept);
}

CLI::Option* machine_name(CLI::App& app) {
  return option(app, "name", "The machine's name")->type_name("NAME")->required();
}

// Connect and disconnect differ only in this flag. As a template parameter it leaves a function
// that takes just the app, as `declare` expects.
template <bool on>
Runner declare_machine_connect(CLI::App& app) {
  CLI::Option* name = machine_name(app);
  return [=] { return run_machine_connect(name->as<std::string>(), on); };
}

}  // namespace

void declare_machines(Commands& commands) {
  commands.add({.path = "machine",
                .about = "The machines this one reaches: add, list, rename, connect, remove"});
  commands.add({.path = "machine add",
                .about = "Add a machine this one can reach. It connects before it is saved, and "
                         "its name must be one no other machine has",
                .arrange = keep_address_words,
                .declare = declare_machine_add});
  commands.add({.path = "machine ls",
                .about = "List the machines this one reaches and whether each answers",
                .declare = [](CLI::App& app) -> Runner {
                  CLI::Option* json = flag(app, "--json", kJsonHelp);
                  return [=] { return run_machine_ls(json->count() > 0); };
                }});
  commands.add({.path = "machine rm",
                .about = "Take a machine off the list, and its token with it. Its agents keep "
                         "running there",
                .declare = [](CLI::App& app) -> Runner {
                  CLI::Option* name = machine_name(app);
                  return [=] { return run_machine_rm(name->as<std::string>()); };
                }});
  commands.add({.path = "machine rename",
                .about = "Rename a machine. An empty name puts back its host",
                .declare = [](CLI::App& app) -> Runner {
                  CLI::Option* name = machine_name(app);
                  // Required, so the empty name that puts back the host has to be given as an
                  // empty argument.
                  CLI::Option* new_name =
                      option(app, "new_name", "")->type_name("NEW_NAME")->required();
                  return [=] {
                    return run_machine_rename(name->as<std::string>(), new_name->as<std::string>());
                  };
                }});
  commands.add({.path = "machine connect",
                .about = "Connect to a machine, or try again now on one that failed. Waits for "
                         "the attempt and says how it went",
                .declare = declare_machine_connect<true>});
  commands.add({.path = "machine disconnect",
                .about = "Stop connecting to a machine. It stays on the list with its token, and "
                         "its agents keep running there",
                .declare = declare_machine_connect<false>});
  declare_machine_share(commands);
}

}  // namespace nolm::cli
