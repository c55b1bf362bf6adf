// The sandbox tool's answers and runs (a fake tool at ~/.ascii/bin/boat),
// and the SSH update after a sandbox came back elsewhere: the service is
// the local HTTPS fixture, ssh is the real one reading a test's own config.
#include "boat/boat.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "http/http_client.h"
#include "https_fixture.h"
#include "ssh/address.h"
#include "support/git_repo.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::boat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nolm::testing::read_file;
using nolm::testing::run;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// Each refused id breaks one rule. In order they hold a 0, end in an i, have an upper-case prefix,
// carry nine characters after the prefix where eight are wanted, and are empty.
TEST(BoatTexts, SandboxIds) {
  EXPECT_TRUE(ssh::is_sandbox_id("bx_k7m2p9qz"));
  for (const char* no : {"bx_0kmnpqrs", "bx_kmnpqrsi", "BX_kmnpqrst", "bx_k7m2p9qzz", ""})
    EXPECT_FALSE(ssh::is_sandbox_id(no)) << no;
}

TEST(BoatTexts, ParseBoatInfo) {
  // An empty sshEndpoint counts as absent, so the address is built from ip with port 22 added.
  auto nested = parse_boat_info(
      R"({"sandbox":{"state":"running","sshEndpoint":"","ip":"10.0.0.5","archiveAfter":"2026-01-02T03:04:05+01:00"}})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->address, "10.0.0.5:22");
  EXPECT_FALSE(nested->stopped);
  ASSERT_TRUE(nested->archive_after);
  // The same instant written in UTC: 03:04:05 at +01:00 is 02:04:05 at +00:00.
  EXPECT_EQ(format_rfc3339_offset(*nested->archive_after), "2026-01-02T02:04:05+00:00");
  auto stopped = parse_boat_info(R"({"state":"stopped","sshEndpoint":"h:2200"})");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->stopped);
  // A stopped sandbox has no address even though its answer still carries h:2200, so a caller
  // can't be led to a machine that is down.
  EXPECT_EQ(stopped->address, std::nullopt);
  for (const char* state : {"stopping", "archived", "archiving"}) {
    auto s = parse_boat_info(std::string(R"({"state":")") + state + "\"}");
    ASSERT_TRUE(s) << state;
    EXPECT_TRUE(s->stopped) << state;
  }
  // With both fields present sshEndpoint beats ip. An archiveAfter that is no date is dropped by
  // itself and doesn't cost the rest of the answer.
  auto endpoint = parse_boat_info(
      R"({"state":"up","sshEndpoint":"h:2200","ip":"1.2.3.4","archiveAfter":"soon"})");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->address, "h:2200");
  EXPECT_EQ(endpoint->archive_after, std::nullopt);
  // No info at all is the result for the states error and cancelled, for a state that is missing
  // or not a string, and for output that is not JSON or is empty.
  for (const char* none : {R"({"state":"error"})", R"({"state":"cancelled"})",
                           R"({"ip":"1.2.3.4"})", R"({"state":5})", "not json", ""})
    EXPECT_EQ(parse_boat_info(none), std::nullopt) << none;
}

TEST(BoatTexts, BoatError) {
  // The reason comes from a JSON line on standard output, even after a plain one, and wins over
  // whatever standard error holds.
  EXPECT_EQ(boat_error("plain text\n{\"error\":\"quota reached\"}\n", "ignored\n"),
            "quota reached");
  // An empty error string still counts as the tool's answer, so the x on standard error is not
  // used in its place. The carriage return at the line's end does no harm.
  EXPECT_EQ(boat_error("{\"error\":\"\"}\r\n", "x"), "");
  // Without a JSON error the first line of standard error that isn't blank is taken, trimmed, and
  // later lines are left out.
  EXPECT_EQ(boat_error("", "\n   \n  no such sandbox  \nlater\n"), "no such sandbox");
  // An error that is not a string is no reason, and with standard error empty too the fixed text
  // stands in.
  EXPECT_EQ(boat_error("{\"error\":5}\n", ""), "boat gave no reason");
  EXPECT_EQ(boat_error("", ""), "boat gave no reason");
}

