// The text editor model: grapheme steps, the selection's anchor, the
// composition, the clipboard and the UTF-16 boundary of the input method.
#include <gtest/gtest.h>

#include "draft/draft_piece.h"
#include "input/text_input.h"

namespace nolm::devaze {
namespace {

// Spelled as bytes because the tests count byte offsets: the accent cluster takes 3 bytes, the
// flag 8 and the two ideographs 6.
const std::string kAccent = "e\xCC\x81";                       // e + COMBINING ACUTE ACCENT
const std::string kFlag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // FR regional indicators
const std::string kIdeographs = "\xE6\xBC\xA2\xE5\xAD\x97";    // two CJK ideographs

// Counts the editor's callbacks and plays the clipboard, where nullopt means there is no text. The
// hooks capture this, so a probe must be declared before its input and stay where it is.
struct Probe {
  int notifications = 0, selection_signals = 0, text_signals = 0;
  std::optional<std::string> clipboard;
  TextInputHooks hooks() {
    // Filled by position: notify, selection signal, text signal, clipboard read, clipboard write.
    // The first three have the same signature, so swapping them would still compile and only spoil
    // the counts.
    return {[this] { ++notifications; }, [this] { ++selection_signals; },
            [this] { ++text_signals; }, [this] { return clipboard; },
            [this](const std::string& t) { clipboard = t; }};
  }
};

// Leaves the caret at the end of the text, and set_text has already caused one notification by the
// time this returns.
TextInput input_with(const std::string& text, Probe& probe) {
  TextInput input("", 6, probe.hooks());
  input.set_text(text);
  return input;
}

// With the accent the text is 5 bytes: the caret goes from 5 to 4 to 1, then Right jumps to 4. A
// step by code point would stop at 2, between the letter and its accent.
TEST(TextInput, ClustersMoveAndDeleteAsOne) {
  for (const std::string& cluster : {kAccent, kFlag}) {
    Probe probe;
    std::string text = "a" + cluster + "b";
    TextInput input = input_with(text, probe);
    input.run(InputAction::Left);
    input.run(InputAction::Left);
    EXPECT_EQ(input.caret(), 1u);
    input.run(InputAction::Right);
    EXPECT_EQ(input.caret(), 1 + cluster.size());
    input.run(InputAction::Backspace);
    EXPECT_EQ(input.text(), "ab");
    EXPECT_EQ(input.caret(), 1u);
    // Starts over to delete from the other side: Home and Right put the caret at 1, just before
    // the cluster, for the forward Delete.
    input.set_text(text);
    input.run(InputAction::Home);
    input.run(InputAction::Right);
    input.run(InputAction::Delete);
    EXPECT_EQ(input.text(), "ab");
  }
}

TEST(TextInput, SelectionCrossesItsAnchor) {
  Probe probe;
  TextInput input = input_with("abcd", probe);
  input.run(InputAction::Home);
  input.run(InputAction::Right);
  input.run(InputAction::Right);
  // The anchor is at 2, where the caret stood. Two steps left move only the caret, to 0, which
  // gives {0, 2}.
  input.run(InputAction::SelectLeft);
  input.run(InputAction::SelectLeft);
  EXPECT_EQ(input.selection(), (ByteRange{0, 2}));
  EXPECT_TRUE(input.caret_at_start());
  // The first two steps shrink the selection to nothing at 2, and the third grows it on the other
  // side of the anchor, to {2, 3}.
  for (int i = 0; i < 3; ++i) input.run(InputAction::SelectRight);
  EXPECT_EQ(input.selection(), (ByteRange{2, 3}));
  EXPECT_FALSE(input.caret_at_start());
  // Shift+Left at 0 with nothing selected stays empty.
  input.run(InputAction::Home);
  input.run(InputAction::SelectLeft);
  EXPECT_EQ(input.selection(), (ByteRange{0, 0}));
}

// Left lands on the selection's start and Right on its end. A collapse followed by a step would
// give 0 and 4 instead.
TEST(TextInput, LeftAndRightCollapseASelectionWithoutAStep) {
  Probe probe;
  TextInput input = input_with("abcd", probe);
  input.select_range({1, 3});
  input.run(InputAction::Left);
  EXPECT_EQ(input.selection(), (ByteRange{1, 1}));
  input.select_range({1, 3});
  input.run(InputAction::Right);
  EXPECT_EQ(input.selection(), (ByteRange{3, 3}));
}

// The placeholder is kept apart from the text: no action may select, delete or move into it.
TEST(TextInput, EmptyInputActionsKeepItEmpty) {
  Probe probe;
  TextInput input("Search tasks  Ctrl+F", 1, probe.hooks());
  for (auto action : {InputAction::Left, InputAction::Right, InputAction::Home, InputAction::End,
                      InputAction::SelectAll, InputAction::Backspace, InputAction::Delete}) {
    input.run(action);
    EXPECT_EQ(input.text(), "");
    EXPECT_EQ(input.selection(), (ByteRange{0, 0}));
  }
  EXPECT_EQ(input.placeholder(), "Search tasks  Ctrl+F");
}

TEST(TextInput, ClipboardIsPlainTextAndLineFeedsBecomeSpaces) {
  Probe probe;
  TextInput input = input_with("xy", probe);
  input.run(InputAction::Copy);  // nothing selected
  // An empty selection must not write to the clipboard, or a stray Copy would wipe what the user
  // had there.
  EXPECT_EQ(probe.clipboard, std::nullopt);
  input.run(InputAction::Cut);
  EXPECT_EQ(input.text(), "xy");
  probe.clipboard = "a\nb";
  input.run(InputAction::Home);
  input.run(InputAction::Paste);
  // The line feed became a space and the paste went in before "xy", leaving the caret after the
  // three pasted bytes.
  EXPECT_EQ(input.text(), "a bxy");
  EXPECT_EQ(input.caret(), 3u);
  input.run(InputAction::SelectAll);
  input.run(InputAction::Cut);
  EXPECT_EQ(probe.clipboard, "a bxy");
  EXPECT_EQ(input.text(), "");
  probe.clipboard.reset();
  input.run(InputAction::Paste);
  EXPECT_EQ(input.text(), "");
  // An input method's clipboard item keeps its line feeds.
  input.insert_clipboard_text("1\n2");
  EXPECT_EQ(input.text(), "1\n2");
}

// Besides line feeds, set_text also repairs ill-formed UTF-8: the lone byte 0xFF becomes U+FFFD,
// three bytes long.
TEST(TextInput, SetTextReplacesLineFeedsAndPutsTheCaretAtTheEnd) {
  Probe probe;
  TextInput input = input_with("x\ny", probe);
  EXPECT_EQ(input.text(), "x y");
  EXPECT_EQ(input.selection(), (ByteRange{3, 3}));
  EXPECT_EQ(probe.notifications, 1);
  // Ill-formed bytes cannot split a character later on.
  input.set_text("a\xFF");
  EXPECT_EQ(input.text(), "a\xEF\xBF\xBD");
}

TEST(TextInput, SelectAllThenBackspaceEmpties) {
  Probe probe;
  TextInput input = input_with("hello " + kFlag, probe);
  input.run(InputAction::SelectAll);
  // Select All leaves the caret at the far end, here 6 + 8 = 14 bytes.
  EXPECT_EQ(input.caret(), input.text().size());
  input.run(InputAction::Backspace);
  EXPECT_EQ(input.text(), "");
}

// The marked text goes in at the caret, 2, and covers bytes 2 to 4; without a given selection the
// caret goes to its end. Backspace then removes all of "cd" and not just the "d".
TEST(TextInput, EditsActOnTheCompositionFirst) {
  Probe probe;
  TextInput input = input_with("ab", probe);
  input.replace_and_mark(std::nullopt, "cd", std::nullopt);
  EXPECT_EQ(input.composition(), (ByteRange{2, 4}));
  EXPECT_EQ(input.caret(), 4u);
  input.run(InputAction::Backspace);
  EXPECT_EQ(input.text(), "ab");
  EXPECT_EQ(input.composition(), std::nullopt);
  EXPECT_EQ(input.caret(), 2u);
}

TEST(TextInput, MarkedIdeographsSelectByUtf16) {
  Probe probe;
  TextInput input("", 6, probe.hooks());
  // The selection is given in UTF-16 units: one unit is one of these ideographs, so {0, 1} becomes
  // bytes {0, 3}.
  input.replace_and_mark(std::nullopt, kIdeographs, Utf16Range{0, 1});
  EXPECT_EQ(input.composition(), (ByteRange{0, 6}));
  EXPECT_EQ(input.selection(), (ByteRange{0, 3}));
  EXPECT_EQ(input.composition_utf16(), (Utf16Range{0, 2}));
  // Committing replaces the composition.
  input.replace_range(std::nullopt, "\xE5\xAD\x97");
  // One ideograph is left, not three: without a range the new text takes the composition's place,
  // whatever is selected inside it.
  EXPECT_EQ(input.text(), "\xE5\xAD\x97");
  EXPECT_EQ(input.composition(), std::nullopt);
  // An empty mark ends the composition.
  input.replace_and_mark(std::nullopt, "k", std::nullopt);
  // Marking an empty string also takes the pending "k" out of the text, so only the committed
  // ideograph remains.
  input.replace_and_mark(std::nullopt, "", std::nullopt);
  EXPECT_EQ(input.composition(), std::nullopt);
  EXPECT_EQ(input.text(), "\xE5\xAD\x97");
}

TEST(TextInput, Utf16OffsetsLandOnCharacterBoundaries) {
  // "a" + U+1F600 (a surrogate pair) + "é"
  const std::string text = "a\xF0\x9F\x98\x80\xC3\xA9";
  struct Case {
    size_t utf16, byte;
  };
  // The emoji fills units 1 to 3 and bytes 1 to 5. Unit 2 falls inside the surrogate pair and
  // moves on to byte 5, and 99 is cut to the length, 7.
  const Case cases[] = {{0, 0}, {1, 1}, {2, 5}, {3, 5}, {4, 7}, {99, 7}};
  for (const Case& c : cases) EXPECT_EQ(utf16_to_byte(text, c.utf16), c.byte) << c.utf16;
  EXPECT_EQ(byte_to_utf16(text, 5), 3u);
  EXPECT_EQ(byte_to_utf16(text, 7), 4u);
  Probe probe;
  TextInput input = input_with(text, probe);
  Utf16Range adjusted;
  // The range starts in the middle of the pair, so the start moves to 3 and adjusted tells the
  // caller which units it really got.
  EXPECT_EQ(input.text_for_range({2, 4}, &adjusted), "\xC3\xA9");
  EXPECT_EQ(adjusted, (Utf16Range{3, 4}));
  EXPECT_EQ(input.length_utf16(), 4u);
  // Starts as true so that the check below proves the call wrote to it.
  bool reversed = true;
  EXPECT_EQ(input.selected_range_utf16(&reversed), (Utf16Range{4, 4}));
  EXPECT_FALSE(reversed);
}

TEST(TextInput, PointerPressesPlaceExtendAndEndDrags) {
  Probe probe;
  TextInput input = input_with("hello world", probe);
  input.run(InputAction::Home);
  for (int i = 0; i < 5; ++i) input.run(InputAction::Right);
  // The caret at 5 serves as the anchor, so the press at 8 selects {5, 8}.
  input.press(8, true);  // Shift+press
  EXPECT_EQ(input.selection(), (ByteRange{5, 8}));
  EXPECT_EQ(input.caret(), 8u);
  input.release();
  input.press(2, false);
  EXPECT_TRUE(input.dragging());
  input.drag_to(6);
  EXPECT_EQ(input.selection(), (ByteRange{2, 6}));
  input.release();  // released outside the input
  EXPECT_FALSE(input.dragging());
  // With the button released, a late pointer move must not change the selection.
  input.drag_to(9);
  EXPECT_EQ(input.selection(), (ByteRange{2, 6}));
}

TEST(TextInput, SignalsReachTheInputMethodOnlyWhileFocused) {
  Probe probe;
  TextInput input = input_with("abc", probe);
  input.run(InputAction::Left);
  input.replace_range(std::nullopt, "x");
  EXPECT_EQ(probe.selection_signals + probe.text_signals, 0);
  // Edits made before this are not signalled later: the counts below cover only the three calls
  // that follow.
  input.focused = true;
  input.run(InputAction::Left);
  input.replace_range(std::nullopt, "y");
  input.clear_composition();
  // One selection signal for all three calls, though the replacement moves the caret as well.
  EXPECT_EQ(probe.selection_signals, 1);
  EXPECT_EQ(probe.text_signals, 2);
  // Copy changes nothing and notifies nobody.
  int before = probe.notifications;
  input.run(InputAction::SelectAll);
  // Taken after Select All, which does notify, so that the comparison below measures Copy alone.
  int after_select = probe.notifications;
  input.run(InputAction::Copy);
  EXPECT_EQ(probe.notifications, after_select);
  EXPECT_GT(after_select, before);
}

TEST(TextInput, TwelveBindingsInTheirContext) {
  const std::pair<const char*, InputAction> table[] = {
      {"backspace", InputAction::Backspace},
      {"delete", InputAction::Delete},
      {"left", InputAction::Left},
      {"right", InputAction::Right},
      {"shift-left", InputAction::SelectLeft},
      {"shift-right", InputAction::SelectRight},
      {"ctrl-a", InputAction::SelectAll},
      {"home", InputAction::Home},
      {"end", InputAction::End},
      {"ctrl-v", InputAction::Paste},
      {"ctrl-c", InputAction::Copy},
      {"ctrl-x", InputAction::Cut},
  };
  // Must stop the test on a mismatch, since the loop indexes twelve entries. The loop also fixes
  // the order of the bindings, which the name check at index 4 depends on.
  ASSERT_EQ(input_bindings().size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(input_bindings()[i].keys, table[i].first);
    EXPECT_EQ(input_bindings()[i].action, table[i].second);
  }
  EXPECT_EQ(input_bindings()[4].name, "devaze_input::SelectLeft");
  for (const char* unbound :
       {"enter", "escape", "up", "down", "tab", "shift-home", "ctrl-z", "ctrl-left"}) {
    EXPECT_EQ(bound_action(unbound), std::nullopt) << unbound;
  }
}

// The height is the number of shaped rows, at least 1 and at most max_lines, times the line
// height: 8 rows with a limit of 6 give 6 × 18 = 108. A known width wins over the available one;
// with neither, the width is 0 and the height one line, even for 8 shaped rows.
TEST(TextInput, MeasuresOneLineUpToMaxLines) {
  // Builds a shaper that reports n rows at any width. The inner lambda copies n because it
  // outlives this call.
  auto lines = [](size_t n) { return [n](float) { return std::optional<size_t>(n); }; };
  auto none = [](float) { return std::optional<size_t>(); };
  struct Case {
    std::optional<float> known, available;
    size_t shaped;
    uint32_t max_lines;
    float width, height;
  };
  const Case cases[] = {
      {std::nullopt, 300.0f, 1, 6, 300, 18},     {200.0f, 300.0f, 8, 6, 200, 108},
      {std::nullopt, std::nullopt, 8, 6, 0, 18}, {100.0f, std::nullopt, 3, 4, 100, 54},
      {100.0f, std::nullopt, 1, 1, 100, 18},
  };
  for (const Case& c : cases) {
    MeasuredInput m = measure_text_input(c.known, c.available, 18, c.max_lines, lines(c.shaped));
    EXPECT_EQ(m.width, c.width);
    EXPECT_EQ(m.height, c.height);
  }
  // A shaper with no result still gets one line of height.
  EXPECT_EQ(measure_text_input(120.0f, std::nullopt, 18, 6, none).height, 18);
}

// The arguments are the start point, the end point, the width and the line height. Across rows,
// the first rectangle runs from 50 to the right edge (200 - 50 = 150), the middle one is full
// width and the last ends at x 70.
TEST(TextInput, SelectionRectanglesPerRow) {
  EXPECT_EQ(selection_rects(10, 0, 40, 0, 200, 18), (std::vector<InputRect>{{10, 0, 30, 18}}));
  EXPECT_EQ(selection_rects(50, 18, 70, 54, 200, 18),
            (std::vector<InputRect>{{50, 18, 150, 18}, {0, 36, 200, 18}, {0, 54, 70, 18}}));
}

TEST(DraftPieces, GatheredInDraftOrder) {
  auto piece = [](uint64_t id, std::string text, std::optional<std::string> path = {},
                  bool image = false) {
    DraftPiece p;
    p.id = id;
    p.path = std::move(path);
    p.input = std::make_shared<TextInput>("", 4);
    p.input->set_text(text);
    p.is_image = image;
    p.creator_flag = id == 2;
    return p;
  };
  std::vector<DraftPiece> pieces{piece(1, "one"), piece(2, "", "/tmp/shot.png", true),
                                 piece(3, "three", "/tmp/notes.txt"), piece(4, "four")};
  pieces[3].excluded = true;
  // Without a list of ids each piece is taken except the excluded fourth. The image's empty text
  // does not drop it.
  auto all = collect_piece_texts(pieces, std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1], (PieceText{"", "/tmp/shot.png", true}));
  // The ids only filter: 99 matches nothing, 4 stays excluded, and the result follows the draft's
  // order, not the list's.
  auto some = collect_piece_texts(pieces, std::vector<uint64_t>{3, 99, 1, 4});
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].text, "one");
  EXPECT_EQ(some[1].text, "three");
}

