#pragma once
// SipHash with a chosen number of compression and finalisation rounds
// (2-4 is the standard one, 1-3 the faster variant).

#include <cstdint>
#include <string_view>

namespace nolm {

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::string_view bytes);

}  // namespace nolm