TEST(BoatTexts, SplitHostPortAndPlainHosts) {
  using HostPort = std::optional<std::pair<std::string, std::uint16_t>>;
  EXPECT_EQ(split_host_port("1.2.3.4:2222"), HostPort({"1.2.3.4", 2222}));
  // The port may carry a plus sign, but a bare plus or a minus gives nothing.
  EXPECT_EQ(split_host_port("host:+22"), HostPort({"host", 22}));
  // The split is at the last colon, so an IPv6 address stays whole and keeps its brackets.
  EXPECT_EQ(split_host_port("[::1]:22"), HostPort({"[::1]", 22}));
  // Splitting checks the form alone: an empty host and port 0 pass here. Judging the host is left
  // to plain_host, which refuses an empty one.
  EXPECT_EQ(split_host_port(":0"), HostPort({"", 0}));
  // 65536 is one more than a 16-bit port can hold, and must be refused rather than wrap round to
  // 0.
  for (const char* none : {"host:", "host", "host:-1", "host:+", "host:65536", "host:2 2"})
    EXPECT_EQ(split_host_port(none), std::nullopt) << none;
  for (const char* ok : {"box.example-1.lan", "10.0.0.9", "[fe80::1]", "a_b"})
    EXPECT_TRUE(plain_host(ok)) << ok;
  // What would add directives to the user's configuration, or is not a host.
  for (const char* bad :
       {"", "h\nProxyCommand x", "h ProxyCommand=x", "h\"", "[]", "::1", "[::1]x", "h#", "h=x"})
    EXPECT_FALSE(plain_host(bad)) << bad;
}

// A home with the fake tool installed where find_boat looks first.
class FakeBoat : public ::testing::Test {
 protected:
  // HOME is changed for the life of the fixture, so the lookup under ~/.ascii/bin finds the fake
  // and not a tool the developer has installed.
  FakeBoat() : home_env_("HOME", (dir_.path() / "home").c_str()) {
    fs::create_directories(bin());
    // The script hands its own path to the Python program as first argument, ahead of the real
    // ones. The state and calls files are named after that path, which ties them to this test's
    // directory.
    write_file(tool(), "#!/bin/sh\nexec python3 '" + std::string(NOLM_SOURCE_DIR) +
                           "/tests/peers/fake_boat/boat.py' \"$0\" \"$@\"\n");
    fs::permissions(tool(), fs::perms::owner_all);
    state(json::object());
  }
  fs::path bin() const { return dir_.path() / "home/.ascii/bin"; }
  fs::path tool() const { return bin() / "boat"; }
  // Replaces the whole state: a command set by an earlier call and not named again is gone.
  void state(const json& s) { write_file(tool().string() + ".state", s.dump()); }
  std::string calls() const { return read_file(tool().string() + ".calls"); }

  // The order of these two matters. Members are built in the order of declaration, and home_env_
  // needs the path of dir_. They are destroyed in reverse, so HOME is put back before the
  // directory goes.
  TempDir dir_;
  ScopedEnv home_env_;
};

TEST_F(FakeBoat, RunsWithJsonAndNoUpdatesAndReadsInfo) {
  json s = json::object();
  s["info"] = {{"out", R"({"sandbox":{"state":"running","sshEndpoint":"h:2200"}})"}};
  // A run that exits with 1 is still a finished run. The caller gets the status and the output and
  // finds the reason with boat_error, here on the second line of output.
  s["extend"] = {{"exit", 1}, {"out", "working\n{\"error\":\"quota reached\"}\n"}};
  state(s);
  auto info = run(boat_info("bx_23456789"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->address, "h:2200");
  auto ran = run(run_boat({"extend", "bx_23456789", "--ttl", "5400"}, kExtendLimit));
  auto* finished = std::get_if<BoatFinished>(&ran);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status.code, 1);
  EXPECT_EQ(boat_error(finished->out, finished->err), "quota reached");
  // One line for each run with its arguments joined by bars. The test passed no --json itself, so
  // its place at the end of both lines shows that the code under test adds it.
  EXPECT_EQ(calls(), "info|bx_23456789|--json\nextend|bx_23456789|--ttl|5400|--json\n");
}

