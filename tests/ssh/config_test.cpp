// The configuration query: the exact "ssh -G" command line, how its output
// is read, its failures in their order, and its time limit.
#include "ssh/config.h"

#include <gtest/gtest.h>

#include "fake_tools.h"
#include "support/git_repo.h"

namespace nolm::ssh {
namespace {

using nolm::testing::run;
using testing::FakeTools;

// Runs ssh_host_config against a fake ssh script and checks the arguments it recorded, the values
// read from what it printed, and the error texts; the last test hands text straight to
// read_host_config, with no process. What the fake prints has to be set with behave before the
// query that should see it. Its calls add up within one FakeTools, so the three queries here are
// compared as one list, in order.
TEST(SshConfigQuery, RunsSshGWithTheDestinationLast) {
  FakeTools fake;
  fake.behave("ssh", "echo hostname box.lan\n");
  ASSERT_TRUE(run(ssh_host_config(Target{"me@box", 2222}, std::nullopt, fake.tools)));
  ASSERT_TRUE(run(ssh_host_config(Target{"me@box", std::nullopt}, std::nullopt, fake.tools)));
  ASSERT_TRUE(run(ssh_host_config(Target{"box", std::nullopt}, "/cfg", fake.tools)));
  EXPECT_EQ(fake.calls("ssh"), (std::vector<std::string>{"-G|-p|2222|--|me@box", "-G|--|me@box",
                                                         "-F|/cfg|-G|--|box"}));
}

TEST(SshConfigQuery, FailsInItsOrder) {
  FakeTools fake;
  // Nothing printed: the home test comes first, then the name.
  auto home = fake.tools.home;
  // Empty output alone would already give the name error, so getting the home error here shows
  // which test wins.
  fake.tools.home = [] { return std::optional<std::filesystem::path>(); };
  EXPECT_EQ(run(ssh_host_config(Target{"box", {}}, {}, fake.tools)).error(), "no home directory");
  fake.tools.home = home;
  EXPECT_EQ(run(ssh_host_config(Target{"box", {}}, {}, fake.tools)).error(),
            "ssh could not resolve that name");
  // This path was never created, so the process cannot start; ENOENT is error 2.
  fake.tools.ssh = (fake.dir() / "missing").string();
  EXPECT_EQ(run(ssh_host_config(Target{"box", {}}, {}, fake.tools)).error(),
            "could not run ssh: No such file or directory (os error 2)");
}

TEST(SshConfigQuery, ADestinationIsHandedToSshAfterTheOptionsEnd) {
  // No failure of its own: ssh reads whatever stands after "--" as the
  // destination, and answers for it.
  FakeTools fake;
  // With no port and no configuration file the arguments are -G, -- and box;id, so the destination
  // is $3. Had a shell split it at the semicolon, $3 would be box, no hostname would be printed
  // and the query would fail.
  fake.behave("ssh", "[ \"$2\" = -- ] && [ \"$3\" = 'box;id' ] && echo hostname box\n");
  auto config = run(ssh_host_config(Target{"box;id", {}}, {}, fake.tools));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->hostname, "box");
}

TEST(SshConfigQuery, ASlowQueryIsWaitedForUntilItEnds) {
  // The query has no time limit of its own (a "Match exec" program of the
  // user's may take its time, as it does for their own ssh).
  FakeTools fake;
  fake.behave("ssh", "sleep 0.5\necho hostname slow.lan\n");
  // The script sleeps 500 ms, ten times this limit, so a query bound by run_limit would be cut off
  // before the hostname line.
  fake.tools.run_limit = std::chrono::milliseconds(50);
  auto config = run(ssh_host_config(Target{"box", {}}, {}, fake.tools));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->hostname, "slow.lan");
}

TEST(SshConfigOutput, KeysAndDefaults) {
  const std::filesystem::path home = "/h";
  auto read = [&](std::string text) { return read_host_config(text, home); };
  auto base = read("hostname box\n");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->port, 22);
  EXPECT_EQ(base->known_hosts_files, (std::vector<std::filesystem::path>{"/h/.ssh/known_hosts"}));
  EXPECT_FALSE(base->proxied);
  EXPECT_TRUE(base->host_key_algorithms.empty());
  EXPECT_FALSE(base->host_key_alias);

  // A number out of range falls back to 22 and does not wrap: 65536 would become 0 in a uint16_t.
  // A leading plus is accepted, a plus alone is not, and 0 is kept as it is.
  struct PortCase {
    std::string value;
    uint16_t port;
  } ports[] = {{"+2222", 2222}, {"65536", 22}, {"-1", 22}, {"ssh", 22}, {"+", 22}, {"0", 0}};
  for (const auto& c : ports)
    EXPECT_EQ(read("hostname b\nport " + c.value + "\n")->port, c.port) << c.value;

  // hostnamex shows that a key is matched as a whole word, and the second hostname that the first
  // one wins. Known hosts files come several to a line; identity files come on lines of their own
  // and add up in order.
  auto full = read(
      "hostnamex wrong\nhostname box.lan\r\nhostname second\nuserknownhostsfile ~/.ssh/a "
      "~/.ssh/b /etc/c\nidentityfile ~/.ssh/id_ed25519\nidentityfile /k/id\nhostkeyalias none\n"
      "proxycommand none\nhostkeyalgorithms ssh-ed25519,,rsa-sha2-512\n");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->hostname, "box.lan");
  EXPECT_EQ(full->known_hosts_files,
            (std::vector<std::filesystem::path>{"/h/.ssh/a", "/h/.ssh/b", "/etc/c"}));
  EXPECT_EQ(full->identity_files,
            (std::vector<std::filesystem::path>{"/h/.ssh/id_ed25519", "/k/id"}));
  EXPECT_FALSE(full->host_key_alias);
  EXPECT_FALSE(full->proxied);
  // The gap between the two commas stays as an empty entry.
  EXPECT_EQ(full->host_key_algorithms,
            (std::vector<std::string>{"ssh-ed25519", "", "rsa-sha2-512"}));

  // Here none brings back the default file, not an empty list.
  EXPECT_EQ(read("hostname b\nuserknownhostsfile none\n")->known_hosts_files,
            (std::vector<std::filesystem::path>{"/h/.ssh/known_hosts"}));
  EXPECT_TRUE(read("hostname b\nproxyjump j\n")->proxied);
  EXPECT_TRUE(read("hostname b\nproxycommand nc %h %p\n")->proxied);
  EXPECT_EQ(read("hostname b\nhostkeyalias alias\n")->host_key_alias, "alias");
  EXPECT_EQ(read("").error(), "ssh could not resolve that name");
  EXPECT_EQ(read("hostname\nhostname \n").error(), "ssh could not resolve that name");
  // The lookup itself turns none into no value, after trimming the blanks around it.
  EXPECT_FALSE(ssh_config_value("hostname  none \n", "hostname"));
}

}  // namespace
}  // namespace nolm::ssh
