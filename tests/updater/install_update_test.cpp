// Installing a downloaded update: minisign signatures made here with keys
// made here, packages written here with libarchive, a copy of a program
// folder replaced, and the stop of a real background server.
#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "analytics/feature_usage.h"
#include "launchd/server_login.h"
#include "runtime/runtime.h"
#include "shared/process_alive.h"
#include "store/data_dir.h"
#include "support/eventually.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "updater/install_update.h"
#include "updater/signature.h"

namespace nolm::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolm::testing::eventually;
using nolm::testing::ScopedEnv;
using nolm::testing::slurp;
using nolm::testing::TempDir;
using nolm::testing::write_file;

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the terminating NUL that sodium writes: three bytes give a length of
  // 5, of which 4 characters are text. Left in, the NUL would become part of the key and signature
  // files built from this string.
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair: the public-key file as base64, and signing.
struct MinisignKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // The length is passed so that the string is built from exactly eight bytes. The id goes in
  // front of the key in public_file() and in front of the signature in sign(), so the two agree
  // unless a test changes it in between.
  std::string id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  MinisignKey() {
    // sodium_init() gives 0 the first time and 1 when the library is already set up, so both count
    // as success; only a negative value is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  // Base64 is applied twice. The inner line holds "Ed", the eight id bytes and the 32 key bytes,
  // 42 bytes in all; the whole two-line text is then encoded again, which is the form
  // UpdateShell::public_key is given.
  std::string public_file() const {
    return b64("untrusted comment: minisign public key\n" +
               b64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk)) + "\n");
  }
  std::string detached(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk);
    return std::string(reinterpret_cast<char*>(sig), sizeof sig);
  }
  // The ".sig" file as base64; `prehashed` signs the BLAKE2b-512 digest.
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string comment = "timestamp:1\tfile:nolm.tar.gz\tversion:1.2.0") const {
    std::string message(data);
    // In the prehashed form the 64-byte digest takes the place of the data as the signed message;
    // in the legacy form the data itself is signed. The tag written below has to follow the same
    // flag, "ED" for prehashed and "Ed" for legacy, since it is what tells a reader which message
    // to rebuild.
    if (prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      message.assign(reinterpret_cast<char*>(digest), sizeof digest);
    }
    const std::string sig = detached(message);
    // The second signature covers the raw 64 signature bytes followed by the comment text, without
    // the "trusted comment: " label. Editing the comment therefore breaks this signature and
    // leaves the one over the package intact.
    const std::string global = detached(sig + comment);
    // The result is four lines, encoded once more as a whole. The second line decodes to 2 + 8 +
    // 64 = 74 bytes: tag, id and signature.
    return b64("untrusted comment: signature from minisign secret key\n" +
               b64((prehashed ? "ED" : "Ed") + id + sig) + "\ntrusted comment: " + comment + "\n" +
               b64(global) + "\n");
  }
};

// One member of a test archive. The body is written for regular files only and the link target for
// symbolic links only; with the default type, a name and a body are enough for an ordinary file.
struct Entry {
  std::string name;
  std::string body;
  mode_t type = AE_IFREG;
  std::string link;  // for links
};

