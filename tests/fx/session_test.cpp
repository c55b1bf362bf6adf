/*
 * Checks how an fx session keeps the state fx reports and how the controls act on it, then the MCP
 * server list and the settings file. The session tests run an FxSession against a `cat` child, so
 * each JSON line it writes comes back on the child's output for comparison. Config answers pass
 * through config_options_of into apply_config_options, and the getters and setters are then judged
 * by the state this leaves. Effort ladders and compact marks are kept by string key and not in the
 * session object, so they outlast a single CatSession. Reading the sent lines closes the session's
 * input, so all sending has to come first.
 */
#include "harness/fx/session.h"

#include <gtest/gtest.h>

#include "events/event_sink.h"
#include "harness/fx/controls.h"
#include "harness/fx/mcp.h"
#include "harness/fx/models.h"
#include "runtime/runtime.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::fx {
namespace {

using nlohmann::json;
using records::Effort;

// A session whose requests go nowhere: what it sends is read back from cat.
struct CatSession {
  // Both streams are piped because the two take calls below need them. The test keeps the output
  // end, while the input end moves into the session's RpcClient, which does the writing.
  CatSession() {
    runtime::Command command;
    command.argv = {"cat"};
    command.env = runtime::Environment::current();
    command.std_in = runtime::Stdio::piped();
    command.std_out = runtime::Stdio::piped();
    child.emplace(*runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), command));
    output.emplace(std::move(*child->take_stdout()));
    session = std::make_shared<FxSession>(
        "conv", codex::RpcClient::start(runtime::Runtime::global().executor(),
                                        std::move(*child->take_stdin())));
  }
  // Closing the input gives cat its end of file, so it exits and the wait can return; with the
  // input left open the wait would block. After a call to lines() this is the second close_input
  // on the same client.
  ~CatSession() {
    session->rpc.close_input();
    (void)testing::run(child->wait());
  }
  // Closes the input first, since read_to_end waits for an end of file that cat gives only once
  // its own input has ended. Nothing can be sent after this call. A failed read counts as no
  // lines, and a line that is not JSON throws from parse.
  std::vector<json> lines() {
    session->rpc.close_input();
    auto text = testing::run(output->read_to_end());
    std::vector<json> out;
    std::istringstream in(text.value_or(""));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Optional because child and output are filled in the constructor body, once the spawn has
  // succeeded.
  std::optional<runtime::ChildProcess> child;
  std::optional<runtime::PipeReader> output;
  FxSessionPtr session;
};

// Wraps a bare array in the envelope config_options_of expects, so the tests feed the session
// through the real parser and not with options built by hand.
std::vector<FxConfigOption> options(const char* text) {
  return config_options_of(json{{"configOptions", json::parse(text)}});
}

TEST(FxSessionState, ConfigOptionsRefreshTheCells) {
  CatSession cat;
  auto& s = *cat.session;
  // Has to exist before the first apply, because the count at the end covers all three calls.
  events::EventCapture capture(events::EventSink::global());
  apply_config_options(s, {}, std::nullopt, events::EventSink::global());
  EXPECT_FALSE(fx_efforts(s));  // nothing reported yet

  apply_config_options(s, options(R"([
      {"id":"model","currentValue":"unknown"},
      {"id":"provider","currentValue":"grok"},
      {"id":"fast","currentValue":"true"},
      {"id":"effort","currentValue":"high","options":[{"value":"low"},{"value":"high"},{"value":"turbo"}]}])"),
                       std::nullopt, events::EventSink::global());
  // "turbo" names no known Effort and is dropped, while its neighbours stay in the order fx gave
  // them.
  EXPECT_EQ(fx_efforts(s), (std::vector<Effort>{Effort::Low, Effort::High}));
  EXPECT_EQ(fx_model(s), "");  // "unknown" reads as none
  EXPECT_EQ(fx_provider(s), "grok");
  // The ladder checked next is found by arg, under the raw "unknown", even though fx_model gives
  // an empty string for it. fx reported low and high, but high is the current value, so only low
  // is listed.
  EXPECT_TRUE(fx_fast(s));
  // fx's current effort enters the ladder only when asked for.
  EXPECT_EQ(apply_effort_ladders({{.id = "u", .arg = "unknown"}})[0].efforts,
            std::vector<Effort>{Effort::Low});

  // This report has a model and nothing else. The efforts become an empty list that is present,
  // which differs from the unset value seen before any report.
  apply_config_options(s, options(R"([{"id":"model","currentValue":"m2"}])"), std::nullopt,
                       events::EventSink::global());
  EXPECT_EQ(fx_efforts(s), std::vector<Effort>{});  // no effort option: none taken
  EXPECT_FALSE(s.fast.get());                       // no fast option: no fast mode
  EXPECT_EQ(fx_provider(s), "grok");                // kept without the option
  EXPECT_EQ(apply_effort_ladders({{.id = "m2", .arg = "m2"}})[0].efforts, std::vector<Effort>{});
  // Three calls give two events: the first brought no ladder, the second low and high, the third
  // an empty one.
  EXPECT_EQ(capture.events().size(), 2u);  // models_changed per new ladder
}

