// Turn input: attachments, notes and the sent-from line, the queued
// message's index entry, turn settings in the index, and the queue sent at
// once.

#include "engine/turn_start.h"

#include <gtest/gtest.h>

#include "bots/session_notes.h"
#include "engine/codex_session.h"
#include "engine/launch_lines.h"
#include "engine/message_delivery.h"
#include "engine/turn_settings.h"
#include "engine_support.h"
#include "harness/fx/controls.h"
#include "store/session_index.h"
#include "store/session_queries.h"

namespace nolm::engine {
namespace {

using testing::LinkKind;
using testing::run;
namespace fs = std::filesystem;

// Tests here work on real files below home() and on the stored session index. The helpers make an
// attachment of a chosen size, edit an index entry behind the engine's back, and read one again.
class TurnStartTest : public testing::EngineTest {
 protected:
  // The bytes are just `size` times the letter x, so a "png" made here holds no picture. What the
  // tests see as an image therefore follows from the name's extension and the size, not from the
  // content.
  std::string file(const std::string& name, size_t size) {
    auto path = home() / name;
    nolm::testing::write_file(path, std::string(size, 'x'));
    return path.string();
  }
  // Changes the stored entry of `id`.
  template <class F>
  void change(const std::string& id, F f) {
    // The editor answers Save whether or not an entry matched, so an unknown id passes here
    // without a failure. Add the entry first, or the change is lost silently.
    store::IndexEditor edit = [id, f](store::SessionList& list) {
      for (auto& item : list) {
        if (item.session_id == id) f(item);
      }
      return store::IndexChange::Save;
    };
    // ASSERT_TRUE in a helper returns from the helper alone. The calling test runs on, already
    // marked as failed.
    ASSERT_TRUE(run(store::change_index(std::move(edit))));
  }
  std::optional<records::SessionIndexItem> entry(const std::string& id) {
    // The lookup has two layers: the read may fail, and a good read may find no entry. A failed
    // read fails the test and then comes back as nullopt, the same as no entry.
    auto found = run(store::find_session(id));
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
};

TEST_F(TurnStartTest, AttachmentsBecomeLinesOrStoredImages) {
  // The limit is inclusive. A file of exactly kMaxImageBytes is stored as an image, while one byte
  // more turns the next file into an "@" line, .png or not.
  const std::string at_limit = file("limit.png", kMaxImageBytes);
  const std::string over = file("over.png", kMaxImageBytes + 1);
  const std::string photo = file("photo.JPG", 3);
  const std::string a = file("a.txt", 1);
  const std::string b = file("b.txt", 1);
  // This path is never created, and `folder` below is a directory. Both are passed in to show that
  // they drop out without failing the call.
  const std::string missing = (home() / "missing.txt").string();
  const std::string folder = home().string();

  auto claude = run(prepare_attachments(HarnessKind::Kind::ClaudeCode, "s1", "look",
                                        {at_limit, over, missing, folder, photo, a}));
  ASSERT_TRUE(claude) << claude.error();
  // Of the six attachments, limit.png and photo.JPG become images and the missing file and the
  // folder vanish. The two left keep the order they were given in, on one line below the text.
  EXPECT_EQ(claude->text, "look\n@" + over + " @" + a);
  ASSERT_EQ(claude->images.size(), 2u);
  EXPECT_EQ(claude->images[0].media_type, "image/png");
  EXPECT_EQ(claude->images[1].media_type, "image/jpeg");
  // This is base64: the three bytes "xxx" encode to the four characters "eHh4", with no padding.
  EXPECT_EQ(claude->images[1].data, "eHh4");
  const fs::path copy = claude->images[1].path;
  EXPECT_EQ(copy.parent_path(), home() / "attachments" / "s1");
  // The copy's extension is lower-cased, .JPG to .jpg, and its stem is a new 36-character name, so
  // two attachments called "photo" need not collide in the session's folder.
  EXPECT_EQ(copy.extension(), ".jpg");
  EXPECT_EQ(copy.stem().string().size(), 36u);
  EXPECT_EQ(nolm::testing::read_file(copy), "xxx");

  struct Case {
    HarnessKind harness;
    std::string text;
    std::string merged;
  } cases[] = {
      {HarnessKind::Kind::OpenCode, "two", "two\nAttached file: " + a + "\nAttached file: " + b},
      {HarnessKind::Kind::OpenCode, "", "Attached file: " + a + "\nAttached file: " + b},
      {HarnessKind::Kind::Fx, " \n ", "Attached file: " + a + "\nAttached file: " + b},
      {HarnessKind::Kind::ClaudeCode, "  ", "@" + a + " @" + b},
  };
  // The table pairs each harness with its wording: "@" paths on one line for Claude Code, an
  // "Attached file:" line per path for the others. A text of only whitespace is dropped whole, so
  // the result does not start with a blank line.
  for (const auto& c : cases) {
    auto prepared = run(prepare_attachments(c.harness, "s1", c.text, {a, b}));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->text, c.merged) << c.text;
  }
  // With no usable attachment the text must come back untouched, trailing space included. Trimming
  // is only for deciding whether the text is blank.
  auto plain = run(prepare_attachments(HarnessKind::Kind::Fx, "s1", "as is ", {missing}));
  EXPECT_EQ(plain->text, "as is ");
}

TEST_F(TurnStartTest, ACommandToClaudeCodeLeavesTheNotesForTheNextMessage) {
  auto piped = testing::piped_agent("s1", LinkKind::Claude);
  // The note waits for the session until a message takes it. It goes in front of that message's
  // text, so putting it before "/review" would stop the line from starting with the slash.
  bots::offer_handoff("s1", "[note]\n\n");
  TurnMessage command;
  command.text = "/review";
  ASSERT_TRUE(run(begin_agent_turn(piped.agent, command, sink())));
  TurnMessage next;
  next.text = "go on";
  // The second message goes in by steer_turn because the command's turn is already running. The
  // waiting note must be found on this path too, not only when a turn begins.
  ASSERT_TRUE(run(steer_turn(piped.agent, next, sink())));
  auto lines = piped.lines_written();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["message"]["content"], "/review");
  EXPECT_EQ(lines[1]["message"]["content"], "[note]\n\ngo on");
}

TEST_F(TurnStartTest, SentFromLineOnlyForTheUsersOwnTypedMessages) {
  auto piped = testing::piped_agent("s1", LinkKind::Claude);
  // This marks the text "kick" as the session's kickoff before it is sent. The fourth case then
  // sends exactly that text and must go without a sent-from line, although its device is a Mac.
  bots::mark_kickoff("s1", "kick");
  struct Case {
    std::string text;
    records::Device device;
    bool from_other;
    std::string sent;
  } cases[] = {
      {"a", records::Device::Linux, false, "a\n\n[sent from Linux app]"},
      {"b", records::Device::Other, false, "b"},
      {"c", records::Device::Iphone, true, "c"},
      {"kick", records::Device::Mac, false, "kick"},
      {"/cmd", records::Device::Mac, false, "/cmd"},
  };
  for (const auto& c : cases) {
    TurnMessage message;
    message.text = c.text;
    message.sent_from = SentFrom{.device = c.device, .sent_at = std::nullopt};
    // With a sender set, the message comes from another session, and case "c" stays bare even
    // though its device is known.
    if (c.from_other) message.from = records::MessageSender{.session_id = "o", .title = "Other"};
    ASSERT_TRUE(run(steer_turn(piped.agent, message, sink())));
  }
  auto lines = piped.lines_written();
  // Each steered message writes one line, so line i belongs to case i. The size is asserted first
  // because the loop indexes `cases` by the line number.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["message"]["content"], cases[i].sent) << cases[i].text;
  }
  auto log = logged("s1");
  // Entry 3 is the "kick" message, as the log keeps the sending order. Entry 0 is an ordinary
  // typed message, so the mark must not spread to the rest.
  EXPECT_TRUE(std::get<records::UserMessage>(log[3].payload).kickoff);
  EXPECT_FALSE(std::get<records::UserMessage>(log[0].payload).kickoff);
}

