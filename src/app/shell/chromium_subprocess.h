#pragma once
// The embedded Chromium's sub-process mode of the main program.

#include <optional>
#include <string>
#include <vector>

namespace nolm::app {

// True when an argument (the program path included) begins with "--type=".
bool is_chromium_subprocess(const std::vector<std::string>& args);

// None when the process is no Chromium sub-process; else the status it must
// exit with. The embedded Chromium runtime cannot be installed on Linux, so
// none is ever on disk: "cef: subprocess started with no Chromium on disk"
// goes to standard error and the status is 1.
std::optional<int> run_chromium_subprocess(const std::vector<std::string>& args);

}  // namespace nolm::app
