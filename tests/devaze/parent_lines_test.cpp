// The parent's lines on standard input and the records they carry.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "server/parent_lines.h"

namespace nolm::devaze {
namespace {

// The expected records are compared whole, so a field that is parsed by mistake fails a row just
// as a missing one does. An empty object in "rows" must equal a default-built WaitingTask.
TEST(DevazeParentLines, LinesTable) {
  WaitingTask empty_row;
  struct Case {
    std::string line;
    ParentLine expected;
  };
  // Three outcomes are told apart here. A known word with what it needs gives its record, and a
  // "done" without an id, a wrong case or an unknown word gives monostate. Outer blanks and a
  // trailing "\r" do not count, so "done    s2   " yields the id "s2".
  const Case cases[] = {
      {R"(  waiting   {"id":"s1","note":"Ready"}   )", WaitingUpdate{"s1", "Ready", {}}},
      {R"(waiting {"id":"s1","note":"n","rows":[{}]})", WaitingUpdate{"s1", "n", {empty_row}}},
      {"done    s2   ", WaitingUpdate{"s2", std::nullopt, {}}},
      {"done", std::monostate{}},
      {"done ", std::monostate{}},
      {"Done s2", std::monostate{}},
      {"prefs", PrefsLine{}},
      {" prefs\r", PrefsLine{}},
      {"prefs now", std::monostate{}},
      {"Prefs", std::monostate{}},
      {"", std::monostate{}},
      {"hello there", std::monostate{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_parent_line(c.line), c.expected) << c.line;

  // These lines do start with "waiting", so they must be reported as Unreadable and not passed
  // over as monostate. Both "id" and "note" are required, a repeated member is refused, and one
  // bad value inside a row spoils the whole line.
  const char* unreadable[] = {
      R"(waiting {"id":"s1","note":"n"} x)",
      R"(waiting {"id":"s1","note":null})",
      R"(waiting {"id":"s1"})",
      R"(waiting {"note":"n"})",
      R"(waiting {"id":"s1","id":"s2","note":"n"})",
      R"(waiting {"id":"s1","note":"n","rows":[{"pr":{"number":-1}}]})",
      R"(waiting {"id":"s1","note":"n","rows":[{"pr":{"number":1.5}}]})",
      R"(waiting {"id":"s1","note":"n","rows":[{"ready":"yes"}]})",
      R"(waiting [1])",
      R"(waiting nope)",
  };
  for (const char* line : unreadable)
    EXPECT_TRUE(std::holds_alternative<Unreadable>(parse_parent_line(line))) << line;
  // The error text has to name the cause, here the bytes after the closing brace and below the
  // member that is missing.
  auto trailing = std::get<Unreadable>(parse_parent_line(R"(waiting {"id":"s","note":"n"} x)"));
  EXPECT_NE(trailing.error.find("trailing characters"), std::string::npos) << trailing.error;
  auto missing = std::get<Unreadable>(parse_parent_line(R"(waiting {"id":"s"})"));
  EXPECT_NE(missing.error.find("note"), std::string::npos) << missing.error;

  // A null "need" reads as absent, and the unknown member "other" does not make the line
  // unreadable.
  auto full = std::get<WaitingUpdate>(parse_parent_line(
      R"(waiting {"id":"s","note":"n","rows":[{"id":"t","title":"T","projectPath":"/p","modified":"m","need":null,"ready":true,"pr":{"number":7,"headRefName":"b","isDraft":true,"state":"OPEN","checksState":"SUCCESS"},"other":1}]})"));
  ASSERT_EQ(full.rows.size(), 1u);
  EXPECT_TRUE(full.rows[0].ready);
  EXPECT_FALSE(full.rows[0].need);
  EXPECT_EQ(full.rows[0].pr, (PrMark{7, "b", true, "OPEN", "SUCCESS"}));
}

// What the reader makes of bytes written to a pipe, up to its end.
std::vector<ParentLine> read_all(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The writer needs its own thread because a pipe holds only a limited number of bytes. Writing
  // the line of over 1 MiB from this thread would block before the reader had started. Closing the
  // write end is what ends the reader's loop.
  std::thread writer([&] {
    size_t done = 0;
    while (done < bytes.size()) {
      // A write may take only part of the bytes, so the next one goes on from the count already
      // done.
      ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  std::vector<ParentLine> out;
  read_parent_line_loop(fds[0], [&](ParentLine l) { out.push_back(std::move(l)); });
  writer.join();
  ::close(fds[0]);
  return out;
}

TEST(DevazeParentLines, ReaderSplitsLinesAndEnds) {
  auto lines = read_all("prefs\ndone a\nwaiting {\"id\":\"b\",\"note\":\"n\"}\ndone c");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<PrefsLine>(lines[0]));
  EXPECT_EQ(std::get<WaitingUpdate>(lines[3]).id, "c");  // a partial last line counts

  // Over 1 MiB: dropped and reported, and the next line still reads.
  auto big = read_all("done " + std::string(kParentLineLimit, 'x') + "\nprefs\n");
  // The five bytes of "done " put this line over the limit. It gives one Unreadable record however
  // long it is, so two records come in all.
  ASSERT_EQ(big.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Unreadable>(big[0]));
  EXPECT_TRUE(std::holds_alternative<PrefsLine>(big[1]));

  // A line that is not UTF-8 ends the input.
  auto broken = read_all("prefs\ndone \xff\xfe\nprefs\n");
  // Only the first "prefs" arrives: neither the bad line nor the good one after it gives a record.
  ASSERT_EQ(broken.size(), 1u);
}

}  // namespace
}  // namespace nolm::devaze
