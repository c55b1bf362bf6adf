#pragma once
// Secrets: asking the user for one through a masked card in the calling
// session's chat, taking the card back, the file of a saved one agents may
// use without asking, and the names saved here. No value passes through.

#include <optional>
#include <string>

#include "base/result.h"
#include "cli/command.h"

namespace nolm::cli {

struct SecretRequestArgs {
  std::string name;
  std::string reason;
  std::optional<std::string> label;
  std::optional<std::string> url;
};

Result<void> run_secret_request(const SecretRequestArgs& args);
Result<void> run_secret_cancel(const std::string& name);
Result<void> run_secret_path(const std::string& name);
Result<void> run_secret_ls();

// The `secret` group and its commands, in help order.
void declare_secrets(Commands& commands);

}  // namespace nolm::cli