TEST_F(FakeBoat, InfoWithBytesThatAreNotUtf8IsReadWithThemReplaced) {
  // The odd byte can't be put in the state directly, because dump() throws on a string that is not
  // UTF-8. The state holds ÿ as the two bytes C3 BF instead, and in Latin-1 that character is the
  // single byte FF, which UTF-8 never contains.
  state({{"info",
          {{"outLatin1",
            "{\"state\":\"running\",\"sshEndpoint\":\"h:22\",\"name\":\"\xc3\xbf\"}"}}}});
  auto info = run(boat_info("bx_23456789"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->address, "h:22");
}

TEST_F(FakeBoat, FailuresOfTheToolGiveNoInfo) {
  // A failing status, then output that is not JSON.
  state({{"info", {{"exit", 3}, {"out", R"({"state":"running","ip":"1.2.3.4"})"}}}});
  EXPECT_EQ(run(boat_info("bx_23456789")), std::nullopt);
  state({{"info", {{"out", "sandbox is up"}}}});
  EXPECT_EQ(run(boat_info("bx_23456789")), std::nullopt);
  fs::remove(tool());
  // run_boat tells a missing tool apart from a failed run, while boat_info folds both into no
  // info.
  EXPECT_TRUE(std::holds_alternative<BoatNotInstalled>(run(run_boat({"info", "x"}, kInfoLimit))));
  EXPECT_EQ(run(boat_info("bx_23456789")), std::nullopt);
}

TEST_F(FakeBoat, ARunPastItsLimitIsKilledAndFailed) {
  state({{"resume", {{"sleep", 30}}}});
  const auto started = std::chrono::steady_clock::now();
  // 300 ms against a tool that sleeps 30 s: a wide margin either way.
  auto ran = run(run_boat({"resume", "bx_23456789"}, std::chrono::milliseconds(300)));
  auto* failed = std::get_if<BoatFailed>(&ran);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->timed_out);
  EXPECT_EQ(failed->error, "boat did not answer in time");
  // The bound lies well below the 30 s sleep, so it fails if the code reports the timeout but
  // still waits for the child to end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// update_boat_ssh against a configuration of the test's own: ssh is the
// real one, told to read that file (the user's) unless given another.
class BoatSsh : public FakeBoat {
 protected:
  // The extra CA file is a setting of the whole process, without which the fixture's own
  // certificate would not be accepted. The destructor clears it so that later tests don't inherit
  // a path into a deleted directory.
  BoatSsh() : fixture_(dir_.path()) {
    http::set_extra_ca_file(fixture_.certificate().string());
    fs::create_directories(home() / ".ssh");
    // OpenSSH takes the home directory from the password database and not from HOME, so changing
    // HOME would not keep it off the developer's own configuration. The wrapper adds -F with the
    // test's file, unless the caller passes a -F of its own. The spaces put round $* let the
    // pattern match at either end of the arguments.
    write_file(dir_.path() / "ssh",
               "#!/bin/sh\ncase \" $* \" in *\" -F \"*) exec /usr/bin/ssh \"$@\";; esac\n"
               "exec /usr/bin/ssh -F '" +
                   config().string() + "' \"$@\"\n");
    fs::permissions(dir_.path() / "ssh", fs::perms::owner_all);
    options_.tools.ssh = (dir_.path() / "ssh").string();
    options_.tools.home = [h = home()] { return std::optional(h); };
    options_.api_base = fixture_.url() + "/api/v1";
    // The login's key and the sandbox's new host key.
    EXPECT_EQ(nolm::testing::run_text("ssh-keygen -q -t ed25519 -N '' -C me -f '" +
                                      (dir_.path() / "id").string() +
                                      "' && ssh-keygen -q -t "
                                      "ed25519 -N '' -f '" +
                                      (dir_.path() / "hostkey").string() + "' && echo ok"),
              "ok\n");
    host_key_ = read_file(dir_.path() / "hostkey.pub");
    // The .pub file ends in a newline. It has to go before the key is put in a JSON answer or
    // compared with the key that was sent.
    host_key_.pop_back();
    login_key_ = read_file(dir_.path() / "id.pub");
    login_key_.pop_back();
    fs::create_directories(home() / ".config/ascii/boat");
    write_file(home() / ".config/ascii/boat/config.json", R"({"token":"tok-secret"})");
  }
  ~BoatSsh() override { http::set_extra_ca_file(""); }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path config() const { return home() / ".ssh/config"; }
  fs::path known_hosts() const { return dir_.path() / "known_hosts"; }
  // The lines every test's configuration starts with: where the keys are.
  std::string head() const {
    // Directives ahead of the first Host line apply to every host. They keep new host keys out of
    // the real known_hosts file and let the tests read what was trusted.
    return "UserKnownHostsFile " + known_hosts().string() + "\nIdentityFile " +
           (dir_.path() / "id").string() + "\n";
  }
  void service(int status, const json& body) {
    fixture_.answer("POST", "/api/v1/sandboxes/bx_23456789/sshkey",
                    {.status = status, .body = body.dump()});
  }
  // Takes the body as it is, for answers that are not JSON.
  void service_text(int status, const std::string& body) {
    fixture_.answer("POST", "/api/v1/sandboxes/bx_23456789/sshkey",
                    {.status = status, .body = body});
  }
  BoatSshOutcome update(BoatLink link, Target target) {
    return run(update_boat_ssh(std::move(link), std::move(target), options_));
  }
  // Names of temporary files left beside the configuration. An update that ends, well or badly,
  // should leave none.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home() / ".ssh")) {
      if (e.path().filename().string().starts_with(".config.nolm-"))
        out.push_back(e.path().filename().string());
    }
    return out;
  }

  peers::HttpsFixture fixture_;
  BoatSshOptions options_;
  std::string host_key_, login_key_;
};

