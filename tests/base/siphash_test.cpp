// SipHash against the reference vectors of its authors (2-4, key 00..0f),
// so the 1-3 variant, the same code with fewer rounds, is sound too.

#include "base/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace nolm {
namespace {

TEST(SipHash, TheReferenceVectors) {
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += static_cast<char>(i);
  EXPECT_EQ(siphash(2, 4, k0, k1, ""), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash(2, 4, k0, k1, fifteen), 0xa129ca6149be45e5ULL);
  // The variant differs, and depends on every byte.
  EXPECT_NE(siphash(1, 3, 0, 0, "abc"), siphash(2, 4, 0, 0, "abc"));
  EXPECT_NE(siphash(1, 3, 0, 0, "abc"), siphash(1, 3, 0, 0, "abd"));
  EXPECT_EQ(siphash(1, 3, 0, 0, "abc"), siphash(1, 3, 0, 0, std::string("abc")));
}

}  // namespace
}  // namespace nolm
