// The handlers' small helpers: answers of one kind, library sources, routine
// notes, and the set-up's program search, quiet runs, version pieces,
// checklists and apt snippets.

#include <gtest/gtest.h>

#include "cli/helpers.h"
#include "cli/output.h"
#include "cli/wire.h"
#include "peers/fake_app.h"
#include "support/temp_dir.h"

namespace nolm::cli {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The shared sample has no next run set, so a test starts from the empty case and fills in only
// the field it is about.
protocol::RoutineSummary a_routine() {
  return protocol::RoutineSummary{"r1",         "b",   "daily",      "check",      "Every 1d",
                                  std::nullopt, false, std::nullopt, std::nullopt, std::nullopt};
}

// Each row pairs styled text with what plain_text must leave. Only the escape sequences, the marks
// and the two spaces after a mark go: a carriage return stays, and so does the single space after
// a coloured word. A bar alone on its line leaves an empty line.
TEST(PlainText, TerminalPiecesGoAndTheWordsStay) {
  const std::string bar(kBar);
  const std::string dim(kDim);
  const std::string reset(kReset);
  struct Case {
    std::string styled;
    std::string plain;
  } cases[] = {
      {"no pieces at all\n", "no pieces at all\n"},
      {dim + "Good once." + reset + "\n", "Good once.\n"},
      // A coloured mark goes with the two spaces that set it off.
      {"nolm server status\n" + bar + "  It starts again.\n",
       "nolm server status\nIt starts again.\n"},
      {bar + "\n\x1b[32m\u25c7\x1b[0m  Found\n" + bar + "  git\n", "\nFound\ngit\n"},
      {"\x1b[90m\u250c\x1b[0m  Nolm setup\n", "Nolm setup\n"},
      // Cursor and screen sequences, and an ESC that starts none.
      {"\x1b[?25l\x1b[3A\r\x1b[Jleft\x1b", "\rleft"},
      {"a \x1b[1;31mred\x1b[0m word", "a red word"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_text(c.styled), c.plain) << c.styled;
}

// The first line comes back bare, and each newline is followed by a bar and two spaces, so three
// lines carry two bars.
TEST(OnBar, TheLinesAfterTheFirstSitOnTheBar) {
  EXPECT_EQ(on_bar("one"), "one");
  EXPECT_EQ(on_bar("one\ntwo\nthree"),
            "one\n" + std::string(kBar) + "  two\n" + std::string(kBar) + "  three");
}

TEST(ExpectedAnswers, OneKindEach) {
  protocol::Response library_item = protocol::response::LibraryItem{
      protocol::LibraryItemSummary{std::nullopt, "b", "link", "https://x", std::nullopt, "t"}};
  // A wrong kind is reported by its wire name, while the app's own error below comes through word
  // for word, without this wrapping.
  EXPECT_EQ(expect_routine(library_item).error(),
            "the app answered \"library_item\" to a different command — versions may disagree");
  EXPECT_EQ(expect_library_item(library_item)->target, "https://x");
  EXPECT_EQ(expect_routine(protocol::response::Error{"no routine daily"}).error(),
            "no routine daily");
  EXPECT_EQ(expect_routine(protocol::response::Routine{a_routine()})->id, "r1");

  TempDir dir;
  const auto socket = dir / "nolm.sock";
  // The three answers are used up in order, one per query below, so the order of the queries
  // matters.
  testing::FakeApp app(socket, {.answers = {R"({"status":"sent","queued":true})"
                                            "\n",
                                            R"({"status":"error","message":"not linked: offline"})"
                                            "\n",
                                            R"({"status":"link_status","pending":true})"
                                            "\n"}});
  ASSERT_TRUE(app.ready());
  // The target machine is state of the whole process: it has to be cleared again before the test
  // ends, or later tests in the same run would inherit it.
  set_target_machine("box");  // the link is always this machine's
  EXPECT_EQ(query_link_status(socket.string()).error(),
            "unexpected answer from the server: Sent { queued: true }");
  EXPECT_EQ(query_link_status(socket.string()).error(), "not linked: offline");
  auto status = query_link_status(socket.string());
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->pending);
  // The answer holds no "linked" field, so a missing one reads as false.
  EXPECT_FALSE(status->linked);
  set_target_machine(std::nullopt);
  // Three queries give three identical requests, and none names "box" although it was the target
  // throughout.
  EXPECT_EQ(app.requests(), std::vector<std::string>(3, "{\"v\":16,\"cmd\":\"link_status\"}\n"));
}

TEST(RoutineNotes, NextRun) {
  auto routine = a_routine();
  EXPECT_EQ(next_run_phrase(routine), "");
  routine.next_run = "2026-12-20 09:00";
  EXPECT_EQ(next_run_phrase(routine), "Next run 2026-12-20 09:00.");
  EXPECT_EQ(set_routine_paused_request("daily", "me", true),
            protocol::Request(protocol::SetRoutinePaused{"daily", true, "me"}));
  EXPECT_EQ(routine_ref("daily", std::nullopt), (protocol::RoutineRef{"daily", std::nullopt}));
}

TEST(LibrarySource, LinksAsTypedAndPathsMadeCanonical) {
  TempDir dir;
  // The expected paths are built on the canonical root, because a temporary folder reached through
  // a symlink would otherwise differ from the canonical result.
  const fs::path root = fs::canonical(dir.path());
  testing::write_file(root / "report.md", "x");
  // The working folder belongs to the whole process too. It is put back at the end, before the
  // temporary folder goes out of scope.
  const fs::path old = fs::current_path();
  fs::current_path(root);
  EXPECT_EQ(library_source_arg("https://example.com/a"), "https://example.com/a");
  EXPECT_EQ(library_source_arg("./report.md"), (root / "report.md").string());
  // A path that does not exist cannot be made canonical and comes back as typed.
  EXPECT_EQ(library_source_arg("missing.md"), "missing.md");
  // With another machine as target, even a file that exists here keeps its typed form.
  set_target_machine("box");
  EXPECT_EQ(library_source_arg("./report.md"), "./report.md");
  EXPECT_EQ(library_source_arg("https://example.com/a"), "https://example.com/a");
  set_target_machine(std::nullopt);
  fs::current_path(old);
}

TEST(SetupHelpers, ProgramsFoundAndRunQuietly) {
  TempDir dir;
  fs::create_directories(dir / "a" / "tool");  // a folder named like the program
  fs::create_directories(dir / "b");
  testing::write_file(dir / "b" / "tool", "#!/bin/sh\n");
  // The folder "a/tool" comes first but is no file, so the search goes on to "b".
  EXPECT_EQ(find_in_folders({dir / "a", dir / "b"}, "tool"), dir / "b" / "tool");
  EXPECT_EQ(find_in_folders({dir / "a"}, "tool"), std::nullopt);
  EXPECT_EQ(first_existing_file({dir / "a" / "tool", dir / "none", dir / "b" / "tool"}),
            dir / "b" / "tool");
  EXPECT_TRUE(modified_time(dir / "b" / "tool"));
  EXPECT_FALSE(modified_time(dir / "none"));

  EXPECT_TRUE(command_succeeds("true", "auth", "status"));
  EXPECT_FALSE(command_succeeds("false", "auth", "status"));
  // A program that cannot be started counts as a failure, just like one that exits with an error.
  EXPECT_FALSE(command_succeeds((dir / "no-such-program").string(), "auth", "status"));
}

TEST(SetupHelpers, VersionPiecesAndTickedEntries) {
  using Kind = VersionPiece::Kind;
  // Each call takes the next piece and moves on, so the calls below depend on their order; None
  // marks the end.
  VersionPieces plain("1.2");
  EXPECT_EQ(next_version_number(plain).number, 1u);
  auto second = next_version_number(plain);
  EXPECT_EQ(second.kind, Kind::Number);
  EXPECT_EQ(second.number, 2u);
  EXPECT_EQ(next_version_number(plain).kind, Kind::None);
  // The pieces are "1", "x", "+3" and 2^64. A leading plus is accepted, so the third reads as 3,
  // while the last is one more than 64 bits hold and counts as no number. A bad piece does not
  // stop the walk.
  VersionPieces odd("1.x.+3.18446744073709551616");
  EXPECT_EQ(next_version_number(odd).kind, Kind::Number);
  EXPECT_EQ(next_version_number(odd).kind, Kind::NotNumber);
  EXPECT_EQ(next_version_number(odd).number, 3u);
  EXPECT_EQ(next_version_number(odd).kind, Kind::NotNumber);  // past 64 bits
  EXPECT_EQ(next_version_number(odd).kind, Kind::None);

  // The second list holds the ticks by position: "git" is 0 and skipped, then each call moves on
  // to the next ticked entry until none is left.
  Checklist list{{"git", "gh", "codex"}, {0, 1, 1}};
  EXPECT_EQ(next_ticked(list), "gh");
  EXPECT_EQ(next_ticked(list), "codex");
  EXPECT_EQ(next_ticked(list), std::nullopt);

  EXPECT_EQ(console_stdin(std::nullopt), -1);
  EXPECT_FALSE(Console::open("/nonexistent/tty"));
  if (auto console = Console::open("/dev/null")) {
    // The copy is a descriptor of its own, which the caller must close.
    int copy = console_stdin(console);
    EXPECT_GE(copy, 0);
    EXPECT_NE(copy, console->fd());
    ::close(copy);
  }
}

TEST(SetupHelpers, AptSnippet) {
  // The loop keeps the first name apt-cache knows. Clearing p beforehand stops a pick from an
  // earlier snippet passing for this one, and with no match the script ends with status 1. The
  // pick is appended to pkgs, and the closing "; " lets more shell text follow directly.
  EXPECT_EQ(apt_pick_snippet({"libasound.so.2", {"libasound2t64", "libasound2"}}),
            "p=; for c in libasound2t64 libasound2; do if apt-cache show $c >/dev/null 2>&1; then "
            "p=$c; break; fi; done; [ -n \"$p\" ] || { echo \"apt knows no package for "
            "libasound.so.2\" >&2; exit 1; }; pkgs=\"$pkgs $p\"; ");
}

}  // namespace
}  // namespace nolm::cli