// Builds the package in memory: libarchive hands each compressed block to the callback, which
// appends it to the string. Names go in as given, so a test can write "../nolm-app" or an absolute
// path that an ordinary packing tool might alter.
std::string tar_gz(const std::vector<Entry>& entries) {
  std::string out;
  archive* w = archive_write_new();
  archive_write_add_filter_gzip(w);
  archive_write_set_format_pax_restricted(w);
  archive_write_open(
      w, &out, nullptr,
      [](archive*, void* to, const void* data, size_t n) -> la_ssize_t {
        static_cast<std::string*>(to)->append(static_cast<const char*>(data), n);
        // Returning the full count tells libarchive that the whole block was taken.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0755);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    // The size belongs to the tar header, so it has to be set before the header is written. Links,
    // folders and devices get 0 and no data after their header.
    archive_entry_set_size(entry, e.type == AE_IFREG ? e.body.size() : 0);
    archive_write_header(w, entry);
    if (e.type == AE_IFREG) archive_write_data(w, e.body.data(), e.body.size());
    archive_entry_free(entry);
  }
  // Closing sends the end-of-archive blocks and the rest of the gzip stream through the callback,
  // so it has to happen before the string is returned.
  archive_write_close(w);
  archive_write_free(w);
  return out;
}

TEST(UpdateSignature, MinisignSignaturesOfThePinnedKeyOnly) {
  MinisignKey key, other;
  // Both keys start with the same default id. A different one makes the other key's signatures
  // differ in the id as well as in the key pair, and it has to be set before other.sign() is
  // called in the table.
  other.id = std::string("\x09\x09\x09\x09\x09\x09\x09\x09", 8);
  const std::string package = "the package bytes";
  std::string changed = package;
  // Flips the lowest bit of the fourth byte, turning the space into "!". The length stays the
  // same, so only the content can give the change away.
  changed[3] ^= 1;
  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    std::string key;
    bool ok;
  } cases[] = {
      {"prehashed", package, key.sign(package), key.public_file(), true},
      {"legacy", package, key.sign(package, false), key.public_file(), true},
      {"one byte changed", changed, key.sign(package), key.public_file(), false},
      {"another key", package, other.sign(package), key.public_file(), false},
      {"not base64", package, "%%%", key.public_file(), false},
      {"not a signature file", package, b64("hello\n"), key.public_file(), false},
      {"no key pinned", package, key.sign(package), "", false},
  };
  for (const auto& c : cases) {
    auto checked = verify_update_signature(c.data, c.signature, c.key);
    EXPECT_EQ(checked.has_value(), c.ok) << c.name << ": " << (checked ? "" : checked.error());
  }
  // A trusted comment changed after signing.
  std::string sig_file;
  {
    std::string decoded(4096, '\0');
    size_t n = 0;
    const std::string text = key.sign(package);
    sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), text.data(),
                      text.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL);
    // The buffer is larger than the decoded text; n is the decoded length, and without this cut
    // the zero bytes behind it would be encoded again with the file.
    decoded.resize(n);
    const auto at = decoded.find("version:1.2.0");
    ASSERT_NE(at, std::string::npos);
    // Old and new text are both 13 characters, and neither signature line is touched. The package
    // still matches its own signature, so the refusal has to come from the second signature, the
    // one over the comment.
    decoded.replace(at, 13, "version:9.9.9");
    sig_file = b64(decoded);
  }
  auto swapped = verify_update_signature(package, sig_file, key.public_file());
  // The error may only be read from a failed result, so the test stops here if the edited file was
  // accepted.
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error(), "the update's trusted comment does not match its signature");
  EXPECT_EQ(verify_update_signature(changed, key.sign(package), key.public_file()).error(),
            "the update's signature does not match its package");
  EXPECT_EQ(verify_update_signature(package, other.sign(package), key.public_file()).error(),
            "the update was signed with another key");
}

// Linux adds " (deleted)" to the /proc/self/exe link once the running file has been removed or
// replaced, which is what an install does to the running program. The mark counts only at the very
// end: a trailing space after it, or the same text in a folder name, leaves the path alone.
TEST(Relaunch, TheDeletedMarkIsCutOnlyWhereItEndsAValidPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/nolm/nolm-app (deleted)", "/opt/nolm/nolm-app"},
      {"/opt/nolm/nolm-app", "/opt/nolm/nolm-app"},
      {"/opt/nolm/nolm-app (deleted) ", "/opt/nolm/nolm-app (deleted) "},
      {"/opt/nolm (deleted)/nolm-app", "/opt/nolm (deleted)/nolm-app"},
      // A byte that is no UTF-8 leaves the path as it is.
      {"/opt/\xff/nolm-app (deleted)", "/opt/\xff/nolm-app (deleted)"},
      {" (deleted)", ""},
  };
  for (const auto& [given, expected] : cases)
    EXPECT_EQ(without_deleted_mark(given).string(), expected) << given;
}

