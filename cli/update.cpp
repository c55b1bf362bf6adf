/*
 * Upgrades the running binary through a signed shell script. run_update derives the install
 * folder, the channel and the current release from the running client and the files beside it,
 * downloads script and signature into a PrivateFolder, and starts sh only once the signature
 * matches, passing its findings as environment variables. The site and the public key come from
 * one process-wide InstallSource, so set_install_source has to run before the update that should
 * use it. Failures return as the Result's text.
 */
#include "cli/update.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/os_error.h"
#include "base/unicode.h"
#include "cli/command.h"
#include "cli/helpers.h"
#include "cli/output.h"
#include "cli/process.h"
#include "cli/root.h"
#include "cli/server.h"
#include "shared/login_item.h"

extern char** environ;

namespace nolm::cli {

namespace fs = std::filesystem;

namespace {

// Built on first use and returned by reference, so set_install_source replaces the same object
// that later reads see.
InstallSource& source() {
  static InstallSource cell = shared::build_install_source();
  return cell;
}

// A folder only this user may enter, removed with what it holds.
class PrivateFolder {
 public:
  static Result<PrivateFolder> make() {
    // Only an absolute TMPDIR is taken: "/var/tmp" gives "/var/tmp/nolm-update-XXXXXX", while an
    // unset, empty or relative value falls back to "/tmp".
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/nolm-update-XXXXXX";
    // mkdtemp writes the final name over the six X's in place, so the pattern must be a writable
    // string, and it holds the real path afterwards.
    if (!::mkdtemp(pattern.data()))
      return std::unexpected("could not run the installer: " + os_error_text(errno));
    return PrivateFolder(pattern);
  }
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) {
    // A moved-from path need not be empty. Without this clear, the old object's destructor could
    // delete the folder the new owner still uses.
    other.path_.clear();
  }
  ~PrivateFolder() {
    // With an error code, a failed removal does not throw out of the destructor; the leftover
    // folder is ignored.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives nullopt, while an empty one gives an empty string.
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The installer's first steps: over HTTPS only, redirects included, with
// the client's own console, so curl says itself why a fetch failed.
Result<void> fetch(const std::string& url, const fs::path& to) {
  // The -f flag makes curl exit non-zero on an HTTP error status, so an error page ends in the
  // failure below instead of being kept as the script.
  Ended ended = run_attached({"curl", "--proto", "=https", "--proto-redir", "=https", "-fsS", "-L",
                              "-o", to.string(), url});
  if (ended.start_error)
    return std::unexpected("could not run the installer: " + *ended.start_error);
  if (!ended.succeeded())
    return std::unexpected("the installer failed (" + end_reason(ended) + ")");
  return {};
}

// The release the client or the server beside it is.
std::optional<std::string> current_tag(const fs::path& serve) {
  std::error_code ec;
  // The client's own version answers unless app_image_installed() holds and a server binary
  // exists; then that binary is asked. From there nullopt means the release is unknown.
  if (!app_image_installed() || !fs::exists(serve, ec))
    return "cli-v" + std::string(kClientVersion);
  Captured version = run_captured({serve.string(), "--version"});
  if (version.exit_code != 0) return std::nullopt;
  const std::string text(trim_white_space(utf8_lossy(version.out)));
  // Output "nolm-serve 1.4.0" with a newline is trimmed and becomes "cli-v1.4.0"; "nolm-serve dev"
  // names no release and gives nullopt.
  constexpr std::string_view kPrefix = "nolm-serve ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string rest = text.substr(kPrefix.size());
  if (rest == "dev") return std::nullopt;
  return "cli-v" + rest;
}

// The client's environment with these set and NOLM_CURRENT_VERSION as given.
std::vector<std::string> installer_env(const std::vector<std::pair<std::string, std::string>>& set,
                                       const std::optional<std::string>& current) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    // Dropped even when `current` is empty, so a value inherited from the caller's shell cannot
    // reach the script as the current version.
    bool replaced = name == "NOLM_CURRENT_VERSION";
    // Inherited entries with these names are left out before the new ones are appended, so no name
    // appears twice with different values.
    for (const auto& [key, value] : set) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : set) env.push_back(key + "=" + value);
  if (current) env.push_back("NOLM_CURRENT_VERSION=" + *current);
  return env;
}

}  // namespace

void set_install_source(InstallSource value) { source() = std::move(value); }

