#pragma once
// The hint shown after "{} isn't installed.": how the user installs the
// agent program.

#include <string>

#include "records/harness_kind.h"

namespace nolm::harness {

// "Install it with `{}`" for an agent with an npm package, "Install it from
// {}" with the installation guide for the others, "Nolm can't install {}"
// for a harness this version does not know.
std::string agent_install_command(const records::HarnessKind& harness);

}  // namespace nolm::harness
