// Whether an SSH client configuration lists a host alias on a "Host" line.
#include "machines/ssh_config_hosts.h"

#include <gtest/gtest.h>

namespace nolm::machines {
namespace {

// Asks ssh_config_names_host about the alias "b" for a table of short configurations and prints
// the configuration whose answer differs from lists_b.
TEST(SshConfigNamesHost, HostLinesAndTheirPatterns) {
  struct Case {
    const char* config;
    bool lists_b;
  };
  // "Host=b" is false but "Host= b" is true: the alias has to stand as a word of its own. The
  // keyword matches in any case, while "Host B" shows the alias does not.
  for (auto c :
       {Case{"Host a b c\n", true}, Case{"host b", true}, Case{"HOST a b", true},
        Case{"Hostname b\n", false}, Case{"Host a #b\n", false}, Case{"Host a # b\n", false},
        Case{"Host a b # c\n", true}, Case{"Host *\n", false}, Case{"Host !b\n", false},
        Case{"Host=b\n", false}, Case{"Host= b\n", true}, Case{"Host B\n", false},
        Case{"   \tHost b\n", true}, Case{"Host a\r\nHost b\r\n", true},
        Case{"Host a\n  HostName b\n", false}, Case{"Match host b\n", false},
        Case{"# Host b\n", false}, Case{"\n\n", false}, Case{"", false}}) {
    EXPECT_EQ(ssh_config_names_host(c.config, "b"), c.lists_b) << c.config;
  }
}

}  // namespace
}  // namespace nolm::machines