bool has_update_feed() { return !source().public_key.empty(); }

Result<void> run_update(const UpdateArgs& args) {
  std::error_code ec;
  // The link resolves to the real executable, so a client started through a symlink updates the
  // folder holding the binary, not the one holding the link.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("could not find the running nolm binary: " + ec.message());
  const fs::path dir = self.parent_path();
  if (dir.empty())
    return std::unexpected(std::string("the running nolm binary sits in no directory"));
  // Ends as a success before anything is fetched, whatever --force or --channel say.
  if (app_keeps_cli()) {
    err("The Nolm app keeps this CLI up to date. Update the app to update it.\n");
    return {};
  }
  // Without --channel a hyphen in the version decides: "1.5.0-beta.2" means beta, "1.5.0" means
  // stable.
  const std::string channel =
      args.channel ? *args.channel
                   : (kClientVersion.find('-') != std::string_view::npos ? "beta" : "stable");
  const fs::path serve = dir / "nolm-serve";
  std::optional<std::string> current = current_tag(serve);
  // Without a current release installer_env leaves NOLM_CURRENT_VERSION out, so the script is not
  // told what is already installed.
  if (args.force) current.reset();
  // Must be read before the script runs, since the comparison at the end detects a replaced server
  // binary by it.
  const auto before = modified_time(serve);

  // Nothing could pass the signature check: no installer is fetched at all.
  if (source().public_key.empty())
    return std::unexpected(std::string(
        "this build has no update feed: it was built without the key that signs releases, so "
        "build the newer release yourself"));
  // Lives until run_update returns, so the script is still on disk while sh reads it, and each
  // early return below also removes the folder.
  auto folder = TRY(PrivateFolder::make());
  const fs::path script = folder.path() / "install.sh";
  const fs::path signature = folder.path() / "install.sh.sig";
  TRY(fetch(source().site + "/install.sh", script));
  TRY(fetch(source().site + "/install.sh.sig", signature));
  // Checked from the bytes that will run: the file stays in a folder only
  // this user can write to.
  auto text = read_bytes(script);
  auto signed_by = read_bytes(signature);
  // A script that fails the check is not run, and the installer ends as
  // failed; its note is the installer's own output on the shared console.
  if (!text || !signed_by || !signature_matches(*text, *signed_by, source().public_key)) {
    err("the installer's signature does not match; nothing was run\n");
    return std::unexpected(std::string("the installer failed (exit code: 1)"));
  }

  const std::vector<std::string> env = installer_env(
      {{"NOLM_INSTALL_DIR", dir.string()}, {"NOLM_UPDATING", "1"}, {"NOLM_CHANNEL", channel}},
      current);
  // With -e the shell stops at the first unhandled failing command and exits non-zero, which the
  // checks below turn into an error.
  Ended ended = run_attached({"sh", "-e", script.string()}, STDIN_FILENO, &env);
  if (ended.start_error)
    return std::unexpected("could not run the installer: " + *ended.start_error);
  if (!ended.succeeded())
    return std::unexpected("the installer failed (" + end_reason(ended) + ")");

  if (!shared::read_login_item("Nolm server")) return {};
  // An unchanged time means the script left the server binary alone, so no restart hint is
  // printed.
  if (modified_time(serve) != before) {
    err("The background server runs the old version until restarted, which stops running "
        "agents: " +
        std::string(kRestartHint) + "\n");
  }
  return {};
}

void declare_update(Commands& commands) {
  // Read when the tree is declared, after a test client named its source.
  commands.add({.path = "update",
                .about = "Upgrade this binary to the newest release",
                .declare = [](CLI::App& app) -> Runner {
                  CLI::Option* force =
                      flag(app, "--force",
                           "Install the newest release even when it is the one already running. "
                           "Reinstalls a damaged binary; `NOLM_VERSION=<tag>` downgrades");
                  CLI::Option* channel =
                      option(app, "--channel",
                             "Which releases to take: `beta` also takes stable ones. Defaults to "
                             "the channel this binary came from, so a beta install stays on beta")
                          ->type_name("CHANNEL")
                          ->check(CLI::IsMember({"stable", "beta"}));
                  // Captures the option pointers, not their values: this lambda is created while
                  // the command is being declared, and the count and value are read only when it
                  // runs.
                  return [=] { return run_update({force->count() > 0, value_of(channel)}); };
                }});
}

}  // namespace nolm::cli
