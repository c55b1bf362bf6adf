// "account.json": what is written, what reads as an account, and how a
// failed write is told.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "account/account.h"
#include "analytics/feature_usage.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "store/durable_write.h"
#include "support/temp_dir.h"

namespace nolm::account {
namespace {

namespace fs = std::filesystem;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;

// Saves and loads the account and the organisation link in a scratch data directory and compares
// the exact bytes, the file mode and the values read back. The fixture points `NOLM_HOME` at its
// own folder and makes the store forget the directory it knew, before and after each test. A save
// needs that directory to exist, so the fixture makes it first, and one test takes it away to see
// the save fail. The last tests need no files: they turn sign-in outcomes and gate steps into
// usage events and compare names and properties as text.
template <class T>
T block(asio::awaitable<T> task) {
  return runtime::Runtime::global().block_on(std::move(task));
}

// Binary mode keeps the bytes as they are, which the exact comparisons need. A file that cannot be
// opened reads as an empty string.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces whatever the file held. The temporary stream is closed at the end of the statement, so
// the next read sees the whole text.
void put_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The data directory is this test's own and made first: the account's
// write makes none.
class AccountFile : public ::testing::Test {
 protected:
  // The members are built before this body runs, so `NOLM_HOME` already names the scratch folder.
  // Forgetting must come before `dir()`, or the directory of an earlier test could be used again.
  AccountFile() {
    store::forget_data_dir_for_tests();
    (void)dir();
  }
  ~AccountFile() override { store::forget_data_dir_for_tests(); }
  fs::path file() { return dir() / "account.json"; }
  fs::path dir() {
    auto dir = block(store::ensure_data_dir());
    EXPECT_TRUE(dir) << dir.error();
    // On failure an empty path is returned, so the failure is recorded without reading a value
    // that is not there.
    return dir ? *dir : fs::path();
  }
  // Leaves email, username and image unset, so the tests also cover how missing values are written
  // and read.
  static Held account() {
    Held held;
    held.token = "tok";
    held.site = "https://site.example";
    held.user.id = "u1";
    held.user.name = "Ada";
    held.user.github_login = "ada";
    held.user.providers = {"github"};
    return held;
  }

