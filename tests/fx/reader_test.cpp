// The fx reader's end of output against a state the start gave but no line
// followed.
#include "harness/fx/reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "harness/harness.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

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

// The reader's output for session "s", its hooks still to be set.
FxOutput output_to(const codex::RpcClient& rpc) {
  return FxOutput{.session_id = "s",
                  .rpc = rpc,
                  .seq = std::make_shared<std::atomic<uint64_t>>(0),
                  .pending_permissions = std::make_shared<claude_code::PendingPermissions>(),
                  .slot = std::make_shared<FxSessionSlot>(),
                  .hooks = {}};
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
  FxOutput out = output_to(rpc);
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

// fx ends its lines with "\r\n" at times: the carriage return is no part of
// the line, and a line that is not UTF-8 is logged readable and skipped.
TEST(FxReaderLines, ACarriageReturnBeforeTheLineEndIsDropped) {
  nolm::testing::TempDir home;
  nolm::testing::ScopedEnv nolm_home("NOLM_HOME", home.path().c_str());
  store::forget_data_dir_for_tests();
  harness::forget_reported_parse_failures_for_tests();

  auto cat = piped({"cat"}, true);
  auto talker = piped({"printf", "not json\\r\\n\\r\\nhalf\\r\\r\\n\\377\\r\\n"}, false);
  auto rpc =
      codex::RpcClient::start(runtime::Runtime::global().executor(), std::move(*cat.take_stdin()));
  FxOutput out = output_to(rpc);
  out.hooks.finish_turn = [](records::AgentEvent) -> asio::awaitable<void> { co_return; };
  out.hooks.show = [](records::AgentEvent) -> asio::awaitable<void> { co_return; };
  out.hooks.fail_queued = []() -> asio::awaitable<void> { co_return; };
  out.hooks.agent_exit = [](std::string) -> asio::awaitable<void> { co_return; };
  ::testing::internal::CaptureStderr();
  runtime::block_on(read_fx_output(std::move(out), std::move(*talker.take_stdout())));
  (void)::testing::internal::GetCapturedStderr();

  std::vector<std::string> raws;
  std::istringstream logged(nolm::testing::read_file(home.path() / "parse_failures.jsonl"));
  for (std::string line; std::getline(logged, line);)
    raws.push_back(nlohmann::json::parse(line)["raw"].get<std::string>());
  // The blank line between is skipped; only the last carriage return goes.
  EXPECT_EQ(raws, (std::vector<std::string>{"not json", "half\r", "\uFFFD"}));

  rpc.close_input();
  (void)runtime::block_on(cat.wait());
  (void)runtime::block_on(talker.wait());
  store::forget_data_dir_for_tests();
}

}  // namespace
}  // namespace nolm::fx
