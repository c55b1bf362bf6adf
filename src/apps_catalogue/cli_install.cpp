#include "apps_catalogue/cli_install.h"

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/home.h"
#include "base/log.h"
#include "platform/child_path.h"
#include "platform/launch_app.h"
#include "runtime/blocking.h"
#include "runtime/child_process.h"
#include "runtime/os_error.h"
#include "runtime/runtime.h"

namespace nolm::apps {

namespace {

void log_cli(std::string_view line) { log_line("[cli install] " + log_safe(line)); }

std::string exit_text(const runtime::ExitStatus& status) {
  return platform::launch_failure("nolm skill install", status);
}

// Whether the program says it is this client: exit 0 and an answer that
// begins "nolm ". It is waited for as long as it runs.
bool is_this_client(const fs::path& program) {
  auto ran = runtime::run_capture({program.native(), "--version"}, runtime::Environment::current());
  if (!ran) {
    log_cli(program.native() + " --version: " + ran.error().text);
    return false;
  }
  return ran->status.success() && ran->stdout_text.starts_with("nolm ");
}

// A link to `target` at `at`, made beside it and renamed over it, so the
// name never goes missing. "unchanged" when it already points there.
Result<bool> link_to(const fs::path& target, const fs::path& at) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(at, ec))) {
    if (fs::read_symlink(at, ec) == target && !ec) return false;
  }
  fs::create_directories(at.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  fs::path temporary = at.parent_path() / (".nolm." + std::to_string(::getpid()));
  ::unlink(temporary.c_str());
  if (::symlink(target.c_str(), temporary.c_str()) != 0)
    return std::unexpected(runtime::os_error_text(errno));
  if (::rename(temporary.c_str(), at.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(runtime::os_error_text(error));
  }
  return true;
}

void remove_old_copies(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().native().starts_with(".nolm.old.")) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

void write_location_record(const CliInstallPlaces& places) {
  fs::path record =
      (places.data_home ? *places.data_home : *places.home / ".local/share") / "nolm" / "appimage";
  const std::string exe = places.exe.native();
  std::error_code ec;
  if (fs::is_regular_file(record, ec)) {
    FILE* in = std::fopen(record.c_str(), "rb");
    std::string held;
    if (in) {
      char buffer[4096];
      size_t got;
      while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) held.append(buffer, got);
      std::fclose(in);
      if (held == exe) return;
    }
  }
  fs::create_directories(record.parent_path(), ec);
  FILE* out = ec ? nullptr : std::fopen(record.c_str(), "wb");
  if (!out || std::fwrite(exe.data(), 1, exe.size(), out) != exe.size() || std::fclose(out) != 0) {
    log_cli(record.native() + ": " + (ec ? ec.message() : runtime::os_error_text(errno)));
  }
}

bool on_path(const fs::path& folder, const std::string& path_env,
             const std::optional<fs::path>& home) {
  const std::string wanted = normalize_path_entry(folder.native(), home);
  std::string_view rest = path_env;
  for (;;) {
    size_t colon = rest.find(':');
    if (normalize_path_entry(rest.substr(0, colon), home) == wanted) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string normalize_path_entry(std::string_view entry, const std::optional<fs::path>& home) {
  while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front())))
    entry.remove_prefix(1);
  while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back())))
    entry.remove_suffix(1);
  std::string out(entry);
  const std::string home_text = home ? home->native() : std::string();
  if (home && (out == "~" || out.starts_with("~/"))) out = home_text + out.substr(1);
  for (std::string_view name : {"$HOME", "${HOME}"}) {
    if (home && (out == name || out.starts_with(std::string(name) + "/")))
      out = home_text + out.substr(name.size());
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<> install_cli(const CliInstallPlaces& places) {
  const fs::path source = places.exe.parent_path() / "nolm";
  std::error_code ec;
  if (!fs::is_regular_file(source, ec) || ::access(source.c_str(), R_OK | X_OK) != 0) return {};
  if (!places.home) return std::unexpected(std::string("no home directory"));
  const fs::path folder = *places.home / ".local/bin";
  const fs::path destination = folder / "nolm";

  remove_old_copies(folder);
  // Only a link, nothing, or this client is replaced: another program of
  // that name is the user's.
  auto status = fs::symlink_status(destination, ec);
  if (fs::exists(status) && !fs::is_symlink(status) &&
      !(fs::is_regular_file(status) && is_this_client(destination))) {
    log_cli("~/.local/bin/nolm is another program; left alone");
    return {};
  }
  if (auto linked = link_to(source, destination); !linked)
    return std::unexpected(destination.native() + ": " + linked.error());

  write_location_record(places);
  // No user PATH to write: Debian's ~/.profile adds the folder at the next
  // login once it exists, and no shell file is edited here.
  if (!on_path(folder, places.path_env, places.home))
    log_cli("user PATH: ~/.local/bin is not on PATH");

  if (places.found && places.found->lexically_normal() != destination.lexically_normal() &&
      fs::canonical(*places.found, ec) != source && fs::is_regular_file(*places.found, ec) &&
      is_this_client(*places.found)) {
    if (auto linked = link_to(source, *places.found); !linked)
      log_cli(places.found->native() + ": " + linked.error());
  }

  auto skill = runtime::run_capture({destination.native(), "skill", "install"},
                                    runtime::Environment::current());
  if (!skill) {
    std::string cause = skill.error().reason();
    return std::unexpected("could not run " + destination.native() + ": " + cause);
  }
  if (!skill->status.success()) return std::unexpected(exit_text(skill->status));
  return {};
}

void install_cli_in_background() {
  runtime::Runtime::global().spawn([]() -> boost::asio::awaitable<void> {
    auto job = [] {
      CliInstallPlaces places;
      std::error_code ec;
      places.exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return Result<>(std::unexpected("no exe path: " + ec.message()));
      places.home = home_dir();
      if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
        places.data_home = fs::path(data);
      if (const char* path = std::getenv("PATH")) places.path_env = path;
      places.found = platform::find_on_path("nolm", places.path_env);
      return install_cli(places);
    };
    auto done = co_await runtime::spawn_blocking(job);
    if (done && !*done) log_cli(done->error());
  }());
}

}  // namespace nolm::apps