// Blanks and a carriage return around the number are dropped and a sign is allowed, but "42a" is
// refused as a whole and not read as 42. 2147483648 is one above the largest signed 32-bit value,
// so it gives no pid instead of wrapping to a negative one.
TEST(ServePortPid, TheThirdLineAsASigned32BitNumber) {
  struct Case {
    const char* text;
    std::optional<int32_t> pid;
  } cases[] = {
      {"7317\nstamp\n4242\n", 4242},
      {"7317\nstamp\n  4242 \r\n", 4242},
      {"7317\nstamp\n+4242", 4242},
      {"7317\nstamp\n-7\n", -7},
      {"7317\nstamp\n-\n", std::nullopt},
      {"7317\nstamp\n42a\n", std::nullopt},
      {"7317\nstamp\n2147483648\n", std::nullopt},
      {"7317\nstamp\n", std::nullopt},
      {"7317\nstamp", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(serve_port_pid(c.text), c.pid) << c.text;
}

// Fills the process-wide pending slot directly, without a check or download. The signature is
// stored as given, even a wrong one, so the refusals tested below come from the install. A failed
// ASSERT here leaves this helper only, not the calling test.
void pend(std::string version, std::string signature, std::string package) {
  UpdateRecord update{.version = std::move(version), .signature = std::move(signature)};
  ASSERT_TRUE(replace_pending_update(DownloadedUpdate{
      std::move(update), std::make_shared<const std::string>(std::move(package))}));
}

class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(app_);
    store::forget_data_dir_for_tests();
    launchd::set_server_stopping(false);
    for (const char* name : {"nolm-app", "nolm-serve", "nolm", "nolm-helper"})
      program(name, std::string("#!/bin/sh\necho old ") + name + "\n");
  }
  // The pending update, the stopping flag and the remembered data directory belong to the process,
  // not to the fixture, so they are put back for the tests that follow.
  void TearDown() override {
    reset_pending_update_for_tests();
    launchd::set_server_stopping(false);
    store::forget_data_dir_for_tests();
  }
  void program(const std::string& name, const std::string& body) {
    write_file(app_ / name, body);
    ::chmod((app_ / name).c_str(), 0755);
  }
  // Maps each file name to its content. Comparing two such maps notices a changed, added or
  // missing file, including staged leftovers; it does not look at file modes or into subfolders.
  std::map<std::string, std::string> folder() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(app_)) files[e.path().filename()] = slurp(e.path());
    return files;
  }
  // Window saving and exit are only recorded, so the test process goes on after an install that
  // would end the app. The callbacks hold a pointer to the fixture and must not be called after it
  // is gone.
  UpdateShell shell() {
    UpdateShell s;
    s.program = app_ / "nolm-app";
    s.public_key = key_.public_file();
    s.save_windows = [this] { ++saved_; };
    s.exit_app = [this](int code) { exit_code_ = code; };
    return s;
  }
  std::expected<void, launchd::UpdateInstallError> install() {
    return runtime::block_on(install_update(shell()));
  }
  static std::vector<std::string> install_events(const analytics::UsageCapture& usage) {
    std::vector<std::string> out;
    // Usage events of other kinds are passed over. The match is on the text of the properties, so
    // a test compares the exact JSON that was recorded.
    for (const auto& e : usage.events())
      if (e.name == "error" && e.properties.find("update_install") != std::string::npos)
        out.push_back(e.properties);
    return out;
  }

  // Members are built in the order they are declared: the two paths need the temporary folder, and
  // the environment variable needs the home path. Moving scratch_ or home_ further down would use
  // them before they exist.
  TempDir scratch_;
  fs::path home_ = scratch_ / "home";
  fs::path app_ = scratch_ / "app";
  ScopedEnv home_env_{"NOLM_HOME", home_.c_str()};
  MinisignKey key_;
  int saved_ = 0;
  // Stays empty until exit is asked for, which keeps "never called" apart from exit code 0.
  std::optional<int> exit_code_;
};

