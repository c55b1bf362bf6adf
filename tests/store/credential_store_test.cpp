// What a change of the credential store answers when the data directory
// cannot be made.

#include <gtest/gtest.h>

#include <fstream>

#include "runtime/runtime.h"
#include "store/credentials.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

namespace nolm::store {
namespace {

using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;

TEST(CredentialStore, ADataDirectoryThatCannotBeMadeIsNamedInTheFailure) {
  TempDir scratch;
  std::ofstream(scratch.path() / "plain") << "x";
  // Below a plain file no folder can be made, root or not.
  ScopedEnv home("NOLM_HOME", (scratch.path() / "plain" / "nolm").c_str());
  forget_data_dir_for_tests();
  auto stored = runtime::block_on(store_credential("linear", std::string("k")));
  forget_data_dir_for_tests();
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with("could not open the Nolm directory: ")) << stored.error();
}

}  // namespace
}  // namespace nolm::store
