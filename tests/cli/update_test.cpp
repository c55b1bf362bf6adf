// `nolm update` against a local HTTPS site serving a signed install script
// that writes the environment it was given: a client built for the tests
// holds the tests' key and fetches from the site they name.

#include <sodium.h>

#include <gtest/gtest.h>

#include <chrono>

#include "fake_app_fixture.h"
#include "peers/https_fixture.h"
#include "support/source_paths.h"

namespace nolm::testing {
namespace {

namespace fs = std::filesystem;

// The seed whose public key the test client holds.
constexpr char kSeed[] = "nolm-update-test-key-seed-000001";

std::string sign(const std::string& text) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  EXPECT_EQ(sodium_init() >= 0, true);
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(kSeed));
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), sk);
  return std::string(reinterpret_cast<char*>(sig), sizeof sig);
}

const std::string kScript =
    "{ echo \"dir=$NOLM_INSTALL_DIR\"; echo \"updating=$NOLM_UPDATING\"; "
    "echo \"channel=$NOLM_CHANNEL\"; echo \"current=${NOLM_CURRENT_VERSION-unset}\"; } "
    "> \"$UPDATE_OUT\"\n";

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(bin_);
    fs::copy_file(std::string(NOLM_BINARY_DIR) + "/tests/cli/update_client/nolm-update-client",
                  bin_ / "nolm");
    write_file(bin_ / "nolm-serve", "old");
    publish(kScript);
  }
  void publish(const std::string& script, std::optional<std::string> signature = std::nullopt) {
    site_.answer("GET", "/install.sh", {.body = script, .content_type = "text/plain"});
    site_.answer("GET", "/install.sh.sig",
                 {.body = signature.value_or(sign(script)), .content_type = "text/plain"});
  }
  std::map<std::string, std::optional<std::string>> env() {
    return {{"HOME", home_.string()},
            {"NOLM_HOME", (dir_ / "data").string()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"NOLM_CURRENT_VERSION", std::nullopt},
            {"NOLM_TEST_INSTALL_SITE", site_.url()},
            {"CURL_CA_BUNDLE", site_.certificate().string()},
            {"UPDATE_OUT", out_.string()}};
  }
  NolmRun update(const std::vector<std::string>& args,
                 std::map<std::string, std::optional<std::string>> changes = {}) {
    auto e = env();
    for (auto& [name, value] : changes) e[name] = value;
    std::vector<std::string> argv{"update"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program((bin_ / "nolm").string(), argv, {.env = e, .cwd = dir_.path()});
  }
  std::string seen() {
    std::string text = slurp(out_);
    fs::remove(out_);
    return text;
  }
  void install_record() {
    write_file(dir_ / "Nolm.AppImage", "");
    fs::create_directories(home_ / ".local/share/nolm");
    write_file(home_ / ".local/share/nolm/appimage", (dir_ / "Nolm.AppImage").string());
  }

  TempDir dir_;
  fs::path home_ = dir_ / "home";
  fs::path bin_ = dir_ / "bin";
  fs::path out_ = dir_ / "seen";
  peers::HttpsFixture site_{dir_.path()};
};

TEST_F(Update, RunsTheSignedScriptWithItsEnvironment) {
  NolmRun run = update({});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(seen(), "dir=" + bin_.string() + "\nupdating=1\nchannel=stable\ncurrent=cli-v0.22.1\n");
  // --force takes the version out, even one set outside.
  NolmRun forced =
      update({"--force", "--channel", "beta"}, {{"NOLM_CURRENT_VERSION", "cli-v0.1.0"}});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(seen(), "dir=" + bin_.string() + "\nupdating=1\nchannel=beta\ncurrent=unset\n");
  EXPECT_EQ(update({"--channel", "nightly"}).status, 2);
  EXPECT_EQ(site_.requests().size(), 4u) << "the script and its signature, twice";
}

