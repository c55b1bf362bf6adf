// A bot's library as listed: documents of its docs folder, newest first and
// titled from their first heading, beside its saved items and pins.

#include "library/docs_listing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "bots/bots_support.h"
#include "library/library_file.h"
#include "support/temp_dir.h"

namespace nolm::library {
namespace {

namespace fs = std::filesystem;
using nolm::testing::read_file;
using nolm::testing::run;
using nolm::testing::write_file;

// Sets the file's mtime, seconds after a fixed start, to order documents.
void age(const fs::path& path, int64_t seconds, long nanos = 0) {
  // The first entry is the access time, the second the modification time. Setting both to a fixed
  // moment keeps the order independent of how fast the test writes its files.
  struct timespec times[2] = {{1'700'000'000 + seconds, nanos}, {1'700'000'000 + seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Gives each test a saved bot with an empty docs folder. Tests fill it through doc() and read it
// back through listing() or rels(), which walk the folder anew on each call.
class DocsListingTest : public bots::testing::BotsTest {
 protected:
  DocsListingTest() {
    bot_ = make_bot("b1", "Bo");
    save({bot_});
    docs_ = fs::path(bot_.path) / "docs";
    fs::create_directories(docs_);
  }
  void doc(const std::string& rel, const std::string& text, int64_t seconds) {
    fs::create_directories((docs_ / rel).parent_path());
    write_file(docs_ / rel, text);
    // Has to follow the write, which would set the time to now.
    age(docs_ / rel, seconds);
  }
  // A failed listing is recorded as a test failure and answered as an empty one, so callers can go
  // on without checking.
  bots::LibraryListing listing() {
    auto got = run(library_listing(bot_));
    EXPECT_TRUE(got) << got.error();
    return got ? *got : bots::LibraryListing{};
  }
  std::vector<std::string> rels() {
    std::vector<std::string> out;
    for (const auto& d : listing().docs) out.push_back(d.rel);
    return out;
  }
  bots::Bot bot_;
  fs::path docs_;
};

// Documents up to three folders below docs/ are listed; a/b/c/d/four.md is one too deep. Most of
// the skipped files are given later times than the listed ones, so if one slipped through it would
// show at the front.
TEST_F(DocsListingTest, WalksThreeLevelsAndSkipsDotNamesLinksAndOtherFiles) {
  doc("top.md", "", 1);
  doc("a/one.pdf", "", 2);
  doc("a/b/two.png", "", 3);
  doc("a/b/c/three.txt", "", 4);
  doc("a/b/c/d/four.md", "", 5);
  doc(".hidden.md", "", 6);
  doc(".dot/inside.md", "", 7);
  doc("a/.dot/inside.md", "", 8);
  doc("script.sh", "", 9);
  // Both links lead to things that are listed under their own names; following them would list the
  // same documents twice.
  fs::create_symlink(docs_ / "top.md", docs_ / "link.md");
  fs::create_symlink(docs_ / "a", docs_ / "linked-folder");
  EXPECT_EQ(rels(),
            (std::vector<std::string>{"a/b/c/three.txt", "a/b/two.png", "a/one.pdf", "top.md"}));
  const auto first = listing().docs.front();
  EXPECT_EQ(first.path, (docs_ / "a" / "b" / "c" / "three.txt").string());
  // The fixed start plus the 4 seconds given to three.txt, written in UTC.
  EXPECT_EQ(first.modified, "2023-11-14T22:13:24+00:00");
}

// A heading is one hash and a blank at the start of a line: "#Tight" and "## Second" are passed
// over. A blank heading still counts as the first one, so blank.md gets no title rather than
// "Later". A byte order mark hides the heading behind it.
TEST_F(DocsListingTest, TitlesComeFromTheFirstHashBlankLineOfMarkdownOnly) {
  const std::string long_heading(200, 'h');
  // The title is cut at 120 characters, not bytes: wide.md keeps three two-byte letters and 117
  // others, 123 bytes in all. Only the first 4096 bytes are searched: "# Hi" after 4092 newlines
  // just fits, while after 4094 only "# " of "# Cut" is left, a blank heading.
  struct Case {
    std::string rel;
    std::string text;
    std::optional<std::string> title;
  } cases[] = {
      {"plain.md", "intro\n# Plan  \r\nmore", "Plan"},
      {"caps.MD", "# Caps", "Caps"},
      {"tight.md", "#Tight\n## Second\n# Later", "Later"},
      {"blank.md", "#   \n# Later", std::nullopt},
      {"bom.md", "\xEF\xBB\xBF# First\n# Second", "Second"},
      {"long.md", "# " + long_heading, std::string(120, 'h')},
      {"wide.md", "# " + std::string(130, 'x').replace(0, 3, "\u00e9\u00e9\u00e9"),
       "\u00e9\u00e9\u00e9" + std::string(117, 'x')},
      {"far.md", std::string(4096, '\n') + "# Beyond", std::nullopt},
      {"edge.md", std::string(4094, '\n') + "# Cut", std::nullopt},
      {"just.md", std::string(4092, '\n') + "# Hi", "Hi"},
      {"other.markdown", "# Not read", std::nullopt},
      {"other.mdx", "# Not read", std::nullopt},
      {"picture.png", "# Not read", std::nullopt},
  };
  int64_t when = 0;
  for (const auto& c : cases) doc(c.rel, c.text, ++when);
  const auto docs = listing().docs;
  ASSERT_EQ(docs.size(), std::size(cases));
  for (const auto& c : cases) {
    // Looked up by name because the listing is newest first, the reverse of the table.
    auto it = std::ranges::find(docs, c.rel, &bots::LibraryDoc::rel);
    ASSERT_NE(it, docs.end()) << c.rel;
    EXPECT_EQ(it->title, c.title) << c.rel;
  }
}

// Times rise with the number, so d1500 leads. d1000 is then made the oldest and is the one dropped
// at the limit of 500; d1001 and d1002 share a time to the nanosecond and take the last two places
// in order of name.
TEST_F(DocsListingTest, FiveHundredAndOneDocumentsDropTheOldestAndTiesGoByRel) {
  for (int i = 0; i < 501; ++i) doc("d" + std::to_string(1000 + i) + ".txt", "", 10 + i);
  age(docs_ / "d1000.txt", 0);
  age(docs_ / "d1001.txt", 5, 1);
  age(docs_ / "d1002.txt", 5, 1);
  const auto got = rels();
  ASSERT_EQ(got.size(), kMaxListedDocs);
  EXPECT_EQ(got.front(), "d1500.txt");
  EXPECT_EQ(std::ranges::count(got, std::string("d1000.txt")), 0);
  EXPECT_EQ(got[498], "d1001.txt");
  EXPECT_EQ(got[499], "d1002.txt");
}

// The vanished file was filed first, so hiding it moves the other two up. The listing only
// filters: library.json stays byte for byte the same, and the item shows again once its file is
// back.
TEST_F(DocsListingTest, AVanishedFileItemIsHiddenButKept) {
  const fs::path kept = home() / "kept.pdf";
  const fs::path gone = home() / "gone.pdf";
  write_file(kept, "x");
  write_file(gone, "x");
  ASSERT_TRUE(run(add_item(bot_, gone.string(), std::nullopt)));
  ASSERT_TRUE(run(add_item(bot_, "example.com", std::nullopt)));
  ASSERT_TRUE(run(add_item(bot_, kept.string(), std::nullopt)));
  // A pin is listed as stored, even when no such document exists.
  ASSERT_TRUE(run(set_pinned(bot_.id, "doc:nothing", true)));
  fs::remove(gone);
  const std::string before = read_file(home() / "library.json");
  auto got = listing();
  ASSERT_EQ(got.items.size(), 2u);
  EXPECT_EQ(got.items[0].target, "https://example.com");
  EXPECT_EQ(got.items[1].target, kept.string());
  EXPECT_EQ(got.pinned, std::vector<std::string>{"doc:nothing"});
  EXPECT_EQ(read_file(home() / "library.json"), before);
  write_file(gone, "back");
  EXPECT_EQ(listing().items.size(), 3u);
}

TEST_F(DocsListingTest, NoFolderNoEntryAndAnUnreadableFile) {
  fs::remove_all(docs_);
  auto empty = listing();
  EXPECT_TRUE(empty.docs.empty() && empty.items.empty() && empty.pinned.empty());
  // Valid JSON of the wrong shape is an error as well, not an empty library.
  write_file(home() / "library.json", "[1]");
  auto broken = run(library_listing(bot_));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("could not parse ")) << broken.error();
}

}  // namespace
}  // namespace nolm::library