TEST(FxSessionState, ConfigOptionsReadWholeOrNotAtAll) {
  struct Case {
    const char* answer;
    size_t options;  // read; an unreadable list reads as none
  };
  // One bad entry voids the whole list: a good "model" option next to an id of 7 gives 0, not 1. A
  // null currentValue counts as absent, while one of the wrong type, such as 3, makes the answer
  // unreadable.
  const Case cases[] = {
      {R"({"configOptions":[{}]})", 1},  // an empty option: no id, no value, no choices
      {R"({"configOptions":[{"id":"effort","options":[{}]}]})", 1},
      {R"({"configOptions":[{"id":"model","currentValue":null}],"sessionId":"s"})", 1},
      {R"({"configOptions":[{"id":"model"},{"id":7}]})", 0},
      {R"({"configOptions":[{"id":"model","currentValue":3}]})", 0},
      {R"({"configOptions":[{"id":"effort","options":"low"}]})", 0},
      {R"({"configOptions":[{"id":"effort","options":[{"value":1}]}]})", 0},
      {R"({"configOptions":null})", 0},
      {R"({})", 0},
      {R"([])", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_options_of(json::parse(c.answer)).size(), c.options) << c.answer;
  }
  // Missing fields in a readable option fall back to defaults. A choice without a value still
  // takes its place in the list, as an empty string.
  auto empty = config_options_of(json::parse(R"({"configOptions":[{"options":[{}]}]})"));
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].id, "");
  EXPECT_FALSE(empty[0].current_value);
  EXPECT_EQ(empty[0].values, std::vector<std::string>{""});
}

TEST(FxSessionState, LaddersMarksAndAppliedRecords) {
  // The result tells whether the stored ladder changed: true for the first store, false for the
  // same lists again, true when nullopt takes them away.
  EXPECT_TRUE(
      remember_effort_ladder("lad", EffortLists{{Effort::High}, {Effort::Low, Effort::High}}));
  EXPECT_FALSE(
      remember_effort_ladder("lad", EffortLists{{Effort::High}, {Effort::Low, Effort::High}}));
  EXPECT_TRUE(remember_effort_ladder("lad", std::nullopt));

  // A mark is a flag, not a count: marking twice still allows a single take, and marking with
  // false withdraws it.
  mark_compact_spawn("s", true);
  mark_compact_spawn("s", true);
  EXPECT_TRUE(take_compact_spawn("s"));
  EXPECT_FALSE(take_compact_spawn("s"));
  mark_compact_spawn("t", true);
  mark_compact_spawn("t", false);
  EXPECT_FALSE(take_compact_spawn("t"));

  CatSession cat;
  auto& s = *cat.session;
  // Merging goes field by field, and nullopt leaves the earlier value alone. After both calls the
  // model is still "a" and the effort low, while fast went from true to false, since false is a
  // value and not an absence. Taking the record empties it.
  fx_merge_applied(
      s, {.model = "a", .fast = true, .permission_mode = std::nullopt, .effort = Effort::Low});
  fx_merge_applied(s, {.model = std::nullopt,
                       .fast = false,
                       .permission_mode = std::nullopt,
                       .effort = std::nullopt});
  auto applied = fx_take_applied(s);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->model, "a");
  EXPECT_EQ(applied->fast, false);
  EXPECT_EQ(applied->effort, Effort::Low);
  EXPECT_FALSE(fx_take_applied(s));

  // Unlike applied records, a deferred one replaces its predecessor whole.
  fx_store_deferred(s, {.model = FxModelChoice{"one", std::nullopt}});
  fx_store_deferred(s, {.model = FxModelChoice{"two", std::nullopt}});
  EXPECT_EQ(fx_take_deferred(s)->model->id, "two");  // only the later is kept
  EXPECT_FALSE(fx_take_deferred(s));
}

