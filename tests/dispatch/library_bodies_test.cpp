// The library commands through the dispatcher: the listing the web page
// reads, removal and pins, and "library_changed" only after a change.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bots/session_notes.h"
#include "dispatch/command_bodies.h"
#include "dispatch/dispatch.h"
#include "events/event_sink.h"
#include "library/library_file.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/dispatch_call.h"
#include "support/temp_dir.h"

namespace nolm::dispatch {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Drives the library commands through the dispatcher with a temporary data folder that knows one
// bot, b1. The constructor points NOLM_HOME at that folder, binds the command bodies and writes
// bots.json; the tests then compare the answer text, the names of the captured events and the
// stored library.json. The data folder is forgotten at both ends, so a test neither starts from an
// earlier test's folder nor leaves its own behind.
class LibraryBodies : public ::testing::Test {
 protected:
  LibraryBodies() : home_("NOLM_HOME", (root / "data").c_str()) {
    store::forget_data_dir_for_tests();
    bind_command_bodies();
    fs::create_directories(root / "data" / "bots" / "b1" / "docs");
    write_file(root / "data" / "bots.json",
               Json::array({{{"id", "b1"},
                             {"name", "Bo"},
                             {"path", (root / "data" / "bots" / "b1").string()},
                             {"created", "2026-01-02T03:04:05+00:00"}}})
                   .dump());
    write_file(root / "data" / "bots" / ".nolm-bot-made", "");
  }
  ~LibraryBodies() override {
    unbind_bodies_for_tests();
    store::forget_data_dir_for_tests();
  }
  Answer call(std::string command, const Json& args) {
    return nolm::testing::dispatch_json(std::move(command), args, sink);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : capture->events()) out.push_back(e.name);
    return out;
  }
  // Starts a new capture, so that names() afterwards tells what came after this call and not what
  // the setup sent.
  void clear() {
    capture.reset();
    capture.emplace(sink);
  }

  TempDir root;
  ScopedEnv home_;
  events::EventSink sink;
  // Declared after the sink it is built on, and so destroyed before it; optional so that clear()
  // can replace it.
  std::optional<events::EventCapture> capture{std::in_place, sink};
};

TEST_F(LibraryBodies, TheListingIsWhatThePageReadsAndChangesAreAnnounced) {
  const fs::path docs = root / "data" / "bots" / "b1" / "docs";
  write_file(docs / "plan.md", "# The plan\n");
  auto bot = runtime::block_on(library::library_bot("b1"));
  ASSERT_TRUE(bot);
  auto item = runtime::block_on(library::add_item(*bot, "example.com", "Ex"));
  ASSERT_TRUE(item);

  clear();
  EXPECT_EQ(call("set_library_pinned", {{"botId", "b1"}, {"key", "doc:plan.md"}, {"pinned", true}}),
            Answer::success("null"));
  // A key that is just the prefix is accepted and pinned, whereas "doc" without the colon is
  // refused in the next test.
  EXPECT_EQ(call("set_library_pinned", {{"botId", "b1"}, {"key", "doc:"}, {"pinned", true}}),
            Answer::success("null"));
  EXPECT_EQ(
      call("set_library_pinned", {{"botId", "b1"}, {"key", "item:" + item->id}, {"pinned", true}}),
      Answer::success("null"));
  EXPECT_EQ(names(), (std::vector<std::string>(3, "library_changed")));

  Answer listed = call("list_library", {{"botId", "b1"}});
  ASSERT_TRUE(listed.ok) << listed.text;
  Json listing = Json::parse(listed.text);
  ASSERT_EQ(listing["docs"].size(), 1u);
  EXPECT_EQ(listing["docs"][0]["rel"], "plan.md");
  EXPECT_EQ(listing["docs"][0]["title"], "The plan");
  EXPECT_EQ(listing["docs"][0]["path"], (docs / "plan.md").string());
  EXPECT_EQ(listing["items"][0]["target"], "https://example.com");
  EXPECT_EQ(listing["pinned"], Json::array({"doc:plan.md", "doc:", "item:" + item->id}));
  // Keys in the order the page's LibraryAnswer names them.
  EXPECT_EQ(listed.text.find("{\"docs\":"), 0u) << listed.text;

  clear();
  EXPECT_EQ(call("remove_library_item", {{"botId", "b1"}, {"id", item->id}}),
            Answer::success("null"));
  EXPECT_EQ(names(), std::vector<std::string>{"library_changed"});
  Json stored = Json::parse(read_file(root / "data" / "library.json"));
  // The item's pin goes with the item: three pins become two. A missing key would read as null and
  // fail here, so the empty array has to be stored.
  EXPECT_EQ(stored["b1"]["items"], Json::array());
  EXPECT_EQ(stored["b1"]["pinned"], Json::array({"doc:plan.md", "doc:"}));
}

TEST_F(LibraryBodies, RefusalsSendNothing) {
  // The bot is judged first: item l1 exists nowhere, yet with the bot "gone" the answer is about
  // the bot.
  struct Case {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"list_library", {{"botId", "gone"}}, "that bot is gone"},
      {"remove_library_item", {{"botId", "gone"}, {"id", "l1"}}, "that bot is gone"},
      {"set_library_pinned",
       {{"botId", "gone"}, {"key", "doc:a"}, {"pinned", true}},
       "that bot is gone"},
      {"set_library_pinned",
       {{"botId", "b1"}, {"key", "pin:a\"b"}, {"pinned", true}},
       "no library item \"pin:a\\\"b\""},
      {"set_library_pinned",
       {{"botId", "b1"}, {"key", "doc"}, {"pinned", false}},
       "no library item \"doc\""},
      {"remove_library_item",
       {{"botId", "b1"}, {"id", "l1"}},
       "no library item \"l1\" — `nolm bot library ls` lists them"},
  };
  for (const auto& c : cases) {
    // The answer is the error as a JSON string, so the quote in pin:a"b is escaped twice: once
    // where the message quotes the key and once for the whole text.
    EXPECT_EQ(call(c.command, c.args), Answer::failure(Json(c.error).dump())) << c.command;
  }
  EXPECT_TRUE(names().empty());
  // A refusal leaves no file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(root / "data" / "library.json"));
}

}  // namespace
}  // namespace nolm::dispatch
