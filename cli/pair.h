#pragma once
// Offering this machine to other devices: machine sharing in the app, and
// the pairing link drawn as a QR code in the terminal.

#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/command.h"

namespace nolm::cli {

Result<void> run_machine_share(bool on);
Result<void> run_server_pair();

// The text as a QR code at level M, two module rows per line, with a quiet
// zone of 4 and dark modules drawn blank; no trailing line feed.
Result<std::string> draw_qr(std::string_view text);

// `machine share` and `server pair`, each declared within its group.
void declare_machine_share(Commands& commands);
void declare_server_pair(Commands& commands);

}  // namespace nolm::cli
