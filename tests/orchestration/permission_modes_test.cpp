// The mode each harness runs for a recorded mode, and the mode of a new task:
// never looser than the sessions that start it, whatever the request names
// and however the harness maps the mode.

#include <gtest/gtest.h>

#include "orchestration/permission_modes.h"

namespace nolm::orchestration {
namespace {

using Kind = HarnessKind::Kind;
using M = ApprovalPolicy;

TEST(PermissionModes, EachHarnessRunsTheModeOfItsOwnTable) {
  struct Case {
    Kind harness;
    // The mode expected for each recorded mode, in the order the rows below fill them; `auto_` has
    // its underscore because `auto` is a keyword.
    M plan, manual, auto_, dont_ask, bypass;
  };
  // The mapping can loosen a mode as well as tighten it. Codex, fx and Grok have no plan form and
  // run it as manual; pi knows only plan and bypassPermissions, so even manual becomes
  // bypassPermissions there; Grok turns dontAsk into bypassPermissions. The limit cases further
  // down rest on these rows.
  const Case cases[] = {
      {Kind::ClaudeCode, M::Plan, M::Manual, M::Auto, M::DontAsk, M::BypassPermissions},
      {Kind::Codex, M::Manual, M::Manual, M::Auto, M::Auto, M::BypassPermissions},
      {Kind::Pi, M::Plan, M::BypassPermissions, M::BypassPermissions, M::BypassPermissions,
       M::BypassPermissions},
      {Kind::Fx, M::Manual, M::Manual, M::Auto, M::Auto, M::BypassPermissions},
      {Kind::Grok, M::Manual, M::Manual, M::Auto, M::BypassPermissions, M::BypassPermissions},
      {Kind::OpenCode, M::Plan, M::Manual, M::Auto, M::Auto, M::BypassPermissions},
  };
  for (const auto& c : cases) {
    const HarnessKind h = c.harness;
    SCOPED_TRACE(std::string(h.id()));
    EXPECT_EQ(permission_mode_for_harness(h, M::Plan), c.plan);
    EXPECT_EQ(permission_mode_for_harness(h, M::Manual), c.manual);
    EXPECT_EQ(permission_mode_for_harness(h, M::Auto), c.auto_);
    EXPECT_EQ(permission_mode_for_harness(h, M::DontAsk), c.dont_ask);
    EXPECT_EQ(permission_mode_for_harness(h, M::BypassPermissions), c.bypass);
  }
  // An agent named by text keeps every mode.
  const auto other = HarnessKind::from_id("aider");
  EXPECT_EQ(permission_mode_for_harness(other, M::Plan), M::Plan);
  EXPECT_EQ(permission_mode_for_harness(other, M::DontAsk), M::DontAsk);
}

// Names are matched with their case, so "Plan" is no mode, and "acceptEdits" is a second name for
// auto.
TEST(PermissionModes, NamesReadAndShown) {
  EXPECT_EQ(mode_named("acceptEdits"), M::Auto);
  EXPECT_EQ(mode_named("auto"), M::Auto);
  EXPECT_EQ(mode_named("dontAsk"), M::DontAsk);
  EXPECT_EQ(mode_named("default"), std::nullopt);
  EXPECT_EQ(mode_named("Plan"), std::nullopt);
  EXPECT_EQ(mode_display_name(M::Auto), "auto");
  // The ranks run plan, manual, auto with dontAsk, bypassPermissions. As auto and dontAsk are
  // equal, a session in auto may start a task in dontAsk without being capped.
  EXPECT_LT(looseness(M::Plan), looseness(M::Manual));
  EXPECT_EQ(looseness(M::Auto), looseness(M::DontAsk));
  EXPECT_LT(looseness(M::DontAsk), looseness(M::BypassPermissions));
}

// `asked` is the shown name of the mode, not the text of the request: "acceptEdits" is reported as
// "auto". `got` is the mode after both the limit and the harness's form.
std::string note(std::string_view asked, std::string_view got) {
  return "Asked for " + std::string(asked) + ", got " + std::string(got) +
         ": a task cannot run looser than the session that starts it.";
}

// The asked mode is first lowered to the limit and then put in the harness's form; if that form is
// looser than the limit, a stricter one is taken. For "pi from manual", auto drops to manual, pi
// would run manual as bypassPermissions, and the task ends in plan. For "grok dontAsk from auto",
// dontAsk passes the limit, but its form bypassPermissions does not, so the task gets auto.
TEST(TaskPermissionMode, TheStrictestStartingSessionSetsTheLimit) {
  using S = std::optional<StartingSession>;
  const S none;
  struct Case {
    std::string what;
    std::optional<std::string> requested;
    // Each holds a mode and whether the session is a bot's. A bot's chat limits its tasks to auto
    // even when it runs in manual or plan, while one in bypassPermissions keeps that as its limit.
    // With both sessions given, the stricter limit wins, whichever of the two it comes from.
    S named, proven;
    // Set for a caller below the program that no session can be proven for. It overrides the named
    // session: "orphan, bypass named" still ends in plan on pi, and Codex, having no plan form,
    // gives manual.
    bool strictest;
    Kind harness;
    M got;
    // Empty when nothing was asked, and when only the harness's own form changed the mode. On
    // Codex under a plan session, asking for plan gives manual without a note, while asking for
    // bypassPermissions gives the same manual with one.
    std::optional<std::string> note;
  };
  // With nothing asked, the default is not put in the harness's form, so Codex can be given plan
  // and pi manual. A proven session still caps it: in "proven plain, bot named, pi" the bot's
  // default bypassPermissions falls to the caller's manual. When the proven caller is itself the
  // bot, pi keeps bypassPermissions, although asking for auto there gives plan.
  const Case cases[] = {
      // Nothing above the request: the mode as asked, fitted to the harness.
      {"user, bypass", "bypassPermissions", none, none, false, Kind::ClaudeCode,
       M::BypassPermissions, std::nullopt},
      {"user, dontAsk on codex", "dontAsk", none, none, false, Kind::Codex, M::Auto, std::nullopt},
      {"user, plan on codex", "plan", none, none, false, Kind::Codex, M::Manual, std::nullopt},
      {"user, manual on pi", "manual", none, none, false, Kind::Pi, M::BypassPermissions,
       std::nullopt},
      {"user, plan on pi", "plan", none, none, false, Kind::Pi, M::Plan, std::nullopt},
      {"user, dontAsk on grok", "dontAsk", none, none, false, Kind::Grok, M::BypassPermissions,
       std::nullopt},
      {"user, nothing asked", std::nullopt, none, none, false, Kind::Codex, M::Auto, std::nullopt},
      // A named parent caps the asked mode.
      {"plan parent", "bypassPermissions", S{{M::Plan, false}}, none, false, Kind::ClaudeCode,
       M::Plan, note("bypassPermissions", "plan")},
      {"bot chat in manual", "bypassPermissions", S{{M::Manual, true}}, none, false,
       Kind::ClaudeCode, M::Auto, note("bypassPermissions", "auto")},
      {"bot chat in bypass", "bypassPermissions", S{{M::BypassPermissions, true}}, none, false,
       Kind::ClaudeCode, M::BypassPermissions, std::nullopt},
      {"acceptEdits from manual", "acceptEdits", S{{M::Manual, false}}, none, false,
       Kind::ClaudeCode, M::Manual, note("auto", "manual")},
      {"dontAsk from auto, claude", "dontAsk", S{{M::Auto, false}}, none, false, Kind::ClaudeCode,
       M::DontAsk, std::nullopt},
      // Nothing asked: the starting session's mode, or auto for a bot (pi:
      // bypassPermissions, as pi has no middle mode), never mapped.
      {"nothing asked, plan parent on codex", std::nullopt, S{{M::Plan, false}}, none, false,
       Kind::Codex, M::Plan, std::nullopt},
      {"nothing asked, bot on pi", std::nullopt, S{{M::Manual, true}}, none, false, Kind::Pi,
       M::BypassPermissions, std::nullopt},
      {"nothing asked, bot on codex", std::nullopt, S{{M::Plan, true}}, none, false, Kind::Codex,
       M::Auto, std::nullopt},
      // The harness's form may not loosen a limited mode.
      {"pi from manual", "auto", S{{M::Manual, false}}, none, false, Kind::Pi, M::Plan,
       note("auto", "plan")},
      {"pi manual from manual", "manual", S{{M::Manual, false}}, none, false, Kind::Pi, M::Plan,
       note("manual", "plan")},
      {"pi for a bot", "auto", S{{M::Manual, true}}, none, false, Kind::Pi, M::Plan,
       note("auto", "plan")},
      {"grok dontAsk from auto", "dontAsk", S{{M::Auto, false}}, none, false, Kind::Grok, M::Auto,
       note("dontAsk", "auto")},
      {"grok dontAsk for a bot", "dontAsk", S{{M::Plan, true}}, none, false, Kind::Grok, M::Auto,
       note("dontAsk", "auto")},
      {"codex plan from plan", "plan", S{{M::Plan, false}}, none, false, Kind::Codex, M::Manual,
       std::nullopt},
      {"codex bypass from plan", "bypassPermissions", S{{M::Plan, false}}, none, false, Kind::Codex,
       M::Manual, note("bypassPermissions", "manual")},
      {"pi from bypass", "manual", S{{M::BypassPermissions, false}}, none, false, Kind::Pi,
       M::BypassPermissions, std::nullopt},
      // The proven caller's limit holds whatever the request names.
      {"proven manual, none named", "bypassPermissions", none, S{{M::Manual, false}}, false,
       Kind::ClaudeCode, M::Manual, note("bypassPermissions", "manual")},
      {"proven manual, bypass named", "bypassPermissions", S{{M::BypassPermissions, false}},
       S{{M::Manual, false}}, false, Kind::ClaudeCode, M::Manual,
       note("bypassPermissions", "manual")},
      {"proven manual, bot chat named", "bypassPermissions", S{{M::BypassPermissions, true}},
       S{{M::Manual, false}}, false, Kind::ClaudeCode, M::Manual,
       note("bypassPermissions", "manual")},
      {"proven bypass, plan named", "bypassPermissions", S{{M::Plan, false}},
       S{{M::BypassPermissions, false}}, false, Kind::ClaudeCode, M::Plan,
       note("bypassPermissions", "plan")},
      {"proven manual, nothing asked, bypass named", std::nullopt, S{{M::BypassPermissions, false}},
       S{{M::Manual, false}}, false, Kind::ClaudeCode, M::Manual, std::nullopt},
      {"proven manual, nothing asked, none named", std::nullopt, none, S{{M::Manual, false}}, false,
       Kind::ClaudeCode, M::Manual, std::nullopt},
      {"proven bot task, pi default kept", std::nullopt, S{{M::Manual, true}}, S{{M::Manual, true}},
       false, Kind::Pi, M::BypassPermissions, std::nullopt},
      {"proven plain, bot named, pi", std::nullopt, S{{M::Manual, true}}, S{{M::Manual, false}},
       false, Kind::Pi, M::Manual, std::nullopt},
      // Below the program but below no session: the harness's strictest.
      {"orphan, bypass", "bypassPermissions", none, none, true, Kind::ClaudeCode, M::Plan,
       note("bypassPermissions", "plan")},
      {"orphan, bypass on codex", "bypassPermissions", none, none, true, Kind::Codex, M::Manual,
       note("bypassPermissions", "manual")},
      {"orphan, bypass named", "bypassPermissions", S{{M::BypassPermissions, true}}, none, true,
       Kind::Pi, M::Plan, note("bypassPermissions", "plan")},
      {"orphan, nothing asked", std::nullopt, none, none, true, Kind::ClaudeCode, M::Plan,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = task_permission_mode({.requested = c.requested,
                                     .named = c.named,
                                     .proven = c.proven,
                                     .strictest = c.strictest,
                                     .harness = c.harness});
    ASSERT_TRUE(got) << got.error();
    // Compared by shown name, so a failure prints words that can be read.
    EXPECT_EQ(mode_display_name(got->mode), mode_display_name(c.got));
    EXPECT_EQ(got->note, c.note);
  }
}

// An unknown name is an error and does not fall back to a default. The empty string counts as a
// name too: only a request without a value means that nothing was asked.
TEST(TaskPermissionMode, ANameThatIsNoModeFailsQuoted) {
  for (std::string name : {"default", "Plan", "", "by\"pass"}) {
    // No session is given, so the name alone decides the failure.
    auto got = task_permission_mode({.requested = name, .harness = Kind::ClaudeCode});
    ASSERT_FALSE(got);
    // Builds the name as the message shows it, with a backslash before each inner quote: by"pass
    // becomes "by\"pass. The closing quote is the first character of the literal in the
    // expectation below.
    std::string quoted = "\"";
    for (char ch : name) {
      if (ch == '"') quoted += '\\';
      quoted += ch;
    }
    // The suggestions are not the full set of accepted names: dontAsk and acceptEdits are read as
    // well.
    EXPECT_EQ(got.error(), "unknown permission mode " + quoted +
                               "\" \u2014 try auto, manual, plan or bypassPermissions");
  }
}

}  // namespace
}  // namespace nolm::orchestration
