// Adding a server over SSH: the stages in order, the far token through one
// hello, the failure of that hello, and a cancel while ssh still connects.
#include "machines/ssh_check.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "events/event_sink.h"
#include "fake_tools.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/git_repo.h"

namespace nolm::machines {
namespace {

using nolm::testing::read_file;
using nolm::testing::run;
using ssh::testing::FakeTools;

TEST(SshServerCheck, AFailedHelloThroughTheForwardIsTheCheck) {
  // Nothing listens behind the fake's forward: the hello fails, and ssh's
  // last standard-error line (here none) gives way to the link's text.
  FakeTools fake;
  fake.behave("ssh", "echo NOLM-SSH hello\necho NOLM-SSH token secret-token\nexec sleep 60\n");
  events::EventSink sink;
  events::EventCapture capture(sink);
  AddCancel cancel;
  SshCheck checked = run(check_ssh_server(ssh::Target{"box", {}}, cancel, sink, fake.tools));
  auto* failed = std::get_if<ssh::SshFailure>(&checked);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->message.starts_with("could not reach ws://127.0.0.1:")) << failed->message;
  EXPECT_EQ(failed->message.find("secret-token"), std::string::npos);
  std::vector<std::string> stages;
  for (const auto& e : capture.events()) stages.push_back(e.name + " " + e.payload);
  EXPECT_EQ(stages, (std::vector<std::string>{"server_adding \"connecting\"",
                                              "server_adding \"finding\""}));
}

TEST(SshServerCheck, ACancelWhileConnectingEndsSsh) {
  FakeTools fake;
  const auto pid_file = fake.dir() / "pid";
  fake.behave("ssh", "echo $$ > '" + pid_file.string() + "'.new; mv '" + pid_file.string() +
                         "'.new '" + pid_file.string() + "'\nexec sleep 60\n");
  events::EventSink sink;
  AddCancel cancel;
  auto done = boost::asio::co_spawn(
      runtime::Runtime::global().executor(),
      check_ssh_server(ssh::Target{"box", {}}, cancel, sink, fake.tools), boost::asio::use_future);
  nolm::testing::eventually([&] { return std::filesystem::exists(pid_file); });
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  const int pid = std::stoi(read_file(pid_file));
  cancel.cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<Cancelled>(done.get()));
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

}  // namespace
}  // namespace nolm::machines
