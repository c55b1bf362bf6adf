// The docs watcher: a changed document is reported by the path the
// interface gave, its neighbours are not, anything in a watched folder is
// reported as the folder, and a new list for a key replaces the old one.

#include "bots/docs_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "events/event_sink.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace nolm::bots {
namespace {

namespace fs = std::filesystem;

class DocsWatchTest : public ::testing::Test {
 protected:
  ~DocsWatchTest() override { stop_doc_watches_for_tests(); }
  void watch(const std::string& key, std::vector<std::string> paths) {
    auto watched = runtime::block_on(watch_docs(sink_.clone(), key, std::move(paths)));
    ASSERT_TRUE(watched) << watched.error();
  }
  // The paths reported so far, in order.
  std::vector<std::string> changed() const {
    std::vector<std::string> out;
    for (const auto& e : capture_.events()) {
      if (e.name == "doc_changed") out.push_back(nlohmann::json::parse(e.payload));
    }
    return out;
  }
  // Waits until `path` has been reported `n` times.
  bool reported(const std::string& path, size_t n = 1) const {
    return nolm::testing::eventually(
        [&] { return static_cast<size_t>(std::ranges::count(changed(), path)) >= n; },
        std::chrono::seconds(10));
  }
  static void edit(const fs::path& file) { nolm::testing::write_file(file, "changed\n"); }

  nolm::testing::TempDir root_;
  events::EventSink sink_;
  events::EventCapture capture_{sink_};
};

TEST_F(DocsWatchTest, AChangedDocumentIsReportedByTheGivenPath) {
  const fs::path docs = root_.path() / "docs", notes = root_.path() / "notes";
  fs::create_directories(docs);
  fs::create_directories(notes);
  nolm::testing::write_file(docs / "a.md", "a\n");
  nolm::testing::write_file(docs / "b.md", "b\n");
  const std::string a = (root_.path() / "notes" / ".." / "docs" / "a.md").string();
  watch("view", {a, notes.string(), (root_.path() / "missing.md").string()});

  edit(docs / "b.md");  // the neighbour: nothing
  edit(docs / "a.md");
  ASSERT_TRUE(reported(a));
  edit(notes / "new.md");
  ASSERT_TRUE(reported(notes.string()));
  for (const auto& path : changed()) EXPECT_TRUE(path == a || path == notes.string()) << path;

  // A new list replaces the old: a.md is no longer watched.
  const std::string b = (docs / "b.md").string();
  watch("view", {b});
  const size_t before = changed().size();
  edit(docs / "a.md");
  edit(docs / "b.md");
  ASSERT_TRUE(reported(b));
  const auto after = changed();
  for (size_t i = before; i < after.size(); ++i) EXPECT_EQ(after[i], b);

  // An empty list ends the watch: only the other key, which spells the
  // path its own way, still reports the file.
  watch("view", {});
  const std::string spelt = (docs / "." / "b.md").string();
  watch("other", {spelt});
  const size_t old = std::ranges::count(changed(), b);
  edit(docs / "b.md");
  ASSERT_TRUE(reported(spelt));
  EXPECT_EQ(std::ranges::count(changed(), b), static_cast<std::ptrdiff_t>(old));
}

// Two spellings of one document: a change is reported by the later one given.
TEST_F(DocsWatchTest, OfTwoSpellingsOfOneDocumentTheLaterOneIsReported) {
  const fs::path docs = root_.path() / "docs";
  fs::create_directories(docs);
  nolm::testing::write_file(docs / "a.md", "a\n");
  const std::string first = (docs / "a.md").string(), later = (docs / "." / "a.md").string();
  watch("view", {first, later});
  edit(docs / "a.md");
  ASSERT_TRUE(reported(later));
  for (const auto& path : changed()) EXPECT_EQ(path, later);
}

// The watcher holds a reference of its own to the sink it was given: a
// change after the caller's sink is gone still reaches that sink's capture.
TEST_F(DocsWatchTest, TheWatchOutlivesTheSinkItWasGiven) {
  const fs::path doc = root_.path() / "a.md";
  nolm::testing::write_file(doc, "a\n");
  auto caller = std::make_unique<events::EventSink>();
  events::EventCapture seen(*caller);
  auto watched = runtime::block_on(watch_docs(caller->clone(), "view", {doc.string()}));
  ASSERT_TRUE(watched) << watched.error();
  caller.reset();
  edit(doc);
  EXPECT_TRUE(nolm::testing::eventually(
      [&] {
        for (const auto& e : seen.events())
          if (e.name == "doc_changed" && nlohmann::json::parse(e.payload) == doc.string())
            return true;
        return false;
      },
      std::chrono::seconds(10)));
}

}  // namespace
}  // namespace nolm::bots
