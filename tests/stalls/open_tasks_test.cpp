/*
 * Checks that open_task_labels picks the tasks of one project and renders each as its quoted title
 * with the id in parentheses.
 */
#include "stalls/open_tasks.h"

#include <gtest/gtest.h>

namespace nolm::stalls {
namespace {

TEST(OpenTaskLabels, OnlyTheProjectsTasksInOrderWithTitleAndId) {
  auto task = [](std::string id, std::string title, std::string project) {
    records::SessionIndexItem entry;
    entry.session_id = std::move(id);
    entry.title = std::move(title);
    entry.project_path = std::move(project);
    return entry;
  };
  // A trailing slash makes no difference, so "/p/" matches "/p", but the subfolder "/p/sub" is
  // another project. "s2" before "s1" shows the list's order kept, not sorted.
  std::vector<records::SessionIndexItem> tasks = {
      task("s2", "Second", "/p/"), task("s9", "Elsewhere", "/q"), task("s1", "First", "/p"),
      task("s3", "Sub", "/p/sub")};
  EXPECT_EQ(open_task_labels(tasks, "/p"),
            (std::vector<std::string>{"\"Second\" (s2)", "\"First\" (s1)"}));
  EXPECT_TRUE(open_task_labels(tasks, "/none").empty());
}

}  // namespace
}  // namespace nolm::stalls
