// Reading git's and gh's output: failure texts, line lists, batch-check
// sizes, name-status, numstat and log output, and the order of changed files.

#include "git/git_readers.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nolm::git {
namespace {

using namespace std::string_literals;

// Feeds literal program output to the parsers, without starting git or gh, and compares the parsed
// values. Missing objects, cut-off records and unreadable numbers are among the cases because the
// readers answer them with empty values or a shorter list rather than with an error. Texts
// separated by NUL bytes carry the s suffix, since a string built from a plain literal would end
// at the first NUL.
TEST(GitReadersTest, FailureTexts) {
  // When the error output is empty or only whitespace, the text names just the first argument:
  // rev-parse appears, x does not.
  EXPECT_EQ(git_failure_text("", {"rev-parse", "x"}), "git rev-parse failed");
  EXPECT_EQ(git_failure_text(" \n\t", {"diff"}), "git diff failed");
  EXPECT_EQ(git_failure_text("\nfatal: bad\n", {"diff"}), "fatal: bad");
  EXPECT_EQ(gh_error_text(""), "gh exited with an error");
  EXPECT_EQ(gh_error_text("  not logged in \n"), "not logged in");
}

TEST(GitReadersTest, NonblankLines) {
  // The text splits into five pieces. Trimming both ends also removes the carriage return, and the
  // two pieces left empty are dropped, so three remain.
  EXPECT_EQ(nonblank_lines(" a \r\n\n  \nb\r\nc"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(nonblank_lines("\n \r\n").empty());
}

TEST(GitReadersTest, BatchSizes) {
  using Sizes = std::vector<std::optional<uint64_t>>;
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string text;
    Names asked;
    Sizes sizes;
  };
  const Names three = {"t:a", "t:b", "t:c"};
  // Sizes line up with the asked names: a short answer leaves empty sizes at the end, and extra
  // lines are ignored. A missing name is echoed as asked, so one with line feeds spreads its
  // answer over three lines. Counting lines alone would take "missing" as the answer for t:c and
  // lose its 7. The last unreadable size is 2^64, one more than uint64_t holds.
  const Case cases[] = {
      {"a missing one among three", "aa blob 12\nt:b missing\ncc blob 7\n", three, {12, {}, 7}},
      {"a missing name that holds line feeds",
       "aa blob 12\nt:b\nmissing\nc missing\ncc blob 7\n",
       {"t:a", "t:b\nmissing\nc", "t:c"},
       {12, {}, 7}},
      {"an ambiguous name", "t:a ambiguous\ncc blob 7\n", {"t:a", "t:c"}, {{}, 7}},
      {"asked by the id it answers with", "aa blob 12\n", {"aa"}, {12}},
      {"cut short", "aa blob 12\n", three, {12, {}, {}}},
      {"empty lines do not count", "\naa blob 1\n\n\nbb blob +2\n", {"t:a", "t:b"}, {1, 2}},
      {"lines beyond the names", "aa blob 1\nbb blob 2\n", {"t:a"}, {1}},
      {"an unreadable size",
       "aa blob x1\naa blob -1\naa blob 18446744073709551616\n",
       three,
       {{}, {}, {}}},
      {"nothing", "", {"t:a", "t:b"}, {{}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_sizes(c.text, c.asked), c.sizes) << c.what;
}

TEST(GitReadersTest, TextSizedKeepsObjectsUpToOneMebibyte) {
  // Names and sizes pair up by index. The limit is inclusive, so 1,048,576 bytes is kept and one
  // byte more is not; an unknown size drops its name, but size 0 keeps it.
  EXPECT_EQ(text_sized({"a", "b", "c", "d"}, {1'048'576, 1'048'577, std::nullopt, 0}),
            (std::vector<std::string>{"a", "d"}));
}

TEST(GitReadersTest, NameStatusEntries) {
  using E = NameStatusEntry;
  struct Case {
    const char* what;
    std::string text;
    std::vector<E> entries;
  };
  // A rename or copy status is followed by two paths, the old one first, while the entry holds the
  // new one first: R087, old, new becomes {"R087", "new", "old"}. If the second path is absent,
  // that entry is dropped and the earlier ones stay.
  const Case cases[] = {
      {"plain entries",
       "M\0a.txt\0A\0b c\0D\0d\0"s,
       {{"M", "a.txt", {}}, {"A", "b c", {}}, {"D", "d", {}}}},
      {"a rename and a copy",
       "R087\0old\0new\0C100\0x\0y\0M\0z\0"s,
       {{"R087", "new", "old"}, {"C100", "y", "x"}, {"M", "z", {}}}},
      {"an incomplete rename ends the list", "M\0a\0R050\0old"s, {{"M", "a", {}}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(name_status_entries(c.text), c.entries) << c.what;
}

TEST(GitReadersTest, NumstatEntriesFileRenamesUnderTheNewPath) {
  // The literal is split before the 2 because \02 in one piece would be read as a single octal
  // escape, not as a NUL and a digit.
  auto entries = numstat_entries(
      "3\t1\ta.txt\0-\t-\tpic.png\0"
      "2\t0\t\0old\0new\0"s);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries["a.txt"].added, 3u);
  EXPECT_EQ(entries["a.txt"].removed, 1u);
  EXPECT_FALSE(entries["a.txt"].binary);
  // Dashes in place of the counts mark a binary file, whose counts read as 0.
  EXPECT_EQ(entries["pic.png"].added, 0u);
  EXPECT_TRUE(entries["pic.png"].binary);
  // An empty path column means that the old and the new path follow as two fields of their own.
  EXPECT_EQ(entries["new"].added, 2u);
  EXPECT_FALSE(entries.contains("old"));
}

TEST(GitReadersTest, LogRecords) {
  auto record = [](std::vector<std::string> fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) out += (i ? "\x1f" : "") + fields[i];
    return out;
  };
  const std::string root =
      record({"aaa", "", "Ann", "a@x", "2026-01-01T00:00:00+00:00", "First", ""});
  // The line feed and the space around the sha must be trimmed, and only the first of the two
  // parents is kept. The eighth piece is still body text, so the separator inside the body has to
  // survive.
  const std::string child = record({"\nbbb ", "aaa ccc", "Bo", "b@x", "2026-01-02T00:00:00+00:00",
                                    "Second", "body", "with sep\n"});
  // Of these four records the blank one and the one with too few fields are skipped, leaving two
  // commits.
  const std::string text =
      root + '\0' + child + '\0' + " \n" + '\0' + record({"short", "x"}) + '\0';
  auto commits = log_records(text);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].sha, "aaa");
  EXPECT_EQ(commits[0].parent, std::nullopt);
  EXPECT_EQ(commits[0].author, "Ann");
  EXPECT_EQ(commits[0].subject, "First");
  EXPECT_EQ(commits[0].body, "");
  EXPECT_EQ(commits[1].sha, "bbb");
  EXPECT_EQ(commits[1].parent, "aaa");
  EXPECT_EQ(commits[1].author_email, "b@x");
  EXPECT_EQ(commits[1].authored_at, "2026-01-02T00:00:00+00:00");
  EXPECT_EQ(commits[1].body, "body\x1fwith sep\n");
  // A reader of its own decides which records count.
  auto none = log_records(text, [](std::string_view) { return std::optional<Commit>(); });
  EXPECT_TRUE(none.empty());
}

TEST(GitReadersTest, ChangedFilesNewestFirstThenByPath) {
  using Clock = std::chrono::system_clock;
  const auto t = Clock::time_point{} + std::chrono::hours(1000);
  FileTimes times = {{"new", t + std::chrono::seconds(5)},
                     {"b", t},
                     {"a", t},
                     {"ab", t},
                     {"epoch", Clock::time_point{}}};
  std::vector<std::string> files = {"gone", "b", "ab", "new", "a", "epoch"};
  // A stable sort leaves equal files in their input order. Since gone starts first and b stands
  // before a, the expected order can only come from the comparison itself. A file without a time
  // sorts behind those with a later time than the epoch.
  std::ranges::stable_sort(files, [&](const std::string& x, const std::string& y) {
    return changed_file_before(x, y, times);
  });
  EXPECT_EQ(files, (std::vector<std::string>{"new", "a", "ab", "b", "epoch", "gone"}));
}

}  // namespace
}  // namespace nolm::git