TEST_F(TurnStartTest, AQueuedMessageBringsAnAsideSessionBack) {
  add_entry("s1");
  // All three fields are set so that one queued message has to clear each of them: the aside mark,
  // the planned time to continue and the switch that turns continuing off.
  change("s1", [](records::SessionIndexItem& item) {
    item.aside = true;
    item.continue_at = "2026-01-02T04:00:00.000Z";
    item.continue_off = true;
  });
  auto piped = testing::piped_agent("s1", LinkKind::Claude);
  run(enqueue_and_flush(piped.agent, TurnMessage{.text = "later"}, sink()));
  auto after = entry("s1");
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->aside);
  EXPECT_FALSE(after->continue_at);
  EXPECT_FALSE(after->continue_off);

  // Sent at once: recorded as queued, the turn begun, the queue shown empty.
  EXPECT_TRUE(std::get<records::UserMessage>(logged("s1")[0].payload).queued);
  EXPECT_TRUE(piped.agent.turn->state.running);
  std::vector<nlohmann::json> changes;
  for (auto& e : emitted("queue_changed"))
    if (e["sessionId"] == "s1") changes.push_back(std::move(e));
  // Two events are expected, in this order: the queue holding the message, then the queue empty
  // after the flush. A flush that skipped the first would leave only the empty one.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["queued"].size(), 1u);
  EXPECT_TRUE(changes[1]["queued"].empty());
  EXPECT_EQ(piped.lines_written().size(), 1u);
}

