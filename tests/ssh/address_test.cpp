// The text rules of destinations: the login line, the destination
// arguments, the host label, the commands offered to copy, host key lines
// and sandbox ids.
#include "ssh/address.h"

#include <gtest/gtest.h>

namespace nolm::ssh {
namespace {

// Flattens a parse into one string, so that a table row can expect either outcome: "box port 22",
// "box" when no port was given, or "error: " and the message.
std::string read(std::string_view text) {
  auto parsed = parse_ssh_address(text);
  if (!parsed) return "error: " + parsed.error();
  return parsed->dest + (parsed->port ? " port " + std::to_string(*parsed->port) : "");
}

// The leading "ssh" is optional and -p may stand on either side of the address. The last -p wins,
// and it takes the next word even when that starts with a dash, so "-p -1" is a bad port and not
// an unknown option. Words are judged left to right: "a b -p x" fails at b, before its bad port is
// met.
TEST(SshLoginLine, ReadsOneDestinationAndAPort) {
  struct Case {
    std::string text, read;
  } cases[] = {
      {"ssh -p 2222 me@box.lan", "me@box.lan port 2222"},
      {"me@box.lan -p2222", "me@box.lan port 2222"},
      {"-p 2222 me@box.lan", "me@box.lan port 2222"},
      {"ssh me@box.lan", "me@box.lan"},
      {"  ssh\u3000box \t", "box"},
      {"box -p 1 -p +22", "box port 22"},
      {"ssh -p", "error: -p needs a port"},
      {"box -p 70000", "error: 70000 is not a port"},
      {"box -pabc", "error: abc is not a port"},
      {"box -p -1", "error: -1 is not a port"},
      {"ssh -i key box",
       "error: Only -p is understood here. Put -i under a Host in ~/.ssh/config "
       "and use that name."},
      {"a b", "error: Only one address, please: ssh user@address"},
      {"", "error: Paste the line you use to log in: ssh user@address"},
      {"ssh", "error: Paste the line you use to log in: ssh user@address"},
      {"me@b\u00f6x", "error: me@b\u00f6x is not an address"},
      {"box;rm", "error: box;rm is not an address"},
      {"me@[fe80::1%eth0]", "me@[fe80::1%eth0]"},
      {"box:2222", "box:2222"},
      // The first failure met decides.
      {"-x a b",
       "error: Only -p is understood here. Put -x under a Host in ~/.ssh/config and "
       "use that name."},
      {"a b -p x", "error: Only one address, please: ssh user@address"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.read) << c.text;
}

TEST(SshLoginLine, DestinationsFromOutsideAreCheckedBeforeAnyRun) {
  EXPECT_TRUE(check_destination("me@box-1.lan"));
  for (std::string bad : {"", "box`id`", "box'", "-oProxyCommand=x", "a b", "box$(id)"}) {
    ASSERT_FALSE(check_destination(bad)) << bad;
    // The message repeats the refused text, so for the empty string it starts with the space.
    EXPECT_EQ(check_destination(bad).error(), bad + " is not an address");
  }
}

TEST(SshDestination, ArgumentsLabelsAndCommands) {
  const Target bare{"me@box", std::nullopt};
  const Target ported{"me@box", 2222};
  // The "--" ends ssh's own options, so the word after it is a destination even when it looks like
  // "-box"; the port therefore has to come before it.
  EXPECT_EQ(ssh_target_args(bare), (std::vector<std::string>{"--", "me@box"}));
  EXPECT_EQ(ssh_target_args(ported), (std::vector<std::string>{"-p", "2222", "--", "me@box"}));
  EXPECT_EQ(ssh_target_args(Target{"-box", std::nullopt}),
            (std::vector<std::string>{"--", "-box"}));
  EXPECT_EQ(ssh_host_label("me@box"), "box");
  // The label starts after the last "@", since a user name may contain one.
  EXPECT_EQ(ssh_host_label("a@b@box"), "box");
  EXPECT_EQ(ssh_host_label("box"), "box");
  EXPECT_EQ(ssh_login_command(bare), "ssh me@box");
  EXPECT_EQ(ssh_login_command(ported), "ssh -p 2222 me@box");
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote added and the quoting reopened. Empty text still gives '' and so stays an argument.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
  // Two layers of quoting: the local shell strips the outer one and the far login shell the inner
  // one, before sh runs the command. Each quote around x grows to 4 characters in the first pass
  // and to 13 in the second. $HOME stays unexpanded until that last sh.
  EXPECT_EQ(ssh_terminal_command(ported, "echo 'x'"),
            "ssh -t '-p' '2222' '--' 'me@box' 'sh -c '\\''PATH=\"$HOME/.local/bin:$HOME/.grok/bin:"
            "$HOME/.pi/agent/bin:$HOME/.bun/bin:$HOME/.npm-global/bin:$PATH\"; exec echo "
            "'\\''\\'\\'''\\''x'\\''\\'\\'''\\'''\\'''");
  EXPECT_EQ(ssh_terminal_command(bare, "ls").substr(0, 25), "ssh -t '--' 'me@box' 'sh ");
}

TEST(SshDestination, HostKeyLinesAndSandboxIds) {
  struct Case {
    std::string text;
    std::optional<std::string> line;
  } cases[] = {
      {"ssh-ed25519 AAAA+/= comment here", "ssh-ed25519 AAAA+/="},
      {"  ecdsa-sha2-nistp256\tAB12", "ecdsa-sha2-nistp256 AB12"},
      {"rsa AAAA", std::nullopt},
      {"ssh-ed25519 AAAA\n", std::nullopt},
      {"ssh-ed25519 AA\rAA", std::nullopt},
      {"ssh-ed25519", std::nullopt},
      {"ssh-ed25519 AA-A", std::nullopt},
  };
  // Only the key type and the key survive, joined by one space; a trailing comment is dropped. A
  // line break refuses the text even at its very end.
  for (const auto& c : cases) EXPECT_EQ(normalize_host_key(c.text), c.line) << c.text;
  // An id is "bx_" and eight characters; nine are too many, and i and l are not accepted among
  // them.
  EXPECT_TRUE(is_sandbox_id("bx_23456789"));
  EXPECT_FALSE(is_sandbox_id("bx_2345678i"));
  EXPECT_FALSE(is_sandbox_id("bx_234567890"));
  EXPECT_FALSE(is_sandbox_id("bx_2345678l"));
  EXPECT_FALSE(is_sandbox_id("by_23456789"));
}

}  // namespace
}  // namespace nolm::ssh
