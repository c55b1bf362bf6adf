// The fx reader's end of output against a state the start gave but no line
// followed.
#include "harness/fx/reader.h"

#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace nolm::fx {
namespace {

runtime::ChildProcess piped(std::vector<std::string> argv, bool input) {
  runtime::Command command;
  command.argv = std::move(argv);
  command.env = runtime::Environment::current();
  if (input) command.std_in = runtime::Stdio::piped();
  command.std_out = runtime::Stdio::piped();
  return std::move(*runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), command));
}

TEST(FxReaderEnd, AStateGivenWithNoLineAfterItIsNotTaken) {
  // fx's input goes to cat; its output ends at once.
  auto cat = piped({"cat"}, true);
  auto quiet = piped({"true"}, false);
  auto rpc =
      codex::RpcClient::start(runtime::Runtime::global().executor(), std::move(*cat.take_stdin()));
  auto session = std::make_shared<FxSession>("conv", rpc);
  session->prompt_id.set(5);

  bool stranded = false, recorded = false;
  std::vector<std::string> exits;
  FxOutput out{.session_id = "s",
               .rpc = rpc,
               .seq = std::make_shared<std::atomic<uint64_t>>(0),
               .pending_permissions = std::make_shared<claude_code::PendingPermissions>(),
               .slot = std::make_shared<FxSessionSlot>(),
               .hooks = {}};
  out.hooks.finish_turn = [&](records::AgentEvent) -> asio::awaitable<void> {
    recorded = true;
    co_return;
  };
  out.hooks.show = [](records::AgentEvent) -> asio::awaitable<void> { co_return; };
  out.hooks.fail_queued = [&]() -> asio::awaitable<void> {
    stranded = true;
    co_return;
  };
  out.hooks.agent_exit = [&](std::string reason) -> asio::awaitable<void> {
    exits.push_back(std::move(reason));
    co_return;
  };
  out.slot->give(session);

  runtime::block_on(read_fx_output(std::move(out), std::move(*quiet.take_stdout())));
  // The state is taken only with a line that follows it: the exit is all.
  EXPECT_FALSE(stranded);
  EXPECT_FALSE(recorded);
  EXPECT_EQ(exits, (std::vector<std::string>{std::string(kFxStopped)}));
  EXPECT_EQ(session->prompt_id.get(), 5);

  rpc.close_input();
  (void)runtime::block_on(cat.wait());
  (void)runtime::block_on(quiet.wait());
}

}  // namespace
}  // namespace nolm::fx