TEST_F(BoatSsh, RewritesTheHostBlockThroughATemporaryFileAndTrustsTheKey) {
  // The sb block ends its lines with CRLF and the others with LF, so the expected text shows that
  // the new Port line takes the ending of its own block.
  const std::string before =
      head() +
      "# mine\nHost other\n  HostName 1.1.1.1\nHost sb\r\n  HostName 127.0.0.5\r\n  User me\r\n";
  write_file(config(), before);
  ::chmod(config().c_str(), 0640);
  service(200, {{"hostKey", host_key_ + " comment"}, {"sshEndpoint", "127.0.0.9:2200"}});
  auto outcome = update({"bx_23456789", "127.0.0.5:22"}, {"sb", std::nullopt});
  auto* updated = std::get_if<BoatSshUpdate>(&outcome);
  ASSERT_TRUE(updated) << (std::holds_alternative<std::string>(outcome)
                               ? std::get<std::string>(outcome)
                               : "not applicable");
  EXPECT_EQ(updated->id, "bx_23456789");
  EXPECT_EQ(updated->endpoint, "127.0.0.9:2200");
  EXPECT_EQ(updated->ssh, (Target{"sb", std::nullopt}));
  EXPECT_TRUE(updated->changed);
  // HostName is replaced where it stands, and since 2200 is not the default a Port line goes in
  // right after it.
  EXPECT_EQ(read_file(config()), head() +
                                     "# mine\nHost other\n  HostName 1.1.1.1\nHost sb\r\n  "
                                     "HostName 127.0.0.9\r\n  Port 2200\r\n  User me\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  // Replacing a file through a temporary one gives it the new file's mode, so the 0640 set above
  // has to be carried over on purpose.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(leftovers().empty());
  const std::string trusted = read_file(known_hosts());
  // Cutting at the last space drops the comment ssh-keygen wrote and leaves the key type and the
  // key, the part that must appear in known_hosts.
  const auto key_words = host_key_.substr(0, host_key_.rfind(' '));
  // A port other than 22 is part of the name in known_hosts, written as [host]:port. Under the
  // bare address ssh would not find the key when connecting to 2200.
  EXPECT_NE(trusted.find("[127.0.0.9]:2200 " + key_words), std::string::npos) << trusted;
  // The service saw the login's key with the token, and only there.
  auto seen = fixture_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].headers.find("Bearer tok-secret"), std::string::npos);
  EXPECT_EQ(json::parse(seen[0].body), (json{{"key", login_key_}}));
}

