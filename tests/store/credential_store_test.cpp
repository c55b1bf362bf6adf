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

TEST(CredentialStore, SavingWritesThePrettyMapOrNamesTheFailedWrite) {
  TempDir scratch;
  const auto path = scratch.path() / "credentials.json";
  ASSERT_TRUE(write_credentials_file(path, {{"linear", "k1"}, {"server:a", "t"}}));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\n  \"linear\": \"k1\",\n  \"server:a\": \"t\"\n}");
  // Only the written file is left: its temporary went with the rename.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()),
                          std::filesystem::directory_iterator()),
            1);

  auto missing = write_credentials_file(scratch.path() / "none" / "credentials.json", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("could not write the credentials file: "))
      << missing.error();
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "none"));
}

}  // namespace
}  // namespace nolm::store
