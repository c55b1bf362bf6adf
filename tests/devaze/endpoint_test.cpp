// Finding the server: the two files read afresh, and the checks made
// before the token may be sent.
#include <gtest/gtest.h>

#include "server/endpoint.h"
#include "shared/endpoint.h"
#include "support/loopback_ports.h"
#include "support/temp_dir.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// Runs the search for the server against a scratch data folder and real loopback sockets, so no
// server has to be up. The lookup reads a port and a token from two files, finds out whether the
// port is listened on, and looks at the modes of the folder and the token. A failure is Offline
// when there is no usable server to talk to, and Refused when one listens but the modes are too
// open. The last test covers where the data folder itself is looked for.
TEST(DevazeEndpoint, PortLineTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"7317\n", "7317"}, {"7317\r\nsecond\n", "7317"}, {"  7317  \n9\n", "7317"},
      {"7317", "7317"},   {"7317\r", "7317"},           {"\n7317\n", ""},
      {"ab\n", "ab"},     {"7317\r\r\n", "7317"},
  };
  // Just the first line counts, trimmed of blanks and carriage returns, so a leading newline gives
  // an empty port. Digits are not checked at this step: "ab" comes through as it is.
  for (const auto& [content, port] : cases) EXPECT_EQ(port_line(content), port) << content;
}

TEST(DevazeEndpoint, FilesAndOwnerChecksTable) {
  TempDir scratch;
  const fs::path data = scratch / "data";
  // A port the test listens on, and one it holds without listening.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::string listened = std::to_string(nolm::testing::bind_any_loopback_port(listener));
  // Listening is enough for a connection to succeed, since the kernel completes it from the
  // backlog without an accept.
  ASSERT_EQ(::listen(listener, 1), 0);
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bound but never listening: the port stays taken for the whole test, so no other process can
  // start answering on it.
  const std::string unheard = std::to_string(nolm::testing::bind_any_loopback_port(holder));
  struct Case {
    const char* what;
    std::optional<std::string> port;
    const char* token;
    fs::perms dir_mode;
    fs::perms token_mode;
    EndpointFailure kind;
    // Looked for as a part of the actual reason. An empty string is found in every text, so those
    // rows check the kind alone.
    std::string reason;
  };
  const auto private_dir = fs::perms::owner_all;
  const auto private_file = fs::perms::owner_read | fs::perms::owner_write;
  const Case cases[] = {
      {"no port file", std::nullopt, "t", private_dir, private_file, EndpointFailure::Offline, ""},
      {"blank token", "1\n", " \n\t", private_dir, private_file, EndpointFailure::Offline, ""},
      {"letters", "port\n", "t", private_dir, private_file, EndpointFailure::Offline, ""},
      {"port 0", "0\n", "t", private_dir, private_file, EndpointFailure::Offline, ""},
      {"shared folder", listened + "\n", "t", fs::perms::owner_all | fs::perms::others_exec,
       private_file, EndpointFailure::Refused, "is not private (mode 0701)"},
      {"shared token", listened + "\n", "t", private_dir, private_file | fs::perms::group_read,
       EndpointFailure::Refused, "is not private (mode 0640)"},
      // A server that is not running, as after "nolm server stop", whatever
      // the files' modes.
      {"nobody listens", unheard + "\n", "t", private_dir, private_file, EndpointFailure::Offline,
       "nothing listens on 127.0.0.1:" + unheard},
      {"nobody listens, shared token", unheard + "\n", "t", private_dir,
       private_file | fs::perms::group_read, EndpointFailure::Offline,
       "nothing listens on 127.0.0.1:" + unheard},
  };
  for (const auto& c : cases) {
    // Starts each row from nothing, or the "no port file" row's successors could see files left by
    // the row before.
    fs::remove_all(data);
    fs::create_directories(data);
    if (c.port) write_file(data / "serve-port", *c.port);
    write_file(data / "serve-token", c.token);
    // Replacing sets the exact mode whatever the umask was, which the modes quoted in the reasons
    // depend on: 0700 with others_exec is 0701, 0600 with group_read is 0640.
    fs::permissions(data / "serve-token", c.token_mode, fs::perm_options::replace);
    fs::permissions(data, c.dir_mode, fs::perm_options::replace);
    auto found = find_endpoint(data);
    ASSERT_FALSE(found) << c.what;
    EXPECT_EQ(found.error().kind, c.kind) << c.what << ": " << found.error().reason;
    EXPECT_NE(found.error().reason.find(c.reason), std::string::npos)
        << c.what << ": " << found.error().reason;
  }
  ::close(listener);
  ::close(holder);
  EXPECT_FALSE(find_endpoint(std::nullopt));
  // The quote inside the token must be escaped, or it would end the JSON string early.
  EXPECT_EQ(hello_text("a\"b"), R"({"v":1,"token":"a\"b","client":"devaze"})");
}

TEST(DevazeEndpoint, AnEmptyNolmHomeCountsAsUnset) {
  TempDir scratch;
  ScopedEnv home("HOME", scratch.path().c_str());
  ScopedEnv empty("NOLM_HOME", "");
  EXPECT_EQ(shared::data_dir(), scratch / ".nolm");
  ScopedEnv set("NOLM_HOME", (scratch / "elsewhere").c_str());
  EXPECT_EQ(shared::data_dir(), scratch / "elsewhere");
}

}  // namespace
}  // namespace nolm::devaze
