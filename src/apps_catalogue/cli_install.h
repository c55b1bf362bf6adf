#pragma once
// Each start of the desktop app links the command-line client that the
// build put beside it into ~/.local/bin as "nolm", records where the app
// lives for the client, points an older confirmed copy earlier on PATH at
// it too, and has the client write its agent skill files. Nothing is shown:
// every problem is one "[cli install] " line on standard error.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace nolm::apps {

namespace fs = std::filesystem;

// Where the steps look; the background task fills it from this process.
struct CliInstallPlaces {
  fs::path exe;                       // the running desktop program
  std::optional<fs::path> home;       // none: "no home directory"
  std::optional<fs::path> data_home;  // $XDG_DATA_HOME, else ~/.local/share
  std::string path_env;               // this process's PATH
  std::optional<fs::path> found;      // the first "nolm" on PATH
};

// The steps, blocking. The source copy missing is success with nothing
// done; "no home directory"; "{destination}: {cause}" when the link cannot
// be made; "could not run {destination}: {cause}" or "nolm skill install
// failed (exit code: {N})" for the skill run, which, like each "--version",
// is waited for without a time limit. The location record, the PATH check and the other copy
// only log their failures.
Result<> install_cli(const CliInstallPlaces& places);

// "~" and $HOME expanded, blanks around and trailing "/" removed; letter
// case kept.
std::string normalize_path_entry(std::string_view entry, const std::optional<fs::path>& home);

// Runs install_cli on the blocking pool and logs its failure.
void install_cli_in_background();

}  // namespace nolm::apps
