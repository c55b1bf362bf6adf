// Rewriting one Host block of a user's SSH configuration: every byte but
// the block's host name and port stays as it was.
#include "boat/ssh_config_edit.h"

#include <gtest/gtest.h>

namespace nolm::boat {
namespace {

// The HostName of the first block is not indented and that of sb is, by two spaces. An inserted
// Port line with two spaces therefore took them from the sb block.
const std::string kTwoBlocks =
    "Host other\n"
    "HostName 1.1.1.1\n"
    "Host sb\n"
    "  HostName 2.2.2.2\n"
    "  User me\n";

// An expected value of nullopt means there is no block that can be rewritten, which is different
// from a text that comes back unchanged.
struct RewriteCase {
  const char* name;
  std::string text;
  std::uint16_t port;
  std::optional<std::string> expected;
};

// A block qualifies when the alias is its sole pattern. Rewriting "Host sb other" would move the
// other host as well, so such a block is passed over and a later "Host sb" may still be used.
TEST(RewriteHostBlock, ChangesOnlyTheFirstBlockNamingTheAliasAlone) {
  const std::vector<RewriteCase> cases = {
      {"port inserted after HostName with its indentation", kTwoBlocks, 2200,
       "Host other\nHostName 1.1.1.1\nHost sb\n  HostName 3.3.3.3\n  Port 2200\n  User me\n"},
      {"port 22 inserts nothing", kTwoBlocks, 22,
       "Host other\nHostName 1.1.1.1\nHost sb\n  HostName 3.3.3.3\n  User me\n"},
      {"an existing port line is rewritten", "Host sb\n  HostName 2.2.2.2\n  Port 9\n  User me\n",
       2200, "Host sb\n  HostName 3.3.3.3\n  Port 2200\n  User me\n"},
      {"only the first port line counts", "Host sb\n  Port 9\n  HostName 2.2.2.2\n  Port 10\n",
       2200, "Host sb\n  Port 2200\n  HostName 3.3.3.3\n  Port 10\n"},
      {"CRLF kept and given to the new line", "Host sb\r\n\tHostName 2.2.2.2\r\n\tUser me\r\n",
       2200, "Host sb\r\n\tHostName 3.3.3.3\r\n\tPort 2200\r\n\tUser me\r\n"},
      {"a last line without its end", "Host sb\n  HostName 2.2.2.2", 2200,
       "Host sb\n  HostName 3.3.3.3\n  Port 2200"},
      {"= between keyword and value stays", "Host sb\n  HostName=2.2.2.2\n", 2200,
       "Host sb\n  HostName=3.3.3.3\n  Port 2200\n"},
      {"a quoted value is replaced with its quotes", "Host sb\n  hostname \"2.2.2.2\" # old\n", 22,
       "Host sb\n  hostname 3.3.3.3 # old\n"},
      {"the port goes in before the next Host line",
       "Host sb\n  HostName 2.2.2.2\nHost other\n  Port 5\n", 2200,
       "Host sb\n  HostName 3.3.3.3\n  Port 2200\nHost other\n  Port 5\n"},
      {"a Match line ends the block", "Host sb\n HostName 2.2.2.2\nMatch all\n Port 5\n", 2200,
       "Host sb\n HostName 3.3.3.3\n Port 2200\nMatch all\n Port 5\n"},
      {"lines before the first block and later blocks for the alias stay",
       "HostName 0.0.0.0\nPort 1\nHost sb\n HostName 2.2.2.2\nHost sb\n HostName 4.4.4.4\n", 22,
       "HostName 0.0.0.0\nPort 1\nHost sb\n HostName 3.3.3.3\nHost sb\n HostName 4.4.4.4\n"},
      {"a multi-pattern host line gives none", "Host sb other\n  HostName 2.2.2.2\n", 2200,
       std::nullopt},
      {"a block without HostName gives none", "Host sb\n  User me\nHost x\n  HostName 1.1.1.1\n",
       2200, std::nullopt},
      {"no block gives none", "Host other\n  HostName 1.1.1.1\n", 2200, std::nullopt},
      {"a later single block opens when the first names more",
       "Host sb x\n HostName 1.1.1.1\nHost sb\n HostName 2.2.2.2\n", 22,
       "Host sb x\n HostName 1.1.1.1\nHost sb\n HostName 3.3.3.3\n"},
  };
  for (const auto& c : cases) {
    // Alias and new host are the same in all cases; the text and the port make the difference.
    // Port 22 adds no line, since it is the default.
    EXPECT_EQ(rewrite_host_block(c.text, "sb", "3.3.3.3", c.port), c.expected) << c.name;
  }
}

TEST(ParseConfigLine, FindsKeywordValueAndItsOffsets) {
  auto eq = parse_config_line("  HostName=box.lan\n");
  ASSERT_TRUE(eq);
  EXPECT_EQ(eq->keyword, "HostName");
  EXPECT_EQ(eq->value, "box.lan");
  // Two spaces, eight letters and the equals sign fill offsets 0 to 10, so the value starts at 11.
  // Its seven characters end before 18, the offset of the newline: the end is exclusive.
  EXPECT_EQ(eq->value_start, 11u);
  EXPECT_EQ(eq->value_end, 18u);
  EXPECT_FALSE(parse_config_line("   \t \r\n"));
  // A quote that is never closed is kept as part of the value, and the space after it does not end
  // the value.
  auto open_quote = parse_config_line("IdentityFile \"/a b/c");
  ASSERT_TRUE(open_quote);
  EXPECT_EQ(open_quote->value, "\"/a b/c");
  auto spaced = parse_config_line("Port  =  22 # x");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->keyword, "Port");
  EXPECT_EQ(spaced->value, "22");
}

TEST(HostPatterns, SplitsTheValueAndCutsComments) {
  EXPECT_EQ(host_patterns("Host a b #comment here\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(host_patterns("Host=sb\n"), (std::vector<std::string>{"sb"}));
  // Keywords are matched without regard to case, and the carriage return does not become part of
  // the last pattern.
  EXPECT_EQ(host_patterns("  host  *.lan  sb  \r\n"), (std::vector<std::string>{"*.lan", "sb"}));
  EXPECT_TRUE(host_patterns("Hos").empty());
}

TEST(ConfigNamesHost, LooksAtHostLinesOnlyAndWholePatterns) {
  EXPECT_TRUE(config_names_host("Host x sb y\n", "sb"));
  EXPECT_TRUE(config_names_host("host sb", "sb"));
  // The word host on a Match line is a criterion, not the start of a Host block.
  EXPECT_FALSE(config_names_host("Match host sb\n  HostName 1.1.1.1\n", "sb"));
  // Patterns are compared as text and not expanded: ssh would apply *sb to sb, but the line does
  // not name it.
  EXPECT_FALSE(config_names_host("Host sbx *sb\n", "sb"));
  // HostName begins with Host, so the keyword has to be compared whole.
  EXPECT_FALSE(config_names_host("HostName sb\n", "sb"));
}

}  // namespace
}  // namespace nolm::boat
