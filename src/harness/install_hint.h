#pragma once
// The hint shown after "{} isn't installed.": the npm command for the
// agents that have a pinned package, the installation guide for the others.

#include <string>

#include "records/harness_kind.h"

namespace nolm::harness {

// "Install it with `npm install -g {package}`", "Install it from {guide}",
// or "Nolm can't install {id}" for a harness this version does not know.
std::string agent_install_command(const records::HarnessKind& harness);

}  // namespace nolm::harness