TEST(FxControls, RefusalsSendNothingAndModesMap) {
  CatSession cat;
  auto& s = *cat.session;
  apply_config_options(
      s,
      options(
          R"([{"id":"effort","currentValue":"low","options":[{"value":"low"},{"value":"medium"},{"value":"high"}]}])"),
      std::nullopt, events::EventSink::global());
  // The refusal is decided from the ladder stored in the session, and its message lists that
  // ladder in order.
  auto max = testing::run(fx_set_effort(s, Effort::Max));
  ASSERT_FALSE(max);
  EXPECT_EQ(max.error(),
            "This model does not take max — it offers low, medium, high. The effort is unchanged.");
  // A report without an effort option empties the ladder, which selects the other message: no
  // effort fits, so there is none to offer.
  apply_config_options(s, options(R"([{"id":"other"}])"), std::nullopt,
                       events::EventSink::global());
  auto none = testing::run(fx_set_effort(s, Effort::Low));
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error(),
      "This model takes no reasoning effort, so low was not applied and the effort is unchanged.");
  EXPECT_TRUE(testing::run(fx_set_fast(s, false)));  // off without a fast option: nothing to do
  auto fast = testing::run(fx_set_fast(s, true));
  ASSERT_FALSE(fast);
  EXPECT_EQ(fast.error(), kNoFastMode);
  // A compact turn that is refused must leave the compaction cell unset.
  EXPECT_FALSE(fx_compact_turn(s, 5));
  EXPECT_FALSE(s.compaction.get());

  ASSERT_TRUE(fx_send_prompt(s, "hi"));
  EXPECT_TRUE(s.prompt_id.get());
  ASSERT_TRUE(fx_cancel(s));
  // The prompt and the cancel have to be sent by now, because this closes the input.
  auto sent = cat.lines();
  ASSERT_EQ(sent.size(), 2u);  // neither refusal reached fx
  EXPECT_EQ(sent[0]["method"], "session/prompt");
  // The extra braces around the text block make prompt an array holding one object.
  EXPECT_EQ(sent[0]["params"],
            json({{"sessionId", "conv"}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}}));
  // The session remembers the id of the request it sent, so the two must be equal.
  EXPECT_EQ(sent[0]["id"], *s.prompt_id.get());
  // Compared as a whole object, which also shows that cancel has no id: it is a notification and
  // gets no reply.
  EXPECT_EQ(sent[1], json({{"jsonrpc", "2.0"},
                           {"method", "session/cancel"},
                           {"params", {{"sessionId", "conv"}}}}));

  using records::ApprovalPolicy;
  struct Mode {
    ApprovalPolicy policy;
    bool code;
    const char* id;
  };
  // The code mode flag matters for BypassPermissions, where it turns "full-access" into "code";
  // Manual stays "ask" even with the flag set.
  for (const auto& m :
       {Mode{ApprovalPolicy::Plan, false, "ask"}, Mode{ApprovalPolicy::Manual, true, "ask"},
        Mode{ApprovalPolicy::BypassPermissions, false, "full-access"},
        Mode{ApprovalPolicy::BypassPermissions, true, "code"},
        Mode{ApprovalPolicy::Auto, false, "auto"}}) {
    s.has_code_mode = m.code;
    EXPECT_EQ(fx_mode_id(s, m.policy), m.id);
  }
  // Surrounding whitespace is ignored, but an attachment or a further word makes the text an
  // ordinary prompt. The first entry spells out std::tuple so that the braced ones after it take
  // its type.
  for (const auto& [text, attached, compact] : {std::tuple{" \n/compact\t", false, true},
                                                {"/compact", true, false},
                                                {"/compact now", false, false}}) {
    EXPECT_EQ(is_fx_compact_request(text, attached), compact) << text;
  }
}