// The piece's input is a null pointer, and collecting must end the process instead of skipping the
// piece. The empty pattern accepts any message. The threadsafe style runs the death test in a
// freshly started process.
TEST(DraftPiecesDeathTest, APieceWithoutItsInputStopsTheOverlay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<DraftPiece> pieces(1);
  pieces[0].id = 1;
  EXPECT_DEATH(collect_piece_texts(pieces, std::nullopt), "");
}

// Images are numbered among themselves, so id 4 is "Image 2" although a PDF stands between the
// two. Other files show their name. The path ending in a slash and the one with an ill-formed byte
// are shown whole, and a piece without a path or an unknown id gives an empty label.
TEST(DraftPieces, AttachmentLabels) {
  std::vector<DraftPiece> pieces(6);
  // Ids start at 1, so pieces[1] below is the piece with id 2 in the table.
  for (uint64_t i = 0; i < pieces.size(); ++i) pieces[i].id = i + 1;
  pieces[1].path = "/a/one.png", pieces[1].is_image = true;
  pieces[2].path = "/a/report.pdf";
  pieces[3].path = "/a/two.png", pieces[3].is_image = true;
  pieces[4].path = "/a/folder/";
  pieces[5].path = "/a/b\xFF";
  const std::pair<uint64_t, const char*> cases[] = {
      {1, ""},           {2, "Image 1"},  {3, "report.pdf"}, {4, "Image 2"},
      {5, "/a/folder/"}, {6, "/a/b\xFF"}, {42, ""}};
  for (auto [id, label] : cases) EXPECT_EQ(attachment_label(pieces, id), label) << id;
}

}  // namespace
}  // namespace nolm::devaze