  TempDir scratch_;
  ScopedEnv home_{"NOLM_HOME", (scratch_ / "home").c_str()};
};

TEST_F(AccountFile, WrittenPrivatePrettyAndInOrderAndReadBackWhateverElseItHolds) {
  ASSERT_TRUE(block(save_account(account())));
  // Comparing the whole text fixes the key order, the indent of two spaces, null for each unset
  // field and the absence of a final newline.
  EXPECT_EQ(read_whole(file()),
            "{\n  \"token\": \"tok\",\n  \"site\": \"https://site.example\",\n  \"user\": {\n"
            "    \"id\": \"u1\",\n    \"name\": \"Ada\",\n    \"email\": null,\n"
            "    \"username\": null,\n    \"githubLogin\": \"ada\",\n    \"image\": null,\n"
            "    \"providers\": [\n      \"github\"\n    ]\n  }\n}");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits. With 0600 only the owner can read
  // or write the file, which holds the token.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(block(load_account()), account());

  // Unknown keys are ignored at both levels, and the absent email, username and image read as
  // unset, so the result equals the account saved above.
  put_text(
      file(),
      R"({"extra":1,"token":"tok","site":"https://site.example","user":{"id":"u1","name":"Ada",)"
      R"("githubLogin":"ada","providers":["github"],"more":true}})");
  EXPECT_EQ(block(load_account()), account());
  // A token and a site without a user are not an account, and neither is a user with nothing but
  // an id.
  put_text(file(), R"({"token":"tok","site":"https://site.example"})");
  EXPECT_EQ(block(load_account()), std::nullopt);
  put_text(file(), R"({"token":"tok","site":"https://site.example","user":{"id":"u1"}})");
  EXPECT_EQ(block(load_account()), std::nullopt);

  // Saving no account removes the file instead of writing an empty one.
  ASSERT_TRUE(block(save_account(std::nullopt)));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(block(save_account(std::nullopt))) << "already gone counts as removed";
}

// A damaged file is replaced without a copy: it may hold a credential that
// signing out would never remove.
TEST_F(AccountFile, ItsPathIsInTheDataDirAndADamagedOneIsReplacedWithoutACopy) {
  auto path = block(account_path());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, file());
  // The text breaks off after a key, so it is not valid JSON, yet the old token is still in it for
  // the search below.
  put_text(file(), R"({"token":"old-secret","site":)");
  EXPECT_EQ(block(load_account()), std::nullopt);
  ASSERT_TRUE(block(save_account(account())));
  EXPECT_EQ(block(load_account()), account());
  // Searches each entry of the directory, so a backup would be found under whatever name it was
  // kept.
  for (const auto& entry : fs::directory_iterator(dir()))
    EXPECT_EQ(read_whole(entry.path()).find("old-secret"), std::string::npos) << entry.path();
}

// The organisation link's credential stays in its one file too.
TEST_F(AccountFile, ADamagedOrgLinkIsReplacedWithoutACopy) {
  const fs::path link = dir() / "org-link.json";
  // Broken off in the same way, so loading gives nothing while the old token is still on disk
  // until the save.
  put_text(link, R"({"token":"old-secret","serverId":)");
  EXPECT_EQ(block(load_org_link()), std::nullopt);
  const org_link::Held held{"tok", "srv", "Desk", {"o", "Org", "org"}, "https://site.example"};
  ASSERT_TRUE(block(save_org_link(held)));
  EXPECT_EQ(block(load_org_link()), held);
  for (const auto& entry : fs::directory_iterator(dir()))
    EXPECT_EQ(read_whole(entry.path()).find("old-secret"), std::string::npos) << entry.path();
}

TEST_F(AccountFile, AFailedWriteNamesTheFileAndLeavesTheOldOne) {
  ASSERT_TRUE(block(save_account(account())));
  const std::string before = read_whole(file());
  // Makes only the replacing of `account.json` in this directory fail, with the error of a full
  // disk.
  store::fail_replaces_in_for_tests(dir(), ENOSPC, "account.json");
  auto held = account();
  held.token = "other";
  auto saved = block(save_account(held));
  // Cleared before the first assertion, because a failed ASSERT would leave the test and the
  // forced error would reach later ones.
  store::fail_replaces_in_for_tests({}, 0);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "could not write " + file().string() + ": " + std::strerror(ENOSPC));
  // The new token must not have reached the file: a failed replace leaves the old text byte for
  // byte.
  EXPECT_EQ(read_whole(file()), before);
}

// Writing the file makes no data directory: one removed while the program
// runs stays removed, and the write fails.
TEST(AccountFileWithoutDataDir, AWriteFailsAndMakesNoFolder) {
  TempDir scratch;
  const fs::path home = scratch / "home";
  ScopedEnv env{"NOLM_HOME", home.c_str()};
  store::forget_data_dir_for_tests();
  // The directory is looked up before it is removed, so the save starts from a place the store
  // already knows.
  ASSERT_TRUE(block(store::resolve_data_dir()));
  fs::remove_all(home);
  Held held;
  held.token = "tok";
  held.site = "https://site.example";
  held.user.id = "u1";
  held.user.name = "Ada";
  auto saved = block(save_account(held));
  ASSERT_FALSE(saved);
  // Only the start is compared, as the rest is the reason for the failure, which this test does
  // not fix.
  EXPECT_TRUE(
      saved.error().starts_with("could not write " + (home / "account.json").string() + ": "))
      << saved.error();
  EXPECT_FALSE(fs::exists(home));
  // Removing the account succeeds without a folder, since no file is left to remove, and it must
  // not create the folder either.
  EXPECT_TRUE(block(save_account(std::nullopt)));
  EXPECT_FALSE(fs::exists(home));
  store::forget_data_dir_for_tests();
}

// Each outcome of a sign-in is one usage event with the method, and a
// failure names its kind.
TEST(TrackSignIn, OneEventPerOutcome) {
  analytics::UsageCapture usage;
  track_sign_in(SignInStarted{}, SignInMethod::github);
  track_sign_in(SignInCompleted{}, SignInMethod::google);
  // The five failures share one event name and differ only in `error`.
  for (SignInFailure failure :
       {SignInFailure::offline, SignInFailure::cancelled, SignInFailure::timed_out,
        SignInFailure::declined, SignInFailure::exchange})
    track_sign_in(failure, SignInMethod::email);
  std::vector<std::string> seen;
  // Properties are compared as text, so the order of the keys counts: `error` stands before
  // `method`.
  for (const auto& e : usage.events()) seen.push_back(e.name + " " + e.properties);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(sign_in_started {"method":"github"})",
                      R"(sign_in_completed {"method":"google"})",
                      R"(sign_in_failed {"error":"offline","method":"email"})",
                      R"(sign_in_failed {"error":"cancelled","method":"email"})",
                      R"(sign_in_failed {"error":"timed_out","method":"email"})",
                      R"(sign_in_failed {"error":"declined","method":"email"})",
                      R"(sign_in_failed {"error":"exchange","method":"email"})",
                  }));
}

// The gate: shown or skipped, each with its reason.
TEST(TrackSignInGate, ShownOrSkippedWithTheReason) {
  analytics::UsageCapture usage;
  // The step chooses the event name and the reason its only property. The names are not built
  // alike: a shown gate gives `sign_in_gate_shown`, a skipped one `sign_in_skipped`.
  track_sign_in_gate(GateStep::Shown, GateReason::FirstLaunch);
  track_sign_in_gate(GateStep::Skipped, GateReason::Settings);
  track_sign_in_gate(GateStep::Shown, GateReason::Required);
  track_sign_in_gate(GateStep::Skipped, GateReason::SignedOut);
  std::vector<std::string> seen;
  for (const auto& e : usage.events()) seen.push_back(e.name + " " + e.properties);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(sign_in_gate_shown {"reason":"first_launch"})",
                      R"(sign_in_skipped {"reason":"settings"})",
                      R"(sign_in_gate_shown {"reason":"required"})",
                      R"(sign_in_skipped {"reason":"signed_out"})",
                  }));
}

}  // namespace
}  // namespace nolm::account
