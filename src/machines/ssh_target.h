#pragma once
// The SSH forward target inside a machine's entry of "servers.json", and
// the phases of adding an SSH server: the SSH layer's own records.

#include "ssh/target.h"

namespace nolm::machines {

using Target = ssh::Target;
using ConnectionPhase = ssh::ConnectStage;

}  // namespace nolm::machines
