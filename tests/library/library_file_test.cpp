// Filing links and files for a bot, removing and pinning them, and what
// "library.json" holds afterwards.

#include "library/library_file.h"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "bots/bots_support.h"
#include "support/temp_dir.h"

namespace nolm::library {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nolm::testing::read_file;
using nolm::testing::run;
using nolm::testing::write_file;

TEST(NormalizeLink, CompletesOrRefusesWhatWasTyped) {
  // A document's extension counts against a bare name only: "missing.txt" is refused, yet
  // "notes.txt:80" has a port and "docs.example/plan.md" a dotted host before its path.
  // "notes/plan.md" fails because its host "notes" has no dot. Refusals quote the trimmed text
  // with quotes and unusual blanks escaped.
  struct Case {
    std::string typed;
    std::string result;  // the link, or the refusal
  } cases[] = {
      {"HTTPS://Example.com/A", "HTTPS://Example.com/A"},
      {" http://x ", "http://x"},
      {"ftp://example.com", "only http and https links go in the library"},
      {"https://", "only http and https links go in the library"},
      {"example.com/a?b=c#d", "https://example.com/a?b=c#d"},
      {"localhost", "http://localhost"},
      {"localhost:3000/x", "http://localhost:3000/x"},
      {"192.168.0.1:8080/path", "http://192.168.0.1:8080/path"},
      {"10.0.0.256", "https://10.0.0.256"},
      {"+1.2.3.4", "http://+1.2.3.4"},
      {"1..2", "https://1..2"},
      {"example.com:8080", "http://example.com:8080"},
      {"word", "that isn't a link or a file: \"word\""},
      {"example.com:", "that isn't a link or a file: \"example.com:\""},
      {"example.com:8o", "that isn't a link or a file: \"example.com:8o\""},
      {"exa mple.com", "that isn't a link or a file: \"exa mple.com\""},
      {"a.com\u00A0b", "that isn't a link or a file: \"a.com\\u{a0}b\""},
      {"   ", "that isn't a link or a file: \"\""},
      {"notes/plan.md", "that isn't a link or a file: \"notes/plan.md\""},
      {"docs.example/plan.md", "https://docs.example/plan.md"},
      // A file's name that names no file is no site.
      {"missing.txt", "that isn't a link or a file: \"missing.txt\""},
      {"Report.PDF", "that isn't a link or a file: \"Report.PDF\""},
      {"notes.txt:80", "http://notes.txt:80"},
      {"~/x", "that isn't a link or a file: \"~/x\""},
      {"say\"hi\".com", "https://say\"hi\".com"},
      {"say\"hi\"", "that isn't a link or a file: \"say\\\"hi\\\"\""},
  };
  for (const auto& c : cases) {
    auto got = normalize_link(c.typed);
    // Link and refusal share one column, which works because no refusal could be mistaken for a
    // link.
    EXPECT_EQ(got ? *got : got.error(), c.result) << c.typed;
  }
}

// Judged from the path's text alone; none of these files need exist. Only the last extension of
// the last component counts, in either case: "a.tar.gz" is judged by "gz", the "d.md" folder lends
// nothing to "file", and ".md" is a name without an extension.
TEST(IsDocFile, KnowsTheDocumentExtensions) {
  struct Case {
    std::string path;
    bool doc;
  } cases[] = {
      {"/a/notes.md", true}, {"/a/NOTES.MD", true},
      {"x.Markdown", true},  {"clip.mkv", true},
      {"pic.heic", true},    {"a.tar.gz", false},
      {"/a/.md", false},     {"README", false},
      {"a.", false},         {"a.mdmdmdmdmdmdmdmd", false},
      {"script.sh", false},  {"/d.md/file", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_doc_file(c.path), c.doc) << c.path;
}

// Each test starts with one saved bot, "b1", and acts through the library's functions, then checks
// what stored() parses from the file.
class LibraryFileTest : public bots::testing::BotsTest {
 protected:
  LibraryFileTest() {
    bot_ = make_bot("b1", "Bo");
    save({bot_});
  }
  fs::path file() const { return home() / "library.json"; }
  // Read from disk on each call, so a check sees what was written and not a value kept in memory.
  // It throws when the file does not parse, so tests with a broken file compare the raw text.
  Json stored() const { return Json::parse(read_file(file())); }
  bots::LibraryItem add(std::string target, std::optional<std::string> title = std::nullopt) {
    auto item = run(add_item(bot_, std::move(target), std::move(title)));
    // The streamed error() is evaluated only when the check fails, so it is not asked of a result
    // that holds an item.
    EXPECT_TRUE(item) << item.error();
    return item ? *item : bots::LibraryItem{};
  }
  // The counterpart of add(): answers the refusal's text, and fails the test if the target was
  // accepted.
  std::string refused(std::string target) {
    auto item = run(add_item(bot_, std::move(target), std::nullopt));
    EXPECT_FALSE(item);
    return item ? "" : item.error();
  }
  bots::Bot bot_;
};

TEST_F(LibraryFileTest, LinksAndFilesAreFiledAsTheRulesSay) {
  const fs::path docs = fs::path(bot_.path) / "docs";
  fs::create_directories(docs / "sub");
  write_file(docs / "sub" / "plan.MD", "# Plan");
  write_file(docs / "data.csv", "a,b");
  const fs::path outside = home() / "elsewhere";
  fs::create_directories(outside);
  write_file(outside / "report.pdf", "%PDF");
  // Lies outside docs/ but points into it, so comparing the typed path alone would let it through.
  fs::create_symlink(docs / "sub" / "plan.MD", outside / "plan-link.md");

  // Blanks around the target are trimmed, and a title of blanks only counts as none.
  const auto link = add("  example.com/a  ", "  ");
  EXPECT_EQ(link.kind, "link");
  EXPECT_EQ(link.target, "https://example.com/a");
  EXPECT_EQ(link.title, std::nullopt);
  // The id is the letter "l" and eight more characters.
  EXPECT_EQ(link.id.size(), 9u);
  EXPECT_EQ(link.id[0], 'l');
  EXPECT_TRUE(link.added.ends_with("+00:00")) << link.added;

  const auto pdf = add(" " + (outside / "report.pdf").string() + " ", "Report");
  EXPECT_EQ(pdf.kind, "file");
  EXPECT_EQ(pdf.target, (outside / "report.pdf").string());
  // data.csv lies in docs/ and is filed all the same, while plan.MD below is refused: the folder
  // alone is not the reason, the kind of file matters too.
  EXPECT_EQ(add((docs / "data.csv").string()).kind, "file");

  // Only the beginning is compared, since the system's own reason follows the colon.
  EXPECT_TRUE(refused((outside / "gone.pdf").string())
                  .starts_with("no file at " + (outside / "gone.pdf").string() + ": "));
  EXPECT_EQ(refused(outside.string()),
            outside.string() + " is a folder — file the files in it one by one");
  EXPECT_EQ(refused((docs / "sub" / "plan.MD").string()),
            (docs / "sub" / "plan.MD").string() + " is in docs/, so it is in the Library already");
  // A link into docs resolves there too.
  EXPECT_EQ(refused((outside / "plan-link.md").string()),
            (outside / "plan-link.md").string() + " is in docs/, so it is in the Library already");
  // A tilde is not expanded to the home folder; the text is judged as it was typed.
  EXPECT_EQ(refused("~/notes.md"), "that isn't a link or a file: \"~/notes.md\"");
  EXPECT_EQ(refused("ftp://x.org"), "only http and https links go in the library");

  // The same target again: no second item; a title retitles, none keeps it.
  EXPECT_EQ(add("https://example.com/a", "Home").id, link.id);
  EXPECT_EQ(add("https://example.com/a").title, "Home");
  auto items = stored()["b1"]["items"];
  // The link, the PDF and the CSV, in the order they were filed. Neither the refusals nor the
  // repeated adds left an item behind.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["title"], "Home");
  EXPECT_EQ(items[1]["target"], (outside / "report.pdf").string());
  // An entry is stored with its list of pins even when nothing was ever pinned.
  EXPECT_EQ(stored()["b1"]["pinned"], Json::array());
}

// The search for an item with the same target has to come before the check of the limit; the other
// way round, a full library could no longer be retitled.
TEST_F(LibraryFileTest, AFullLibraryTakesNoNewItemButRetitlesAHeldOne) {
  Json items = Json::array();
  for (size_t i = 0; i < kMaxLibraryItems; ++i) {
    items.push_back({{"id", "l" + std::to_string(i)},
                     {"kind", "link"},
                     {"target", "https://x.org/" + std::to_string(i)},
                     {"added", "2026-01-02T03:04:05+00:00"}});
  }
  // Written directly rather than through 200 adds, which also gives the items known ids: number 7
  // is "l7".
  write_file(file(), Json{{"b1", {{"items", items}, {"pinned", Json::array()}}}}.dump(2));
  const std::string before = read_file(file());
  EXPECT_EQ(refused("https://x.org/new"), "a bot holds at most 200 items — remove one first");
  // A refusal leaves the file untouched, byte for byte.
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(add("https://x.org/7", "Seven").id, "l7");
  EXPECT_EQ(stored()["b1"]["items"].size(), kMaxLibraryItems);
  EXPECT_EQ(stored()["b1"]["items"][7]["title"], "Seven");
}

// An item can be named by its id, by its stored target, or by what was typed for it, which is
// completed the same way as when adding. Each round empties the library again, so the next starts
// from "{}".
TEST_F(LibraryFileTest, RemovalFindsTheItemThreeWaysAndTakesItsPin) {
  for (const std::string reference : {"id", "https://example.com/a", "example.com/a"}) {
    const auto item = add("example.com/a");
    // A second item keeps the bot's entry alive after the first removal, so that what is left of
    // it can be checked.
    const auto other = add("https://other.org");
    ASSERT_TRUE(run(set_pinned("b1", "item:" + item.id, true)));
    // Shows that removal takes the item's own pin and no other.
    ASSERT_TRUE(run(set_pinned("b1", "doc:notes.md", true)));
    // "id" in the list stands for the item's real id, known only once it is added; the blanks
    // around it must be trimmed.
    auto removed = run(remove_item(bot_, reference == "id" ? " " + item.id + " " : reference));
    ASSERT_TRUE(removed) << reference << ": " << removed.error();
    EXPECT_EQ(removed->id, item.id);
    EXPECT_EQ(stored()["b1"]["items"].size(), 1u) << reference;
    EXPECT_EQ(stored()["b1"]["pinned"], Json::array({"doc:notes.md"})) << reference;
    // The last item goes with its pins; the bot's key with them.
    ASSERT_TRUE(run(remove_item(bot_, other.id)));
    ASSERT_TRUE(run(set_pinned("b1", "doc:notes.md", false)));
    EXPECT_EQ(read_file(file()), "{}") << reference;
  }
  auto missing = run(remove_item(bot_, " l000 "));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no library item \"l000\" — `nolm bot library ls` lists them");
}

// Pins are kept in order of the last pinning and without duplicates: a, x, a leaves x, a.
// Unpinning a key that was never pinned succeeds and changes nothing.
TEST_F(LibraryFileTest, PinningAgainMovesTheKeyLast) {
  ASSERT_TRUE(run(set_pinned("b1", "doc:a", true)));
  ASSERT_TRUE(run(set_pinned("b1", "item:x", true)));
  ASSERT_TRUE(run(set_pinned("b1", "doc:a", true)));
  ASSERT_TRUE(run(set_pinned("b1", "doc:never", false)));
  EXPECT_EQ(stored()["b1"]["pinned"], Json::array({"item:x", "doc:a"}));
  EXPECT_EQ(stored()["b1"]["items"], Json::array());
}

// Each add reads the file, changes it and writes it back. Without taking turns, two could start
// from the same content and the later write would drop the other's item. The targets differ, so no
// two adds can merge into one.
TEST_F(LibraryFileTest, AddsAtOnceAreAllKept) {
  constexpr int kAdds = 8;
  // A future from std::async waits for its thread when destroyed, so an early return still leaves
  // no thread using the fixture.
  std::vector<std::future<Result<bots::LibraryItem>>> adds;
  for (int i = 0; i < kAdds; ++i) {
    adds.push_back(std::async(std::launch::async, [this, i] {
      return run(add_item(bot_, "https://x.org/" + std::to_string(i), std::nullopt));
    }));
  }
  for (auto& a : adds) ASSERT_TRUE(a.get());
  EXPECT_EQ(stored()["b1"]["items"].size(), static_cast<size_t>(kAdds));
}

// Adding, pinning, removing and forgetting must all stop at the parse error. Going on from an
// empty library would overwrite content that could still be repaired by hand.
TEST_F(LibraryFileTest, AFileThatDoesNotParseIsLeftAsItWas) {
  write_file(file(), "{\"b1\": [");
  auto added = run(add_item(bot_, "example.com", std::nullopt));
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().starts_with("could not parse " + file().string())) << added.error();
  EXPECT_FALSE(run(set_pinned("b1", "doc:a", true)));
  EXPECT_FALSE(run(remove_item(bot_, "x")));
  EXPECT_FALSE(run(forget_bot_library("b1")));
  EXPECT_EQ(read_file(file()), "{\"b1\": [");
}