TEST(FxMcp, ServersFromTheConfigurationAndSignInModes) {
  // A line counts only with both a source and an auth value: "bad" lacks the first and "short" the
  // second. Unknown words such as x are skipped, and the carriage return does not end up in
  // "none".
  auto modes = read_mcp_sign_in_modes(
      "open source=user auth=none\r\nkeyed source=user x auth=oauth\nbad auth=none\nshort source=u "
      "auth\n");
  EXPECT_EQ(modes, (std::map<std::string, std::string>{{"keyed", "oauth"}, {"open", "none"}}));
  auto config = json::parse(R"({"mcp":{
      "open":{"type":"http","url":"https://o"},
      "keyed":{"type":"sse","url":"https://k"},
      "token":{"type":"http","url":"https://t","headers":{"Authorization":"old","X":"1"},"bearer_token_env":"TOK","header_env":{"Y":"YV"}},
      "off":{"type":"http","enabled":false,"bearer_token_env":"OFF"},
      "broken":{"command":3},
      "odd":{"type":"ws","url":"u"},
      "nocmd":{"type":"stdio"}}})");
  // The names come out sorted, not in document order, and include OFF although its server is
  // disabled.
  EXPECT_EQ(mcp_variable_names(config), (std::vector<std::string>{"OFF", "TOK", "YV"}));
  // Of the seven entries only "open" and "token" remain.
  auto servers = mcp_server_values(config, {{"TOK", "s3cret"}, {"YV", "y"}}, modes);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(
      servers[0],
      json({{"type", "http"}, {"name", "open"}, {"url", "https://o"}, {"headers", json::array()}}));
  // The bearer token replaces the Authorization header written in the configuration; X is copied
  // as it stands and Y gets its value through header_env.
  EXPECT_EQ(servers[1]["headers"], json({{{"name", "Authorization"}, {"value", "Bearer s3cret"}},
                                         {{"name", "X"}, {"value", "1"}},
                                         {{"name", "Y"}, {"value", "y"}}}));
  for (const auto& [name, valid] :
       {std::pair{"A_1", true}, {"_x", true}, {"1A", false}, {"", false}, {"A-B", false}}) {
    EXPECT_EQ(is_env_name(name), valid) << name;
  }
}

TEST(FxSettingsFile, OneKeyChangesAndTheRestIsKept) {
  nolm::testing::TempDir home;
  // Points the settings path at the temporary home, so the real settings stay out of reach.
  nolm::testing::ScopedEnv env("HOME", home.path().c_str());
  auto file = home.path() / ".fx/settings.json";
  // A missing file is an error and is not created. Only the start of the message is compared, as
  // the reason after it may vary.
  EXPECT_EQ(testing::run(set_fx_setting("session_titles", false))
                .error()
                .rfind("reading fx settings: ", 0),
            0u);
  std::filesystem::create_directories(file.parent_path());
  // The uneven spacing reveals a rewrite: setting a key to the value it already has must leave
  // these bytes alone.
  nolm::testing::write_file(file, "{ \"session_titles\": false,\n \"z\": [1] }");
  ASSERT_TRUE(testing::run(set_fx_setting("session_titles", false)));
  EXPECT_EQ(nolm::testing::read_file(file),
            "{ \"session_titles\": false,\n \"z\": [1] }");  // untouched
  // A real change writes the whole object anew, compact and with sorted keys, so "provider" comes
  // first and the spacing is lost.
  ASSERT_TRUE(testing::run(set_fx_setting("provider", "codex")));
  EXPECT_EQ(nolm::testing::read_file(file),
            R"({"provider":"codex","session_titles":false,"z":[1]})");
  EXPECT_EQ(fx_settings_provider(), "codex");
  // With an array at the root there is no key to set, so the write is refused with the file left
  // as it was, and reading the provider gives none.
  nolm::testing::write_file(file, "[1]");
  EXPECT_EQ(testing::run(set_fx_setting("provider", "grok")).error(),
            "fx settings is not an object");
  EXPECT_EQ(nolm::testing::read_file(file), "[1]");
  EXPECT_FALSE(fx_settings_provider());
}

}  // namespace
}  // namespace nolm::fx