TEST_F(UpdateInstall, ASignedPackageReplacesTheProgramsAndStartsTheNewOne) {
  const fs::path marker = scratch_ / "relaunched";
  // The new app is a script that writes its argument count to the marker file, so "new 0" proves
  // both that it ran and that it was started without arguments.
  const std::string app = "#!/bin/sh\necho \"new $#\" > '" + marker.string() + "'\n";
  // Names with and without "./" and an entry for the folder itself are all accepted. The package
  // has no nolm-helper, which lets the test see that a program missing from the package stays as
  // it was.
  const std::string package = tar_gz({{"./", "", AE_IFDIR},
                                      {"nolm-app", app},
                                      {"./nolm-serve", "#!/bin/sh\necho new serve\n"},
                                      {"nolm", "#!/bin/sh\necho new nolm\n"}});
  pend("1.2.0", key_.sign(package), package);
  // A two-line serve-port: logged, and the install goes on.
  write_file(home_ / "serve-port", "7317\nstamp\n");
  ::testing::internal::CaptureStderr();
  auto done = install();
  // The capture is ended before the first ASSERT, because a failed ASSERT returns from the test
  // and would leave stderr captured.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_NE(logged.find("[update] could not stop the server: no pid in serve-port\n"),
            std::string::npos)
      << logged;
  auto files = folder();
  // Three programs come from the package and the old nolm-helper is the fourth.
  EXPECT_EQ(files.size(), 4u);  // nothing staged is left
  EXPECT_EQ(files["nolm-app"], app);
  EXPECT_EQ(files["nolm-serve"], "#!/bin/sh\necho new serve\n");
  EXPECT_EQ(files["nolm-helper"], "#!/bin/sh\necho old nolm-helper\n");
  struct stat st;
  ASSERT_EQ(::stat((app_ / "nolm-app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The new program runs on its own, and the shell creates the marker before echo fills it. The
  // text is compared as well as the existence, and both are polled.
  EXPECT_TRUE(eventually([&] { return fs::exists(marker) && slurp(marker) == "new 0\n"; }));
  EXPECT_EQ(saved_, 1);
  EXPECT_EQ(exit_code_, 0);
  auto kept = pending_update();  // kept: a failed install could be tried again
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->has_value());
}

TEST_F(UpdateInstall, ARefusedPackageChangesNothingAndClearsTheStopFlag) {
  const std::string good = tar_gz({{"nolm-app", "#!/bin/sh\necho new\n"}});
  struct Case {
    const char* name;
    std::string package;
    std::string signature;  // empty: the package's own
    std::string message;
  } cases[] = {
      {"a bad signature", good, key_.sign("something else"),
       "the update's signature does not match its package"},
      {"a ../ entry", tar_gz({{"nolm", "x"}, {"../nolm-app", "#!/bin/sh\n"}}), "",
       "the update package holds a path outside its folder: ../nolm-app"},
      {"an absolute path", tar_gz({{"/tmp/nolm-app", "x"}}), "",
       "the update package holds an absolute path: /tmp/nolm-app"},
      {"a link", tar_gz({{"nolm", "x"}, {"nolm-app", "", AE_IFLNK, "/bin/sh"}}), "",
       "the update package holds a link: nolm-app"},
      {"a device", tar_gz({{"nolm-app", "", AE_IFCHR}}), "",
       "the update package holds something that is not a file: nolm-app"},
      {"not a package", "plain bytes", "", "could not read the update package: "},
  };
  // Two of the packages put a harmless "nolm" in front of the entry that is refused. Comparing the
  // whole folder shows that this earlier entry was not installed either, so the package has to be
  // judged in full before a program is replaced.
  const auto before = folder();
  for (const auto& c : cases) {
    analytics::UsageCapture usage;
    launchd::set_server_stopping(true);  // as the stop step leaves it
    // An empty signature means the package is signed correctly here, so those rows get past the
    // signature and are refused for what they contain.
    pend("1.2.0", c.signature.empty() ? key_.sign(c.package) : c.signature, c.package);
    auto refused = install();
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().stage, launchd::UpdateStage::Install) << c.name;
    // Only the start is compared, since the row for plain bytes leaves out the reason that follows
    // the colon.
    EXPECT_TRUE(refused.error().message.starts_with(c.message))
        << c.name << ": " << refused.error().message;
    EXPECT_EQ(folder(), before) << c.name;
    EXPECT_FALSE(launchd::server_stopping()) << c.name;
    // Exactly one event is expected for each refusal, holding the kind and the stage but neither
    // the message nor a path from the package.
    EXPECT_EQ(install_events(usage),
              std::vector<std::string>{R"({"kind":"update_install","stage":"install"})"})
        << c.name;
    EXPECT_EQ(exit_code_, std::nullopt);
  }
  EXPECT_EQ(json::to_json(launchd::UpdateInstallError{"m", launchd::UpdateStage::Install}).dump(),
            R"({"message":"m","stage":"install"})");
}

