// What the grok harness sends: the command line, the mode object, the
// opening, prompt and interjection params, and how the answer of a turn's
// "session/prompt" is recognised; and where grok files its conversations.
#include "harness/grok/session.h"

#include <gtest/gtest.h>

#include "harness/grok_conversations.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace nolm::grok {
namespace {

using nlohmann::json;
using records::ApprovalPolicy;

// Checks what is handed to grok at each stage: process arguments, mode, instructions, prompt
// content, and how a prompt's reply is recognised, plus the lookup of stored conversations on
// disk. Most tests compare plain return values. The argument builder is awaitable and needs a
// runtime, the lookup reads a temporary directory through environment variables, and the reply
// test needs a live child so that the agent has a real pipe. In this first test an effort is
// passed if the chosen model lists it, or if no model is chosen.
TEST(GrokStartTest, ModelAndEffortArguments) {
  ModelOption listed;
  listed.id = listed.arg = "grok-x";
  listed.efforts = {Effort::Low, Effort::High};
  ModelOption no_arg = listed;
  no_arg.arg = "";
  ModelOption no_efforts = listed;
  no_efforts.efforts = {};
  struct Case {
    std::optional<ModelOption> model;
    std::optional<Effort> effort;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"agent", "--no-leader", "stdio"}},
      {std::nullopt, Effort::Max, {"agent", "--no-leader", "--reasoning-effort", "max", "stdio"}},
      {no_arg, std::nullopt, {"agent", "--no-leader", "stdio"}},
      {no_efforts, Effort::High, {"agent", "--no-leader", "--model", "grok-x", "stdio"}},
      {listed, Effort::Max, {"agent", "--no-leader", "--model", "grok-x", "stdio"}},
      {listed,
       Effort::High,
       {"agent", "--no-leader", "--model", "grok-x", "--reasoning-effort", "high", "stdio"}},
  };
  runtime::Runtime rt;
  for (const auto& c : cases) {
    EXPECT_EQ(rt.block_on(grok_arguments(c.model, c.effort, false)), c.args);
  }
}

// Plan and Manual give the same empty object, so this object alone cannot tell grok which of the
// two is active.
TEST(GrokStartTest, EachPermissionModeHasItsModeObject) {
  // The default stance (auto) still asks for permission: it never goes as
  // "yoloMode", which only bypassPermissions may.
  EXPECT_EQ(grok_mode_object(ApprovalPolicy::Plan), json::object());
  EXPECT_EQ(grok_mode_object(ApprovalPolicy::Manual), json::object());
  EXPECT_EQ(grok_mode_object(ApprovalPolicy::Auto), (json{{"autoMode", true}}));
  EXPECT_EQ(grok_mode_object(ApprovalPolicy::DontAsk), (json{{"autoMode", true}}));
  EXPECT_EQ(grok_mode_object(ApprovalPolicy::BypassPermissions), (json{{"yoloMode", true}}));
}

TEST(GrokStartTest, TheInstructionsOpenWithTheirFirstLine) {
  const std::string& text = grok_instructions();
  EXPECT_TRUE(
      text.starts_with("You run inside Nolm, an interactive desktop app that runs coding "
                       "agents in parallel"));
  // An exact count of newlines, so adding or removing a line in the instructions means changing
  // this number as well.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 87);
  EXPECT_TRUE(text.ends_with("\n"));
  // The newline on either side makes the heading match as a complete line and not as part of a
  // longer one.
  for (const char* heading : {"\n# Tone and style\n", "\n## Closing Text\n", "\n# Orchestration\n",
                              "\n# Secrets\n", "\n# Feature requests\n"})
    EXPECT_NE(text.find(heading), std::string::npos) << heading;
  EXPECT_EQ(text.find("| sh"), std::string::npos);
}

// Hex digits may be in either case. An incomplete or invalid escape stays as written and decoding
// goes on after it, so "%zz%2F" gives "%zz/". Escapes are bytes, not characters: C3 and A9
// together form one letter, while a lone FF is not valid UTF-8 and becomes U+FFFD.
TEST(GrokStoreTest, FolderNamesDecode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%2Fhome%2Fme%2Fproj", "/home/me/proj"},
      {"%2fa%20b", "/a b"},
      {"100%", "100%"},
      {"a%2", "a%2"},
      {"%zz%2F", "%zz/"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
  };
  for (const auto& [name, path] : cases)
    EXPECT_EQ(harness::decode_grok_dir_name(name), path) << name;
}

// The lookup has three outcomes: an error while there is no sessions directory, an empty value
// when no folder holds the id, and otherwise the working directory decoded from the folder's name.
TEST(GrokStoreTest, TheConversationIsFoundUnderItsFolder) {
  nolm::testing::TempDir home;
  nolm::testing::ScopedEnv grok_home("GROK_HOME", (home / "g").c_str());
  EXPECT_FALSE(harness::find_grok_session_dir("s1"));
  std::filesystem::create_directories(home / "g/sessions/%2Fw%2Fa");
  std::filesystem::create_directories(home / "g/sessions/%2Fw%2Fb");
  nolm::testing::write_file(home / "g/sessions/%2Fw%2Fb/s1", "{}");
  auto found = harness::find_grok_session_dir("s1");
  ASSERT_TRUE(found) << found.error();
  // The result is the decoded folder name and not the place of the entry. Nothing here creates
  // "/w/b", so the lookup does not depend on that directory existing.
  EXPECT_EQ(*found, std::filesystem::path("/w/b"));
  EXPECT_EQ(harness::find_grok_session_dir("s2").value(), std::nullopt);
  // A path-shaped id names no entry.
  EXPECT_EQ(harness::find_grok_session_dir("../b/s1").value(), std::nullopt);

  // A GROK_HOME that is set but empty counts as unset, and the search moves to ".grok" under HOME.
  // These overrides are destroyed before `home`, so the variables stop pointing there before the
  // directory goes.
  nolm::testing::ScopedEnv empty("GROK_HOME", "");
  nolm::testing::ScopedEnv user_home("HOME", home.path().c_str());
  std::filesystem::create_directories(home / ".grok/sessions/%2Fv");
  nolm::testing::write_file(home / ".grok/sessions/%2Fv/s9", "{}");
  EXPECT_EQ(harness::find_grok_session_dir("s9").value(), std::filesystem::path("/v"));
}

