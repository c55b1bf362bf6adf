#include "platform/child_path.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.h"

namespace nolm::platform {
namespace {

using nolm::testing::TempDir;
using nolm::testing::write_file;
using Folders = std::vector<fs::path>;

ToolEnvironment environment(std::optional<fs::path> home, std::map<std::string, std::string> vars) {
  return {std::move(home),
          [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
            auto it = vars.find(std::string(name));
            if (it == vars.end()) return std::nullopt;
            return it->second;
          }};
}

void make_executable(const fs::path& path) {
  fs::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
}

TEST(PathList, SplitsAndJoinsAtColons) {
  using Entries = std::vector<std::string>;
  EXPECT_EQ(split_path_list("/a:/b::/c:"), (Entries{"/a", "/b", "", "/c", ""}));
  EXPECT_EQ(split_path_list(""), Entries{""});
  EXPECT_EQ(split_path_list("\"/a:b\""), (Entries{"\"/a", "b\""}));  // no quoting here
  EXPECT_EQ(join_path_list({"/a", "", "/b c"}), "/a::/b c");
  EXPECT_EQ(join_path_list({"/a", "/b:c"}), std::nullopt);
}

TEST(SamePath, ComparesComponents) {
  EXPECT_TRUE(same_path("/usr/bin", "/usr/bin/"));
  EXPECT_TRUE(same_path("/usr//bin", "/usr/./bin"));
  EXPECT_FALSE(same_path("/usr/Bin", "/usr/bin"));
  EXPECT_FALSE(same_path("usr/bin", "/usr/bin"));
  EXPECT_FALSE(same_path("/usr/bin/..", "/usr"));
}

TEST(ExtraToolFolders, HomeAndDataFolders) {
  const Folders plain{"/home/u/.local/bin", "/home/u/.local/share/npm/bin",
                      "/home/u/.local/share/pnpm", "/home/u/.bun/bin", "/usr/local/bin"};
  EXPECT_EQ(extra_tool_folders(environment("/home/u", {{"PATH", ""}})), plain);
  EXPECT_EQ(extra_tool_folders(environment("/home/u", {{"XDG_DATA_HOME", "rel"}})), plain);
  EXPECT_EQ(extra_tool_folders(environment("/h", {{"XDG_DATA_HOME", "/d"}})),
            (Folders{"/h/.local/bin", "/d/npm/bin", "/d/pnpm", "/h/.bun/bin", "/usr/local/bin"}));
  EXPECT_EQ(extra_tool_folders(environment(std::nullopt, {{"XDG_DATA_HOME", "/d"}})), Folders{});
}

TEST(ExtraToolFolders, TakesTheBinFolderOfTheGitOnPath) {
  TempDir dir;
  make_executable(dir / "X" / "cmd" / "git");
  auto env = environment("/h", {{"PATH", "/nowhere:" + (dir / "X" / "cmd").string()}});
  EXPECT_EQ(extra_tool_folders(env).size(), 5u);  // no shell beside it
  make_executable(dir / "X" / "bin" / "sh");
  EXPECT_EQ(extra_tool_folders(env).size(), 6u);
  EXPECT_EQ(extra_tool_folders(env).back(), dir / "X" / "bin");
}

TEST(AugmentedPath, KeepsTheInheritedEntriesFirstAndAddsEachFolderOnce) {
  const std::string later = ":/h/.local/share/npm/bin:/h/.local/share/pnpm:/h/.bun/bin";
  // A caller folder equal to an inherited one, written with a trailing "/".
  EXPECT_EQ(augmented_path({"/b/"}, environment("/h", {{"PATH", "/a:/b"}})),
            "/a:/b:/h/.local/bin" + later + ":/usr/local/bin");
  // A caller folder equal to a tool folder stands once, at the caller's place.
  EXPECT_EQ(augmented_path({"/h/.local/bin", "/c"}, environment("/h", {{"PATH", "/a"}})),
            "/a:/h/.local/bin:/c" + later + ":/usr/local/bin");
  EXPECT_EQ(augmented_path({}, environment("/h", {{"PATH", "/usr/local/bin/"}})),
            "/usr/local/bin/:/h/.local/bin" + later);
  // Unset or empty PATH: no entries, so no empty one that would mean the
  // current folder.
  EXPECT_EQ(augmented_path({"/c"}, environment("/h", {})),
            "/c:/h/.local/bin" + later + ":/usr/local/bin");
  EXPECT_EQ(augmented_path({"/c"}, environment(std::nullopt, {{"PATH", ""}})), "/c");
  // No home folder: only the caller's folders.
  EXPECT_EQ(augmented_path({"/c"}, environment(std::nullopt, {{"PATH", "/a::/a"}})), "/a::/a:/c");
  // A folder that cannot be joined leaves the inherited PATH as it was.
  EXPECT_EQ(augmented_path({"/odd:name"}, environment("/h", {{"PATH", "/a:/b"}})), "/a:/b");
  // Bytes that are not UTF-8 come out as U+FFFD.
  EXPECT_EQ(augmented_path({}, environment(std::nullopt, {{"PATH", "/a\xff"}})), "/a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace nolm::platform
