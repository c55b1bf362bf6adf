// Finding a delivered report in a session's log: from a byte offset on, the
// marker matched byte for byte, also where it straddles two of the pieces
// the log is read in.
#include "remote/report_log.h"

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

namespace nolm::remote {
namespace {

using nolm::testing::TempDir;
using nolm::testing::write_file;

TEST(ReportLog, FindsTheMarkerFromTheOffsetOnOnly) {
  TempDir dir;
  const fs::path log = dir / "s.jsonl";
  const std::string marker = report_marker(R"(id"with\quote)");
  EXPECT_EQ(marker, R"("report":"id"with\quote")");
  const std::string line = R"({"sender":{"report":"r-1"}})";
  // A marker cut by the end of the first megabyte, and one far behind it.
  const std::string straddling = std::string((1 << 20) - 5, 'x') + marker + "\n";
  struct Case {
    const char* what;
    std::string content;
    std::string marker;
    uint64_t from;
    bool found;
  };
  const Case cases[] = {
      {"in the log", line, report_marker("r-1"), 0, true},
      {"another id", line, report_marker("r-2"), 0, false},
      {"an id of which this one is a prefix", line, report_marker("r-"), 0, false},
      {"from its first byte", line, report_marker("r-1"), line.find("\"report"), true},
      {"partly before the offset", line, report_marker("r-1"), line.find("\"report") + 1, false},
      {"offset at the end", line, report_marker("r-1"), line.size(), false},
      {"offset beyond the end", line, report_marker("r-1"), line.size() + 100, false},
      {"quotes and backslashes as given", straddling, marker, 0, true},
      {"the same id escaped is another", straddling, report_marker(R"(id\"with\\quote)"), 0, false},
      {"across two pieces from an offset", straddling, marker, 1000, true},
      {"behind two megabytes", std::string(2 << 20, 'y') + line, report_marker("r-1"), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(log, c.content);
    auto found = file_holds_from(log, c.marker, c.from);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, c.found);
  }
  auto missing = file_holds_from(dir / "none.jsonl", marker, 0);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(file_holds_from(dir.path(), marker, 0)) << "a folder is no log";
}

// The lookups go through the sessions folder, made when it is missing; a
// session without a log holds no report and has an empty log.
TEST(ReportLog, ASessionsLogIsLookedUpInTheSessionsFolderMadeWhenMissing) {
  TempDir home;
  nolm::testing::ScopedEnv env("NOLM_HOME", home.path().c_str());
  store::forget_data_dir_for_tests();
  ASSERT_FALSE(fs::exists(home / "sessions"));
  EXPECT_FALSE(runtime::block_on(log_has_report("s1", "r-1", 0)));
  EXPECT_TRUE(fs::is_directory(home / "sessions"));
  write_file(home / "sessions" / "s1.jsonl", R"({"sender":{"report":"r-1"}})");
  EXPECT_TRUE(runtime::block_on(log_has_report("s1", "r-1", 0)));
  EXPECT_EQ(runtime::block_on(session_log_size("s1")), 27u);
  EXPECT_FALSE(runtime::block_on(log_has_report("../s1", "r-1", 0))) << "no plain id";
  store::forget_data_dir_for_tests();
}

}  // namespace
}  // namespace nolm::remote
