// Lines to the agent's standard input: one whole line per message, also
// when several tasks write at once, and errors that leave the writer usable.

#include "engine/agent_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "engine_support.h"
#include "runtime/os_error.h"

namespace nolm::engine {
namespace {

namespace asio = boost::asio;
using testing::run;

TEST(AgentWriterTest, ConcurrentSendersWriteWholeLines) {
  auto child = testing::spawn_cat();
  auto writer = make_agent_writer(std::move(*child.take_stdin()));
  auto output = std::move(*child.take_stdout());
  auto executor = runtime::Runtime::global().executor();
  auto read = asio::co_spawn(executor, output.read_to_end(), asio::use_future);

  // Each line is far longer than a pipe's atomic write.
  // The messages outlive the sends, which hold them by reference.
  std::vector<nlohmann::json> messages;
  std::set<std::string> sent;
  for (int i = 0; i < 8; ++i) {
    messages.push_back({{"n", i}, {"text", std::string(100000, 'a' + i) + "\nmore"}});
    sent.insert(messages.back().dump());
  }
  std::vector<std::future<FaultResult<>>> sends;
  for (const auto& message : messages) {
    sends.push_back(asio::co_spawn(executor, send_to_agent(writer, message), asio::use_future));
  }
  for (auto& send : sends) EXPECT_TRUE(send.get());
  run(close_agent_writer(writer));

  auto text = read.get();
  ASSERT_TRUE(text);
  std::istringstream in(*text);
  std::set<std::string> got;
  for (std::string line; std::getline(in, line);) got.insert(line);
  EXPECT_EQ(got, sent);
}

TEST(AgentWriterTest, AnExitedAgentFailsEveryWriteAndTheWriterStaysUsable) {
  runtime::Command command;
  command.argv = {"true"};
  command.env = runtime::Environment::current();
  command.std_in = runtime::Stdio::piped();
  auto child = runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), command);
  ASSERT_TRUE(child);
  auto writer = make_agent_writer(std::move(*child->take_stdin()));
  ASSERT_TRUE(run(child->wait()));
  nlohmann::json message = {{"type", "user"}};
  auto first = run(send_to_agent(writer, message));
  ASSERT_FALSE(first);
  auto second = run(send_to_agent(writer, message));
  ASSERT_FALSE(second);
  // The system's error alone, as the callers word it themselves.
  EXPECT_EQ(first.error(), os_error_text(EPIPE));
  EXPECT_EQ(first.error(), second.error());
}

TEST(AgentWriterTest, AClosedWriterAnswersTheSystemsError) {
  auto child = testing::spawn_cat();
  auto writer = make_agent_writer(std::move(*child.take_stdin()));
  run(close_agent_writer(writer));
  auto sent = run(send_to_agent(writer, nlohmann::json{{"type", "user"}}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), os_error_text(EBADF));
}

}  // namespace
}  // namespace nolm::engine