TEST_F(Update, RunsNothingThatIsNotSigned) {
  std::string changed = kScript;
  changed[3] ^= 1;
  publish(changed, sign(kScript));
  NolmRun tampered = update({});
  EXPECT_EQ(tampered.status, 1);
  // The check is a step of the installer: its own note, then the installer's
  // failure.
  EXPECT_EQ(tampered.err,
            "the installer's signature does not match; nothing was run\n"
            "nolm: the installer failed (exit code: 1)\n");
  EXPECT_FALSE(fs::exists(out_));

  peers::HttpsFixture unsigned_site(dir_ / "home");
  unsigned_site.answer("GET", "/install.sh", {.body = kScript, .content_type = "text/plain"});
  NolmRun missing = update({}, {{"NOLM_TEST_INSTALL_SITE", unsigned_site.url()},
                                {"CURL_CA_BUNDLE", unsigned_site.certificate().string()}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "curl: (22) The requested URL returned error: 404\n"
            "nolm: the installer failed (exit code: 22)\n");
  EXPECT_FALSE(fs::exists(out_));
  // No plain HTTP, and no site that is not the one named.
  NolmRun plain = update({}, {{"NOLM_TEST_INSTALL_SITE", "http://127.0.0.1:9"}});
  EXPECT_EQ(plain.status, 1);
  EXPECT_TRUE(plain.err.starts_with("curl: ")) << plain.err;
  EXPECT_TRUE(plain.err.ends_with("\nnolm: the installer failed (exit code: 1)\n")) << plain.err;
}

// The client as this build makes it holds no signing key: nothing it could
// fetch would be run, so it fetches nothing; the help of update is the same.
TEST_F(Update, ABuildWithoutAFeedSaysSoAndFetchesNothing) {
  const fs::path plain = dir_ / "plain";
  fs::create_directories(plain);
  fs::copy_file(program_path("nolm"), plain / "nolm");
  auto run_plain = [&](std::vector<std::string> args) {
    return run_program((plain / "nolm").string(), args, {.env = env(), .cwd = dir_.path()});
  };
  NolmRun refused = run_plain({"update"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "nolm: this build has no update feed: it was built without the key that signs "
            "releases, so build the newer release yourself\n");
  EXPECT_TRUE(site_.requests().empty());
  NolmRun help = run_plain({"--help"});
  EXPECT_NE(
      help.out.find("  update                      Upgrade this binary to the newest release\n"),
      std::string::npos)
      << help.out;
  const std::pair<const char*, const char*> lines[] = {
      {"login", "This build has none built in: the server needs NOLM_ACCOUNT_URL"},
  };
  for (const auto& [command, text] : lines) {
    const auto at = help.out.find("\n  " + std::string(command) + " ");
    ASSERT_NE(at, std::string::npos) << help.out;
    const std::string line = help.out.substr(at + 1, help.out.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find(text), std::string::npos) << line;
  }
  // A site named by the server's setting is the one the help names.
  auto with_site = env();
  with_site["NOLM_ACCOUNT_URL"] = "https://org.example.test/";
  EXPECT_NE(
      run_program((plain / "nolm").string(), {"--help"}, {.env = with_site, .cwd = dir_.path()})
          .out.find("  login                       Link this machine's Nolm server to an org "
                    "at https://org.example.test\n"),
      std::string::npos);
  // The client the tests sign for has a feed, and its help is the plain one.
  EXPECT_NE(
      run_program((bin_ / "nolm").string(), {"--help"}, {.env = env(), .cwd = dir_.path()})
          .out.find("  update                      Upgrade this binary to the newest release\n"),
      std::string::npos);
}

TEST_F(Update, TheInstallersStatus) {
  publish("exit 3\n");
  NolmRun failed = update({});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "nolm: the installer failed (exit code: 3)\n");
  publish("kill -9 $$\n");
  EXPECT_EQ(update({}).err, "nolm: the installer failed (signal 9)\n");
  // Run with sh -e: a failing command ends it.
  publish("false\necho ran > \"$UPDATE_OUT\"\n");
  EXPECT_EQ(update({}).err, "nolm: the installer failed (exit code: 1)\n");
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(Update, TheDesktopAppKeepsItUpToDate) {
  install_record();
  NolmRun kept = update({"--force"}, {{"NOLM_HOME", std::nullopt}});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.err, "The Nolm app keeps this CLI up to date. Update the app to update it.\n");
  EXPECT_TRUE(site_.requests().empty()) << "nothing fetched";

  // With NOLM_HOME set it updates, and the server beside it names the version.
  const std::pair<std::string, std::string> answers[] = {
      {"echo 'nolm-serve 0.30.0'", "cli-v0.30.0"},
      {"echo 'nolm-serve dev'", "unset"},
      {"echo 'something else'", "unset"},
      {"exit 1", "unset"},
  };
  for (const auto& [body, current] : answers) {
    write_file(bin_ / "nolm-serve", "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin_ / "nolm-serve", fs::perms::owner_all);
    EXPECT_EQ(update({}).status, 0);
    EXPECT_NE(seen().find("current=" + current + "\n"), std::string::npos) << body;
  }
  // A slow answer is waited for: the update sets no limit of its own.
  write_file(bin_ / "nolm-serve", "#!/bin/sh\nsleep 11\necho 'nolm-serve 0.31.0'\n");
  EXPECT_EQ(update({}).status, 0);
  EXPECT_NE(seen().find("current=cli-v0.31.0\n"), std::string::npos);
}

TEST_F(Update, WarnsThatTheBackgroundServerRunsTheOldVersion) {
  publish(kScript + "sleep 0.01; echo new > \"$NOLM_INSTALL_DIR/nolm-serve\"\n");
  // Without the sign-in entry there is nothing to warn about.
  EXPECT_EQ(update({}).err, "");
  fs::create_directories(home_ / ".config/autostart");
  write_file(home_ / ".config/autostart/Nolm server.desktop",
             "[Desktop Entry]\nType=Application\nExec=/x/nolm-serve\n");
  EXPECT_EQ(update({}).err,
            "The background server runs the old version until restarted, which stops running "
            "agents: nolm server stop; nolm server start\n");
  // Unchanged by the script: no warning.
  publish(kScript);
  EXPECT_EQ(update({}).err, "");
}

}  // namespace
}  // namespace nolm::testing
