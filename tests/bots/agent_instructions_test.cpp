/*
 * Checks the instructions an agent session starts with and the move of a bot's folder to its newer
 * layout. The plain tests feed strings to the functions that fill templates, build a bot's text
 * and merge two instruction files. The fixture tests then work on real folders: one saves bots and
 * indexes sessions before asking for each session's text, and compares the result with what those
 * same builders return. The others make a bot, change its folder by hand, run the migration and
 * read back files, git history, notices or the log.
 */
#include "bots/agent_instructions.h"

#include <gtest/gtest.h>

#include "bots/bot_guidance.h"
#include "bots/bot_history.h"
#include "bots/bot_making.h"
#include "bots/session_notes.h"
#include "bots_support.h"

namespace nolm::bots {
namespace {

namespace fs = std::filesystem;
using nolm::testing::git_in;
using nolm::testing::read_file;
using nolm::testing::write_file;
using testing::run;
using Kind = records::HarnessKind::Kind;

class AgentInstructionsTest : public testing::BotsTest {
 protected:
  // Global and system git settings, such as commit signing or hooks, would change or break the
  // commits whose history is compared below. These members are set up before the constructor's
  // body runs.
  nolm::testing::ScopedEnv no_global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  nolm::testing::ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
  AgentInstructionsTest() {
    fs::create_directories(home() / "bots");
    write_file(home() / "bots" / ".nolm-bot-made", "");
  }
};

TEST(FillTemplate, ReplacesKnownKeysOnceAndKeepsOtherBraces) {
  struct Case {
    std::string text, out;
  } cases[] = {
      {"{name} at {path}", "Ada at /b"}, {"{other} {name", "{other} {name"}, {"{{name}}", "{Ada}"},
      {"{name}\n\n  \n", "Ada"},         {"{path}{name}", "/bAda"},
  };
  for (const auto& c : cases) {
    // The name key is given twice and the first value wins, so Bea never appears. In "{{name}}"
    // the inner braces alone are the placeholder, which gives "{Ada}", and white space at the end
    // of the result is cut.
    EXPECT_EQ(fill_template(c.text, {{"name", "Ada"}, {"path", "/b"}, {"name", "Bea"}}), c.out);
  }
  // A value holding a placeholder is not filled again.
  EXPECT_EQ(fill_template("{name} {path}", {{"name", "{path}"}, {"path", "/b"}}), "{path} /b");
}

TEST(BotInstructions, DifferOnlyInTheLongWorkSentenceAndNoteTheAgentsFile) {
  Bot bot{.id = "a", .name = "Ada", .path = "/d/bots/a", .created = "t"};
  const UserName unknown;
  const std::string claude = build_bot_instructions(bot, "R", "# Books", unknown, Kind::ClaudeCode);
  const std::string grok = build_bot_instructions(bot, "R", "# Books", unknown, Kind::Grok);
  const std::string codex = build_bot_instructions(bot, "R", "# Books", unknown, Kind::Codex);
  const std::string other =
      build_bot_instructions(bot, "R", "# Books", unknown, records::HarnessKind::from_id("zz"));
  EXPECT_TRUE(claude.starts_with("# Your name is Ada\n\nYou are Ada, a Nolm bot."));
  EXPECT_NE(claude.find("`/d/bots/a`"), std::string::npos);
  EXPECT_NE(claude.find("## Other bots\n\nR\n\n"), std::string::npos);
  EXPECT_NE(claude.find("after 4 messages back and forth"), std::string::npos);
  EXPECT_TRUE(claude.ends_with("Do what it asks and write no reply."))
      << claude.substr(claude.size() - 80);
  // An id that is not known gets the same text as Codex.
  EXPECT_EQ(codex, other);
  const std::string claude_sentence = "the Agent tool with `run_in_background: true`.";
  const std::string grok_sentence =
      "`spawn_subagent` with `background: true`, and no waiting on it.";
  const std::string codex_sentence = "start it with `--no-worktree`, below.";
  for (const auto& [text, own] :
       {std::pair{claude, claude_sentence}, std::pair{grok, grok_sentence},
        std::pair{codex, codex_sentence}}) {
    // Exactly one of the three sentences may appear. Looking for a text's own sentence alone would
    // miss a second one left in beside it.
    int found = 0;
    for (const auto& s : {claude_sentence, grok_sentence, codex_sentence}) {
      found += text.find(s) != std::string::npos;
    }
    EXPECT_EQ(found, 1);
    EXPECT_NE(text.find(own), std::string::npos);
  }
  // Outside the sentence every character is the same.
  auto around = [](const std::string& text) {
    const size_t at =
        text.find("{long_work}") == std::string::npos ? text.find("goes to a task. ") : 0;
    const size_t end = text.find(" Several steps packed");
    return text.substr(0, at) + text.substr(end);
  };
  EXPECT_EQ(around(claude), around(grok));
  EXPECT_EQ(around(claude), around(codex));

  // The note depends on the content of the agents file: blank text, white space included, asks for
  // a job, and more than 16000 characters asks for cuts. Exactly 16000 is still within the cap and
  // adds no note.
  struct Note {
    std::string agents;
    std::string tail;
  } notes[] = {
      {"",
       "`AGENTS.md` is empty: your job is whatever the user tells you first, so write it down "
       "there."},
      {" \n\t",
       "`AGENTS.md` is empty: your job is whatever the user tells you first, so write it down "
       "there."},
      {std::string(16000, 'x'), "Do what it asks and write no reply."},
      {std::string(16001, 'x'),
       "`AGENTS.md` is 16001 characters, over its 16000 cap: ask the user which rules to cut or "
       "merge."},
      {[] {
         // Each é takes two bytes in UTF-8, so this text is 32000 bytes but 16000 characters. It
         // gets no note, which shows that the cap counts characters.
         std::string two;
         for (int i = 0; i < 16000; ++i) two += "é";
         return two;
       }(),
       "Do what it asks and write no reply."},
  };
  for (const auto& n : notes) {
    EXPECT_TRUE(
        build_bot_instructions(bot, "R", n.agents, unknown, Kind::ClaudeCode).ends_with(n.tail))
        << n.agents.size();
  }
  // A known name is stated as a fact, while a guessed one becomes a question that says where the
  // guess came from.
  EXPECT_NE(
      build_bot_instructions(bot, "R", "x", UserName{UserName::Kind::Known, "Grace"}, Kind::Pi)
          .find("Call the user Grace. "),
      std::string::npos);
  EXPECT_NE(
      build_bot_instructions(bot, "R", "x", UserName{UserName::Kind::Guess, "gh"}, Kind::Pi)
          .find("\"Should I call you gh, or something else?\": gh is their Nolm account's name"),
      std::string::npos);
}

TEST(MergedInstructions, JoinsOnceAndKeepsWhatIsThere) {
  struct Case {
    std::string agents, moved, out;
  } cases[] = {
      {"", "Keep books.\n", "Keep books.\n"},
      {"  \n", "Keep books.\n", "Keep books.\n"},
      {"# Role\n", "Keep books.\n", "# Role\n\nKeep books.\n"},
      {"# Role\n\nKeep books.\n\n", "Keep books.\n", "# Role\n\nKeep books.\n\n"},
      {"Keep books.", "Keep books.\n", "Keep books."},
      {"# Role\n", " \n", "# Role\n"},
  };
  // Text that is already there is not added again, even if it lacks the final newline, so a
  // repeated move can't double the instructions. Otherwise the two are joined with one empty line,
  // and a blank side adds nothing.
  for (const auto& c : cases) EXPECT_EQ(merged_instructions(c.agents, c.moved), c.out) << c.agents;
}

TEST_F(AgentInstructionsTest, EachSessionGetsItsOwnCompletion) {
  Bot ada = make_bot("a", "Ada", "# Keeps the books\n");
  Bot bea = make_bot("b", "Bea", "# Plans trips\n");
  save({ada, bea});
  // The third argument is the session that started this one. The task comes from a chat in Ada's
  // folder and so reports back to a bot; loose comes from plain, which belongs to no bot, and gets
  // the base text alone.
  index({item("chat", ada.path), item("task", home().string(), "chat"),
         item("plain", home().string()), item("loose", home().string(), "plain")});

  const std::string chat =
      run(write_agent_instructions(Kind::ClaudeCode, "BASE", "chat", ada.path));
  // Ada is left out of her own roster, and Bea's role is the first line of her file without its
  // heading mark.
  const std::string roster = "The other bots, each with its role:\n\n- \"Bea\": Plans trips";
  EXPECT_EQ(chat, "BASE\n\n" + build_bot_instructions(ada, roster, "# Keeps the books\n",
                                                      UserName{}, Kind::ClaudeCode));
  // The roster is also recorded for the session, word for word as it was sent.
  EXPECT_EQ(sent_roster("chat"), roster);

  EXPECT_EQ(run(write_agent_instructions(Kind::ClaudeCode, "BASE", "task", home().string())),
            "BASE\n\n" + std::string(reporting_back_text()));
  EXPECT_TRUE(reporting_back_text().ends_with("and put the path each prints."));
  EXPECT_EQ(run(write_agent_instructions(Kind::ClaudeCode, "BASE", "plain", home().string())),
            "BASE");
  EXPECT_EQ(run(write_agent_instructions(Kind::ClaudeCode, "BASE", "loose", home().string())),
            "BASE");
  // A session that is not in the index gets the base text unchanged.
  EXPECT_EQ(run(write_agent_instructions(Kind::Codex, "BASE", "unknown", home().string())), "BASE");
}

TEST_F(AgentInstructionsTest, AnOldFolderIsMovedOnceWithOneCommit) {
  auto made = run(add_bot("Ada", std::nullopt));
  ASSERT_TRUE(made) << made.error();
  const fs::path folder = made->path;
  // The layout of an older version: the instructions in INSTRUCTIONS.md,
  // tracked, and no docs folder.
  write_file(folder / "INSTRUCTIONS.md", "Keep the books.\n");
  fs::remove_all(folder / "docs");
  git_in(folder, {"add", "INSTRUCTIONS.md"});
  git_in(folder, {"commit", "-q", "-m", "old"});
  // This name is kept beside the bots' folders. The migration copies it into the bot's USER.md and
  // commits that apart from the move.
  write_file(home() / "bots" / ".user-name", "Grace\n");

  run(migrate_bot_folder(*made));
  EXPECT_EQ(read_file(folder / "AGENTS.md"), "Keep the books.\n");
  EXPECT_FALSE(fs::exists(folder / "INSTRUCTIONS.md"));
  EXPECT_EQ(read_file(folder / "USER.md"), "Grace\n");
  EXPECT_TRUE(fs::is_directory(folder / "docs"));
  EXPECT_TRUE(fs::is_directory(folder / ".claude" / "skills"));
  EXPECT_TRUE(fs::is_directory(folder / ".agents"));
  // The log is newest first: the bot's creation, the old layout committed above, then the two
  // commits of the migration.
  EXPECT_EQ(git_in(folder, {"log", "--format=%s"}),
            "Note the user's name\nMove INSTRUCTIONS.md to AGENTS.md\nold\nStart history");
  // HEAD is the commit for the user's name, so the move is one before it. Both files are in that
  // single commit, and no commit holds the instructions twice or not at all.
  EXPECT_EQ(git_in(folder, {"show", "--format=", "--name-status", "HEAD~1"}),
            "M\tAGENTS.md\nD\tINSTRUCTIONS.md");
  EXPECT_EQ(git_in(folder, {"status", "--porcelain"}), "");
  const std::string notes = take_folder_notices(folder.string());
  EXPECT_NE(notes.find("[Nolm: Your instructions moved from `INSTRUCTIONS.md` to `AGENTS.md`"),
            std::string::npos);
  EXPECT_NE(notes.find("[Nolm: Your folder now has `docs/`."), std::string::npos);

  run(migrate_bot_folder(*made));
  // Four commits as before, so a second run adds none. The notices were used up by the first take,
  // and this run leaves no new ones.
  EXPECT_EQ(git_in(folder, {"rev-list", "--count", "HEAD"}), "4");
  EXPECT_EQ(take_folder_notices(folder.string()), "");
}

TEST_F(AgentInstructionsTest, AnAgentsFileThatIsNotTextKeepsBothFiles) {
  auto made = run(add_bot("Ada", std::nullopt));
  ASSERT_TRUE(made);
  const fs::path folder = made->path;
  // The length of 8 is six characters for "rules ", the byte FF and the newline. FF never occurs
  // in UTF-8, so the file can't be read as text.
  const std::string odd("rules \xff\n", 8);
  write_file(folder / "AGENTS.md", odd);
  write_file(folder / "INSTRUCTIONS.md", "Keep the books.\n");
  ::testing::internal::CaptureStderr();
  run(migrate_bot_folder(*made));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[bot instructions] could not read AGENTS.md: "), std::string::npos) << log;
  // With one side unreadable there is nothing to merge into. Both files stay byte for byte, so
  // neither set of instructions is lost, and the log says why.
  EXPECT_EQ(read_file(folder / "AGENTS.md"), odd);
  EXPECT_EQ(read_file(folder / "INSTRUCTIONS.md"), "Keep the books.\n");
}

}  // namespace
}  // namespace nolm::bots