TEST_F(LibraryFileTest, ForgettingABotDropsItsKeyAndKeepsTheOthers) {
  // b2 lacks "items" and has a key this code does not know; b3 is there but empty.
  write_file(file(), R"({"b1":{"items":[],"pinned":["doc:a"]},"b2":{"pinned":["doc:b"],"later":1},)"
                     R"("b3":{"items":[],"pinned":[]}})");
  ASSERT_TRUE(run(forget_bot_library("b1")));
  // Writing fills in b2's missing list, keeps its unknown key, and drops b3 for holding neither
  // items nor pins.
  EXPECT_EQ(stored(), Json::parse(R"({"b2":{"items":[],"pinned":["doc:b"],"later":1}})"));
  // No entry at all still writes the file.
  fs::remove(file());
  ASSERT_TRUE(run(forget_bot_library("b9")));
  EXPECT_EQ(read_file(file()), "{}");
}

// A name, an id with a trailing blank and an unknown id get the same answer: unlike references to
// items, a bot's id is not trimmed.
TEST_F(LibraryFileTest, ABotIsFoundByItsExactIdOnly) {
  auto found = run(library_bot("b1"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Bo");
  for (const std::string id : {"Bo", "b1 ", "b2"}) {
    auto gone = run(library_bot(id));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "that bot is gone");
  }
  // A broken bots file is a failure too; its message is left unchecked here.
  write_bots_json("[");
  EXPECT_FALSE(run(library_bot("b1")));
}

}  // namespace
}  // namespace nolm::library