TEST_F(UpdateInstall, NoDownloadTouchesNoProcess) {
  testing::Program other = testing::start_program_at(
      "/bin/sleep", {"600"}, testing::environment_with({}), scratch_ / "sleep.err");
  // The file names a process that is really running, so an install that went on to stop a server
  // by pid alone would end it. Nothing was pended, so the refusal has to come first.
  write_file(home_ / "serve-port", "7317\nstamp\n" + std::to_string(other.pid()) + "\n");
  analytics::UsageCapture usage;
  auto refused = install();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no update has been downloaded");
  EXPECT_EQ(refused.error().stage, launchd::UpdateStage::Install);
  EXPECT_FALSE(launchd::server_stopping());
  EXPECT_TRUE(shared::process_alive(other.pid()));
  EXPECT_EQ(install_events(usage),
            std::vector<std::string>{R"({"kind":"update_install","stage":"install"})"});
}

TEST_F(UpdateInstall, TheStopEndsOnlyAServerOfThisProgram) {
  // Another program's pid, and one of this image that runs without --serve
  // (a desktop app): both left alone, the stopping flag set all the same.
  const fs::path desktop = scratch_ / "desktop" / "nolm-app";
  fs::create_directories(desktop.parent_path());
  // Running a copy of sleep under this path gives a process whose image is the very file passed
  // below as the program's own.
  fs::copy_file("/bin/sleep", desktop);
  testing::Program other = testing::start_program_at(
      "/bin/sleep", {"600"}, testing::environment_with({}), scratch_ / "other.err");
  testing::Program app = testing::start_program_at(
      desktop.string(), {"600"}, testing::environment_with({}), scratch_ / "app.err");
  // Both rows pass the copied file as the program's own path. The first pid runs a different
  // image; the second runs exactly that file, so a matching image alone must not be enough to end
  // a process.
  for (const auto& [pid, self] : {std::pair{other.pid(), desktop}, std::pair{app.pid(), desktop}}) {
    // Cleared in each round, so the expectation below shows that this call set the flag and not
    // the one before it.
    launchd::set_server_stopping(false);
    write_file(home_ / "serve-port", "7317\nstamp\n" + std::to_string(pid) + "\n");
    auto stopped = runtime::block_on(stop_background_server(self));
    EXPECT_TRUE(stopped) << stopped.error();
    EXPECT_TRUE(launchd::server_stopping());
    EXPECT_TRUE(shared::process_alive(pid));
  }

  // The real headless server of the build: ended, and waited for.
  fs::create_directories(scratch_ / "serve-home");
  testing::Program server = testing::start_program(
      "nolm-app", {"--serve"},
      testing::environment_with({{"NOLM_HOME", (scratch_ / "serve-home").string()}}),
      scratch_ / "serve.err");
  ASSERT_TRUE(server.wait_for_output("listening on")) << server.stderr_text();
  // The port file is waited for separately, because the stop reads the pid from it and the line on
  // stderr does not prove that it has been written.
  ASSERT_TRUE(eventually([&] { return fs::exists(scratch_ / "serve-home/serve-port"); }));
  ScopedEnv serve_home("NOLM_HOME", (scratch_ / "serve-home").c_str());
  // The environment now names another home; the remembered data directory is dropped so that the
  // stop looks there for the port file.
  store::forget_data_dir_for_tests();
  auto stopped = runtime::block_on(stop_background_server(testing::program_path("nolm-app")));
  ASSERT_TRUE(stopped) << stopped.error();
  // There is no polling here on purpose: the call may return only after the server has ended.
  EXPECT_FALSE(shared::process_alive(server.pid()));

  // A file without a third line and a missing file give different errors. The first is the same
  // failure that the install test above sees logged while the install goes on.
  write_file(scratch_ / "serve-home/serve-port", "7317\n");
  auto no_pid = runtime::block_on(stop_background_server(testing::program_path("nolm-app")));
  ASSERT_FALSE(no_pid);
  EXPECT_EQ(no_pid.error(), "no pid in serve-port");
  fs::remove(scratch_ / "serve-home/serve-port");
  auto missing = runtime::block_on(stop_background_server(testing::program_path("nolm-app")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// Stand-ins for servers: python holding (or not) the data directory's
// "serve.lock", with a child, ending on SIGTERM or ignoring it; "self" is
// python's image, so only the lock tells them apart.
class StopServer : public UpdateInstall {
 protected:
  testing::Program stand_in(bool lock, bool ignore_term, const std::string& name) {
    // With "-c", the script's arguments start at sys.argv[1]: marker path, lock path, "end" or
    // "stay", then "lock" or "free". The order of its steps matters: the handler is set and the
    // lock taken before the marker appears, and the marker is renamed into place so that it is
    // never seen without the child's pid. A SIGTERM leaves a ".term" file in either mode, so its
    // absence shows that none was handled.
    const std::string script =
        "import fcntl, os, signal, subprocess, sys, time\n"
        "child = subprocess.Popen(['sleep', '600'])\n"
        "def term(*_):\n"
        "    open(sys.argv[1] + '.term', 'w').close()\n"
        "    if sys.argv[3] == 'end':\n"
        "        child.kill(); sys.exit(0)\n"
        "signal.signal(signal.SIGTERM, term)\n"
        "f = open(sys.argv[2], 'w')\n"
        "if sys.argv[4] == 'lock': fcntl.flock(f, fcntl.LOCK_EX)\n"
        "with open(sys.argv[1] + '.child', 'w') as out: out.write(str(child.pid))\n"
        "os.rename(sys.argv[1] + '.child', sys.argv[1])\n"
        "while True: time.sleep(1)\n";
    const fs::path marker = scratch_ / name;
    auto p =
        testing::start_program_at("/usr/bin/python3",
                                  {"-c", script, marker.string(), (home_ / "serve.lock").string(),
                                   ignore_term ? "stay" : "end", lock ? "lock" : "free"},
                                  testing::environment_with({}), scratch_ / (name + ".err"), true);
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(marker); })) << p.stderr_text();
    return p;
  }
  pid_t child_of(const std::string& name) { return std::stoi(slurp(scratch_ / name)); }
  Result<void> stop(StopTimes times) {
    return runtime::block_on(stop_background_server("/usr/bin/python3", times));
  }
  const StopTimes quick_{20, std::chrono::milliseconds(20)};
};

