// The process table's links, read from a /proc tree the tests write and from
// the machine's own.

#include "shared/process_table.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "support/temp_dir.h"

namespace nolm::shared {
namespace {

using Ids = std::unordered_set<std::uint32_t>;

ProcessEntry entry(std::uint32_t pid, std::uint32_t parent, std::optional<std::uint64_t> start,
                   std::string command = "") {
  return {pid, parent, "", start, command.empty() ? "p" + std::to_string(pid) : command};
}

TEST(ProcessLinks, OnlyToParentsThatAreNotNewer) {
  const std::vector<ProcessEntry> entries = {
      entry(1, 0, 10),
      entry(5, 5, 20),  // names itself as parent
      entry(6, 1, 30),  // linked
      entry(7, 8, 40),  // 8 reused the id of 7's exited parent and is newer
      entry(8, 1, 50),
      entry(9, 6, 30),             // equal start times link
      entry(10, 1, std::nullopt),  // not readable: no time, no links either way
      entry(11, 10, 60),
  };
  auto table = link_processes(entries);
  EXPECT_EQ(table.children[1], (std::vector<std::uint32_t>{6, 8}));
  EXPECT_EQ(table.children[6], (std::vector<std::uint32_t>{9}));
  EXPECT_FALSE(table.children.contains(5));
  EXPECT_FALSE(table.children.contains(8));
  EXPECT_FALSE(table.children.contains(10));
  EXPECT_EQ(table.commands.size(), entries.size());
  EXPECT_EQ(table.commands[10], "p10");
}

TEST(ProcessLinks, DescendantsWhateverTheOrderAndDespiteCycles) {
  // 10 is the root; 13 is listed before its parent 12; 20 and 21 are not below it.
  auto table =
      link_processes({entry(13, 12, 5), entry(11, 10, 5), entry(12, 11, 5), entry(20, 1, 5),
                      entry(21, 20, 5), entry(14, 10, 5), entry(10, 1, 5), entry(1, 0, 1)});
  EXPECT_EQ(descendants(table, 10), (Ids{10, 11, 12, 13, 14}));
  EXPECT_EQ(descendants({}, 10), (Ids{10}));
  // A parent that is gone cuts its children off.
  EXPECT_EQ(descendants(link_processes({entry(31, 30, 5)}), 10), (Ids{10}));
  // Two processes naming each other with equal times: a cycle, walked once.
  auto cycle = link_processes({entry(40, 41, 7), entry(41, 40, 7)});
  EXPECT_EQ(descendants(cycle, 40), (Ids{40, 41}));
}

void write_process(const std::filesystem::path& proc, std::uint32_t pid, std::string_view stat,
                   std::string_view cmdline) {
  auto dir = proc / std::to_string(pid);
  std::filesystem::create_directories(dir);
  if (!stat.empty()) nolm::testing::write_file(dir / "stat", stat);
  nolm::testing::write_file(dir / "cmdline", cmdline);
}

std::string stat_row(std::uint32_t pid, std::string_view comm, std::uint32_t parent,
                     std::uint64_t start) {
  // Fields 5 to 21 as zeros, the start time as field 22, then more.
  std::string row =
      std::to_string(pid) + " (" + std::string(comm) + ") S " + std::to_string(parent);
  for (int field = 5; field <= 21; ++field) row += " 0";
  return row + " " + std::to_string(start) + " 100 200\n";
}

TEST(ProcessSnapshot, ReadsAFixtureTree) {
  nolm::testing::TempDir proc;
  using namespace std::string_literals;
  write_process(proc.path(), 1, stat_row(1, "init", 0, 1), "/sbin/init\0"s);
  write_process(proc.path(), 20, stat_row(20, "my (odd) name", 1, 50), "bash\0-c\0sleep 9\0"s);
  write_process(proc.path(), 21, stat_row(21, "kworker", 2, 60), "");  // no command line
  write_process(proc.path(), 22, "22 (cut) S 1 0 0", "x\0"s);          // row cut before the time
  write_process(proc.path(), 23, "", "y\0"s);                          // gone: no stat
  write_process(proc.path(), 24, "garbage", "z\0"s);
  std::filesystem::create_directories(proc / "self");
  auto entries = process_snapshot(proc.path());
  std::map<std::uint32_t, ProcessEntry> by_pid;
  for (auto& e : entries) by_pid[e.pid] = e;
  ASSERT_EQ(by_pid.size(), 4u);
  EXPECT_EQ(by_pid[20].command, "bash -c sleep 9");
  EXPECT_EQ(by_pid[20].exe_name, "my (odd) name");
  EXPECT_EQ(by_pid[20].start_time, 50u);
  EXPECT_EQ(by_pid[21].command, "kworker");
  EXPECT_EQ(by_pid[22].parent_pid, 1u);
  EXPECT_EQ(by_pid[22].start_time, std::nullopt);
  auto table = link_processes(entries);
  EXPECT_EQ(table.children[1], (std::vector<std::uint32_t>{20}));
  EXPECT_EQ(process_start_time(20, proc.path()), 50u);
  EXPECT_EQ(process_start_time(23, proc.path()), std::nullopt);
  EXPECT_TRUE(process_snapshot(proc / "missing").empty());
}

TEST(ProcessAncestors, FollowsTheLinkedParentsUpToInit) {
  nolm::testing::TempDir proc;
  using namespace std::string_literals;
  write_process(proc.path(), 1, stat_row(1, "init", 0, 1), "");
  write_process(proc.path(), 5, stat_row(5, "server", 1, 10), "");
  write_process(proc.path(), 6, stat_row(6, "agent", 5, 20), "");
  write_process(proc.path(), 7, stat_row(7, "bash", 6, 20), "");  // same tick links
  write_process(proc.path(), 8, stat_row(8, "nolm", 7, 30), "");
  write_process(proc.path(), 9, stat_row(9, "reused", 1, 90), "");
  write_process(proc.path(), 10, stat_row(10, "old", 9, 40), "");    // its parent's id was reused
  write_process(proc.path(), 11, stat_row(11, "gone", 12, 40), "");  // its parent has no row
  write_process(proc.path(), 13, stat_row(13, "self", 13, 40), "");
  write_process(proc.path(), 14, stat_row(14, "entered", 0, 40), "");  // parent outside
  write_process(proc.path(), 15, stat_row(15, "bash", 14, 50), "");
  struct Case {
    std::uint32_t pid;
    std::vector<std::uint32_t> ancestors;
    bool whole;
  } cases[] = {
      {8, {7, 6, 5, 1}, true}, {5, {1}, true},  {1, {}, true},   {15, {14}, true},
      {10, {}, false},         {11, {}, false}, {13, {}, false}, {404, {}, false},
  };
  for (const auto& c : cases) {
    auto line = process_ancestors(c.pid, proc.path());
    EXPECT_EQ(line.parents, c.ancestors) << c.pid;
    EXPECT_EQ(line.whole, c.whole) << c.pid;
  }
  // This process, on the machine's own /proc, has its parent first.
  auto own = process_ancestors(static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(own.whole);
  ASSERT_FALSE(own.parents.empty());
  EXPECT_EQ(own.parents.front(), static_cast<std::uint32_t>(::getppid()));
}

}  // namespace
}  // namespace nolm::shared