TEST_F(BoatSsh, AConfigurationThatIsALinkStaysALink) {
  const fs::path real = dir_.path() / "dotfiles-config";
  write_file(real, head() + "Host sb\n  HostName 127.0.0.5\n");
  // Renaming a new file over this path would replace the link with a plain file and leave
  // dotfiles-config stale, so the edit has to go to the file the link points at.
  fs::create_symlink(real, config());
  service(200, {{"hostKey", host_key_}, {"sshEndpoint", "127.0.0.9:22"}});
  auto outcome = update({"bx_23456789", "127.0.0.5:22"}, {"sb", std::nullopt});
  ASSERT_TRUE(std::holds_alternative<BoatSshUpdate>(outcome));
  EXPECT_TRUE(fs::is_symlink(config()));
  EXPECT_EQ(read_file(real), head() + "Host sb\n  HostName 127.0.0.9\n");
}

TEST_F(BoatSsh, ALoginNamingItsMachineGetsTheNewHost) {
  // There is no Host block here: the login itself names the address, so the new host goes into the
  // returned target and the configuration keeps its bytes.
  write_file(config(), head());
  service(200, {{"hostKey", host_key_}, {"machineIp", "127.0.0.9"}});
  auto outcome = update({"bx_23456789", "127.0.0.5:22"}, {"me@127.0.0.5", std::nullopt});
  auto* updated = std::get_if<BoatSshUpdate>(&outcome);
  ASSERT_TRUE(updated);
  // machineIp comes without a port and means 22, which is left unset in the target rather than
  // written out.
  EXPECT_EQ(updated->ssh, (Target{"me@127.0.0.9", std::nullopt}));
  EXPECT_TRUE(updated->changed);
  EXPECT_EQ(read_file(config()), head());
  service(200, {{"hostKey", host_key_}, {"sshEndpoint", "127.0.0.9:2200"}});
  outcome = update({"bx_23456789", "127.0.0.9:22"}, {"me@127.0.0.9", std::nullopt});
  // The earlier pointer led into the value that was just assigned over, so it is fetched again.
  updated = std::get_if<BoatSshUpdate>(&outcome);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->ssh, (Target{"me@127.0.0.9", 2200}));
}

TEST_F(BoatSsh, NotApplicableWhereTheLoginLeadsElsewhere) {
  write_file(
      config(),
      head() +
          "Host sb\n  HostName 127.0.0.5\n  Port 2222\nHost multi sb2\n  HostName 127.0.0.5\n");
  service(200, {{"hostKey", host_key_}, {"sshEndpoint", "127.0.0.9:22"}});
  // Recorded at port 22, resolved at 2222: nothing is sent.
  EXPECT_TRUE(std::holds_alternative<BoatNotApplicable>(
      update({"bx_23456789", "127.0.0.5:22"}, {"sb", std::nullopt})));
  // Without a recorded address there is nothing to compare the login's resolved address with, so
  // the update does not apply.
  EXPECT_TRUE(std::holds_alternative<BoatNotApplicable>(
      update({"bx_23456789", std::nullopt}, {"sb", std::nullopt})));
  // Read before the sb2 case below, so it speaks for the two updates above and not for that one.
  EXPECT_EQ(fixture_.request_count(), 0u);
  // Named only among other patterns: no block to rewrite.
  EXPECT_TRUE(std::holds_alternative<BoatNotApplicable>(
      update({"bx_23456789", "127.0.0.5:22"}, {"sb2", std::nullopt})));
}