TEST_F(StopServer, OnlyTheLockHolderIsKilledWithItsTreeAtOnce) {
  // Another process of this program with the pid line: a reused pid.
  testing::Program other = stand_in(false, false, "other");
  write_file(home_ / "serve-port", "7317\nstamp\n" + std::to_string(other.pid()) + "\n");
  ASSERT_TRUE(stop(quick_));
  EXPECT_TRUE(launchd::server_stopping());
  EXPECT_TRUE(shared::process_alive(other.pid()));
  EXPECT_FALSE(fs::exists(scratch_ / "other.term"));

  // Whether or not it would end when asked, the server is not asked: it and
  // its child are killed, and the wait that follows is 20 checks at most.
  for (bool ignore_term : {false, true}) {
    const std::string name = ignore_term ? "stubborn" : "willing";
    launchd::set_server_stopping(false);
    testing::Program server = stand_in(true, ignore_term, name);
    const pid_t child = child_of(name);
    write_file(home_ / "serve-port", "7317\nstamp\n" + std::to_string(server.pid()) + "\n");
    ASSERT_TRUE(stop(quick_)) << name;
    EXPECT_TRUE(launchd::server_stopping());
    EXPECT_EQ(server.wait(std::chrono::seconds(20)), 128 + SIGKILL) << name;
    EXPECT_FALSE(fs::exists(scratch_ / (name + ".term"))) << name;
    // The child loses its parent in the kill and is collected by another process, so its end may
    // show a little later and is polled for.
    EXPECT_TRUE(testing::eventually([&] { return !shared::process_alive(child); })) << name;
  }
  EXPECT_TRUE(shared::process_alive(other.pid()));
}

}  // namespace
}  // namespace nolm::updater
