#pragma once
// Whether the user's SSH client configuration already has a "Host" line for
// an alias, read line by line as plain text.

#include <string_view>

namespace nolm::machines {

// A "Host" keyword (any ASCII case, ended by a blank or "=") whose
// patterns, before a " #" comment, hold the alias byte for byte. Wildcards,
// negations and "Match" blocks mean nothing here.
bool ssh_config_names_host(std::string_view config, std::string_view alias);

}  // namespace nolm::machines