TEST_F(BoatSsh, EachFailureLeavesTheFilesAsTheyWere) {
  const std::string wildcard =
      head() + "Host *\n  HostName 127.0.0.5\nHost sb\n  HostName 127.0.0.5\n";
  const std::string plain = head() + "Host sb\n  HostName 127.0.0.5\n";
  struct Case {
    const char* name;
    std::string config;
    int status;
    std::string body;
    std::string message;
  };
  const json good_key = host_key_;
  // The ProxyCommand address ends in a valid :22, so its port gives no ground to refuse it. The
  // line break in the host part does: written into the configuration it would start a directive of
  // its own.
  const std::vector<Case> cases = {
      {"403 with a message", plain, 403, R"({"message":"forbidden"})", "boat refused: forbidden"},
      {"403 without one", plain, 403, "{}", "boat refused: no reason given"},
      {"500 not JSON", plain, 500, "oops", "boat answered oddly: "},
      {"no host key", plain, 200, R"({"sshEndpoint":"127.0.0.9:22"})", "boat sent no host key"},
      {"no address", plain, 200, json{{"hostKey", good_key}}.dump(), "boat sent no address"},
      {"endpoint without a port", plain, 200,
       json{{"hostKey", good_key}, {"sshEndpoint", "h"}}.dump(), "boat sent a bad address: h"},
      {"an address that would add a directive", plain, 200,
       json{{"hostKey", good_key}, {"sshEndpoint", "h\n  ProxyCommand touch /tmp/x:22"}}.dump(),
       "boat sent a bad address: h\n  ProxyCommand touch /tmp/x:22"},
      {"a bad host key", plain, 200,
       json{{"hostKey", "rsa AAAA"}, {"sshEndpoint", "127.0.0.9:22"}}.dump(),
       "boat sent a bad host key"},
      {"a wildcard Host earlier wins", wildcard, 200,
       json{{"hostKey", good_key}, {"sshEndpoint", "127.0.0.9:22"}}.dump(),
       "another rule in ~/.ssh/config decides where sb goes, so the edit would not take"},
  };
  for (const auto& c : cases) {
    // All cases share one home, so the configuration is written afresh for each, and a file left
    // behind by one case would show in the checks of the next.
    write_file(config(), c.config);
    service_text(c.status, c.body);
    auto outcome = update({"bx_23456789", "127.0.0.5:22"}, {"sb", std::nullopt});
    auto* message = std::get_if<std::string>(&outcome);
    ASSERT_TRUE(message) << c.name;
    // The text after the prefix is left open for this case; the others are compared in full.
    if (std::string(c.name) == "500 not JSON") {
      EXPECT_TRUE(message->starts_with(c.message)) << *message;
    } else {
      EXPECT_EQ(*message, c.message) << c.name;
    }
    EXPECT_EQ(message->find("tok-secret"), std::string::npos) << c.name;
    EXPECT_EQ(read_file(config()), c.config) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
    // A refused update must not leave the new host key trusted, which matters most for the
    // wildcard case, where the answer itself was good.
    EXPECT_FALSE(fs::exists(known_hosts())) << c.name;
  }
}

TEST_F(BoatSsh, NothingIsSentWithoutAKeyFileATokenOrAnHttpsBase) {
  write_file(config(), head() + "Host sb\n  HostName 127.0.0.5\n");
  service(200, {{"hostKey", host_key_}, {"sshEndpoint", "127.0.0.9:22"}});
  // An outcome that is not a message becomes an empty string, so an update that went through fails
  // the comparison instead of throwing.
  auto message = [&](BoatLink link, Target target) {
    auto outcome = update(std::move(link), std::move(target));
    return std::holds_alternative<std::string>(outcome) ? std::get<std::string>(outcome) : "";
  };
  // Key and token are both in place at this point, so the scheme alone stops the update before the
  // token could travel unencrypted.
  options_.api_base = "http://127.0.0.1:1/api/v1";
  EXPECT_EQ(message({"bx_23456789", "127.0.0.5:22"}, {"sb", std::nullopt}),
            "Could not reach boat: its address must use https");
  options_.api_base = fixture_.url() + "/api/v1";
  fs::remove(home() / ".config/ascii/boat/config.json");
  EXPECT_EQ(message({"bx_23456789", "127.0.0.5:22"}, {"sb", std::nullopt}),
            "boat isn't logged in on this machine.");
  // An empty token is treated like a missing login file.
  write_file(home() / ".config/ascii/boat/config.json", R"({"token":""})");
  EXPECT_EQ(message({"bx_23456789", "127.0.0.5:22"}, {"sb", std::nullopt}),
            "boat isn't logged in on this machine.");
  // The token is still empty here, yet the message is about the key: the public key is looked at
  // before the login. A file of blank lines counts as no key.
  write_file(dir_.path() / "id.pub", "\n  \n");
  EXPECT_EQ(message({"bx_23456789", "127.0.0.5:22"}, {"sb", std::nullopt}),
            "this login has no public key file beside its IdentityFile");
  EXPECT_EQ(fixture_.request_count(), 0u);
}

}  // namespace
}  // namespace nolm::boat