// An empty prompt still gives one text block, so the content is not an empty array. With two
// images there are three blocks, text first and images in the order given.
TEST(GrokTurnTest, PromptAndInterjectionParams) {
  EXPECT_EQ(grok_prompt_content("", {}), (json::array({{{"type", "text"}, {"text", ""}}})));
  std::vector<PromptImage> images = {{"image/png", "AAA="}, {"image/gif", "BBB="}};
  auto content = grok_prompt_content("look", images);
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[1], (json{{"type", "image"}, {"mimeType", "image/png"}, {"data", "AAA="}}));
  EXPECT_EQ(content[2]["data"], "BBB=");
  // An interjection has its text in a field of its own, and "content" holds images alone. Without
  // images the key is left out.
  EXPECT_EQ(grok_interject_params("s", "hi", {}), (json{{"sessionId", "s"}, {"text", "hi"}}));
  auto with_images = grok_interject_params("s", "hi", images);
  ASSERT_EQ(with_images["content"].size(), 2u);
  EXPECT_EQ(with_images["content"][0]["type"], "image");
}

// The child is there to give the client a pipe to own; the replies being matched are passed in
// directly and do not come from it. kill_on_drop covers the fatal assertions, which return before
// the orderly shutdown at the end.
TEST(GrokTurnTest, OnlyTheRunningPromptsAnswerEndsTheTurn) {
  runtime::Runtime rt;
  runtime::Command sink;
  sink.argv = {"cat"};
  sink.env = runtime::Environment::current();
  sink.std_in = runtime::Stdio::piped();
  sink.std_out = runtime::Stdio::null();
  sink.kill_on_drop = true;
  auto child = runtime::ChildProcess::spawn(rt.executor(), sink);
  ASSERT_TRUE(child) << child.error();
  GrokAgent agent{"s", codex::RpcClient::start(rt.executor(), std::move(*child->take_stdin()))};
  // Sets the running id again before each call, because a successful match clears it.
  auto match = [&](int64_t running, const std::string& line) {
    agent.prompt->id = running;
    return match_prompt_answer(agent, json::parse(line));
  };
  // A string "4", another number, and a message that has a method as well as the right id are all
  // turned down. The id is left at 4 by the last of them, so the real answer could still be
  // matched.
  EXPECT_FALSE(match(4, R"({"id":"4","result":{}})"));
  EXPECT_FALSE(match(4, R"({"id":5,"result":{}})"));
  EXPECT_FALSE(match(4, R"({"id":4,"method":"x"})"));
  EXPECT_EQ(agent.prompt->id, 4);
  // Calls the matcher directly from here, since the lambda would set an id again and hide the case
  // of no running prompt.
  agent.prompt->id.reset();
  EXPECT_FALSE(match_prompt_answer(agent, json::parse(R"({"id":4,"result":{}})")));

  struct Case {
    std::string line;
    std::string failure;  // empty: the turn finished
    std::string stop_reason;
  };
  // An error's data is joined to its message if it is not empty, giving "boom: quota", and a
  // message that is not text is replaced by a general one. A result can also be an array with the
  // stop reason first. An odd or missing result still ends the turn, with an empty reason, so the
  // turn is not left hanging.
  const std::vector<Case> cases = {
      {R"({"id":4,"error":{"message":"boom","data":"quota"}})", "boom: quota", ""},
      {R"({"id":4,"error":{"message":"boom","data":""}})", "boom", ""},
      {R"({"id":4,"error":{"message":5}})", "Grok could not run this prompt", ""},
      {R"({"id":4,"result":{"stopReason":"end_turn"}})", "", "end_turn"},
      {R"({"id":4,"result":["max_tokens",{"totalTokens":5}]})", "", "max_tokens"},
      {R"({"id":4,"result":{"stopReason":7}})", "", ""},
      {R"({"id":4})", "", ""},
  };
  for (const auto& c : cases) {
    auto ended = match(4, c.line);
    ASSERT_TRUE(ended) << c.line;
    // Cleared for failures as well as successes, so a repeated answer cannot end a second turn.
    EXPECT_FALSE(agent.prompt->id) << c.line;
    if (!c.failure.empty()) {
      EXPECT_EQ(std::get<input::PromptFailed>(*ended).message, c.failure) << c.line;
      continue;
    }
    const auto& response = std::get<input::PromptFinished>(*ended).response;
    EXPECT_EQ(response.stop_reason, c.stop_reason) << c.line;
  }
  auto with_meta = match(4, R"({"id":4,"result":{"stopReason":"end_turn"}})");
  EXPECT_FALSE(std::get<input::PromptFinished>(*with_meta).response.meta.total_tokens);
  // `cat` exits when its input ends, so the wait below would not return if this pipe were still
  // open.
  agent.rpc.close_input();
  (void)rt.block_on(child->wait());
}

}  // namespace
}  // namespace nolm::grok
