#pragma once
// What names a machine's server to its peers: the identity its token gives
// and the base address of its link.

#include <string>
#include <string_view>

namespace nolm::machines {

// The first 8 bytes of SHA-256 of "nolm-server", a zero byte and the token,
// as 16 lower-case hexadecimal digits.
std::string server_identity(std::string_view serve_token);

// The machine's base address: "wss://" becomes "https://", else the first
// "ws://" becomes "http://".
std::string base_address(std::string_view address);

}  // namespace nolm::machines