TEST_F(TurnStartTest, TurnSettingsAreSavedAndShownOnlyWhenTheyChange) {
  using records::ApprovalPolicy;
  using records::Effort;
  add_entry("s1");
  change("s1", [](records::SessionIndexItem& item) {
    item.model = "opus";
    item.continue_off = true;
  });
  // Gives the total of session_changed events so far, so each check below compares it with `base`
  // plus the changes expected up to that point.
  auto record = [&](std::string model, std::optional<Effort> effort, ApprovalPolicy mode,
                    bool fast) {
    auto recorded = run(record_turn_settings("s1", std::move(model), effort, mode, fast, sink()));
    EXPECT_TRUE(recorded);
    return emitted("session_changed").size();
  };
  const auto base = emitted("session_changed").size();
  // Equal settings, only continueOff set: untouched, on disk too.
  EXPECT_EQ(record("", std::nullopt, ApprovalPolicy::Auto, false), base);
  EXPECT_TRUE(entry("s1")->continue_off);

  // A real change, here the effort, is saved and shown once, and clears continue_off along with
  // it. The same call repeated two lines on adds no event.
  EXPECT_EQ(record("", Effort::High, ApprovalPolicy::Auto, false), base + 1);
  EXPECT_EQ(entry("s1")->model, "opus");  // an empty model keeps the stored one
  EXPECT_FALSE(entry("s1")->continue_off);
  EXPECT_EQ(record("", Effort::High, ApprovalPolicy::Auto, false), base + 1);
  // Model, approval mode and the fast flag all change in this call, yet it counts as one event,
  // base + 2.
  EXPECT_EQ(record("sonnet", Effort::High, ApprovalPolicy::Plan, true), base + 2);
  auto shown = emitted("session_changed").back();
  EXPECT_EQ(shown["model"], "sonnet");
  EXPECT_EQ(shown["permissionMode"], "plan");

  // The settings stay equal here, but an aside entry is reason enough to save and show. That
  // differs from continue_off above, which alone triggers nothing.
  change("s1", [](records::SessionIndexItem& item) { item.aside = true; });
  const auto before = emitted("session_changed").size();
  EXPECT_EQ(record("sonnet", Effort::High, ApprovalPolicy::Plan, true), before + 1);
  EXPECT_FALSE(entry("s1")->aside);
  // A session without an index entry is not an error: the call succeeds with nothing to update.
  EXPECT_TRUE(
      run(record_turn_settings("nobody", "", std::nullopt, ApprovalPolicy::Auto, false, sink())));
}

TEST_F(TurnStartTest, OnlyAnFxChildStartedToCompactTakesCompactAsACompaction) {
  struct Case {
    bool started_to_compact;
    std::string prompt;
  } cases[] = {
      {false, " /compact "},
      {true, std::string(fx::kCompactPrompt)},
  };
  for (const auto& c : cases) {
    auto piped = testing::piped_agent("x1", LinkKind::Fx);
    // The flag belongs to the Fx session behind the link, so it is set before the turn begins,
    // when the prompt is chosen.
    std::get<FxLink>(piped.agent.link).session->started_to_compact = c.started_to_compact;
    TurnMessage message;
    message.text = " /compact ";
    auto begun = run(begin_agent_turn(piped.agent, message, sink()));
    ASSERT_TRUE(begun) << begun.error();
    auto lines = piped.lines_written();
    ASSERT_EQ(lines.size(), 1u) << c.started_to_compact;
    EXPECT_EQ(lines[0]["method"], "session/prompt");
    // Without the flag the text goes out as typed, spaces included: " /compact " stays an ordinary
    // prompt. With it, the same text is replaced by fx::kCompactPrompt.
    EXPECT_EQ(lines[0]["params"]["prompt"][0]["text"], c.prompt) << c.started_to_compact;
  }
}

// A command to Codex asks which skills it has before anything is recorded:
// a Codex that cannot answer fails the turn start with nothing in the log.
TEST_F(TurnStartTest, ACodexThatCannotListItsSkillsFailsTheTurnBeforeItIsRecorded) {
  // The child only gives the client a pipe to write to. Its stdin is taken here, before the child
  // itself is moved into the agent.
  auto child = testing::spawn_cat();
  auto rpc = codex::RpcClient::start(runtime::Runtime::global().executor(),
                                     std::move(*child.take_stdin()));
  rpc.fail_pending();  // every request fails at once
  CodexLink link{std::make_shared<CodexSettingsCell>(),
                 std::make_shared<CodexAgent>(CodexAgent{.client = rpc, .thread_id = "t1"})};
  auto agent = new_running_agent(HarnessKind::Kind::Codex, "c1", std::move(link), 0);
  agent.child = std::move(child);
  TurnMessage message;
  message.text = "/fix the login";
  // Progress is filled in by reference, so it can be read after a failed start and tells whether
  // the message had already been recorded.
  TurnProgress progress;
  auto started = run(start_turn(turn_target(agent), message, {}, sink(), progress));
  ASSERT_FALSE(started);
  // Only the start of the message is fixed; what follows is the client's own error.
  EXPECT_TRUE(started.error().text.starts_with("couldn't ask codex which skills it has: "))
      << started.error();
  EXPECT_FALSE(progress.recorded);
  // The log file must not exist at all. An empty one would mean the start had got as far as
  // opening it.
  EXPECT_FALSE(fs::exists(log_of("c1")));
  EXPECT_TRUE(emitted_for("c1").empty());
}

}  // namespace
}  // namespace nolm::engine
