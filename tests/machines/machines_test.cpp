// The shared machines of "servers.json", their tokens in the credential
// store, switching sharing and the change notification, on a data
// directory of the test's own.
#include "machines/machines.h"
#include "machines/server_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "events/event_sink.h"
#include "store/credentials.h"
#include "store/data_dir.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::machines {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nolm::testing::read_file;
using nolm::testing::run;
using nolm::testing::write_file;

// Points the data directory at a fresh temporary folder for each test, so the files a test writes
// there are the ones the code under test reads. The remembered directory is dropped on both sides:
// before the test, so a path from an earlier one is not used, and after it, so this folder's path
// does not outlive the folder.
class MachinesTest : public ::testing::Test {
 protected:
  MachinesTest() : env_("NOLM_HOME", home_.path().c_str()) { store::forget_data_dir_for_tests(); }
  ~MachinesTest() override { store::forget_data_dir_for_tests(); }

  fs::path home() const { return home_.path(); }
  // Replaces the whole settings file, so any other setting in it is gone. It writes straight to
  // disk and tells no one, which keeps captured events free of the set-up's own.
  void sharing(bool on) {
    write_file(home() / "settings.json", json({{"shareMachines", on}}).dump());
  }

  // Must stay declared before env_: members are built in this order and env_ takes its path from
  // home_. On the way out the variable goes first, then the folder.
  nolm::testing::TempDir home_;
  nolm::testing::ScopedEnv env_;
};

// Permission bits only, so a regular file of mode 0100600 gives 0600. A file that cannot be
// examined gives 0, which also fails a comparison with 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST_F(MachinesTest, CredentialsAreKeptPrivatelyByKey) {
  // With no file yet the read succeeds and holds no token. The outer value() tells that apart from
  // a failed read, which a damaged file gives further down.
  EXPECT_EQ(run(store::read_credential("server:a")).value(), std::nullopt);
  ASSERT_TRUE(run(store::store_credential("server:a", "tok-a")));
  ASSERT_TRUE(run(store::store_credential("linear", "tok-l")));
  EXPECT_EQ(run(store::read_credential("server:a")).value(), "tok-a");
  EXPECT_EQ(mode_of(home() / "credentials.json"), 0600u);
  EXPECT_EQ(json::parse(read_file(home() / "credentials.json")),
            json({{"linear", "tok-l"}, {"server:a", "tok-a"}}));
  // Storing nullopt takes the key out and leaves the other keys as they were.
  ASSERT_TRUE(run(store::store_credential("server:a", std::nullopt)));
  EXPECT_EQ(run(store::read_credential("server:a")).value(), std::nullopt);
  EXPECT_EQ(run(store::read_credential("linear")).value(), "tok-l");

  // A file that does not parse is not read; a change keeps it whole beside
  // itself, private (it may hold tokens), and starts the store afresh. A
  // second, different damage is kept beside the first, not over it.
  struct Damage {
    const char* text;
    const char* kept_as;
  };
  // The second round starts from the store the first one left and overwrites it with valid JSON
  // whose token is a number, not a string. "credentials.json.damaged" is taken by then, so the
  // copy gets the suffix ".2".
  for (const auto& [damaged, kept_as] :
       {Damage{"{not json", "credentials.json.damaged"},
        Damage{R"({"server:a": 7})", "credentials.json.damaged.2"}}) {
    SCOPED_TRACE(damaged);
    // The damaged file is made readable to all on purpose: the 0600 expected of the kept copy then
    // shows that the mode was tightened, not merely carried over.
    write_file(home() / "credentials.json", damaged);
    ::chmod((home() / "credentials.json").c_str(), 0644);
    EXPECT_FALSE(run(store::read_credential("linear")));
    ASSERT_TRUE(run(store::store_credential("server:b", "tok-b")));
    EXPECT_EQ(read_file(home() / kept_as), damaged);
    EXPECT_EQ(mode_of(home() / kept_as), 0600u);
    EXPECT_EQ(read_file(home() / "credentials.json.damaged"), "{not json");
    // Only the new key is there: "linear" from before the damage does not come back, since nothing
    // is salvaged from a file that does not parse.
    EXPECT_EQ(json::parse(read_file(home() / "credentials.json")), json({{"server:b", "tok-b"}}));
    EXPECT_EQ(mode_of(home() / "credentials.json"), 0600u);
  }
}

// Each store reads the file, changes one key and writes it all back. Were two of these to overlap,
// the later write would drop the other's key and fewer than 16 would remain.
TEST_F(MachinesTest, CredentialsStoredAtOnceAreAllKept) {
  constexpr int kWriters = 16;
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run;
    // the counter is shared by reference and therefore atomic.
    writers.emplace_back([i, &failed] {
      if (!run(store::store_credential("server:" + std::to_string(i), "t" + std::to_string(i))))
        ++failed;
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed, 0);
  auto stored = json::parse(read_file(home() / "credentials.json"));
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kWriters)) << stored.dump();
}

TEST_F(MachinesTest, FindsOnlySharedMachinesThatAreOn) {
  write_file(home() / "servers.json", R"([
    {"id": "m1", "name": "laptop", "url": "ws://127.0.0.1:7317", "beta": true},
    {"id": "m2", "name": "desk", "url": "ws://127.0.0.1:7318", "off": true},
    {"id": "m3", "name": "box", "url": "", "ssh": {"dest": "box"}},
    {"id": "m4", "name": "m3", "url": "ws://127.0.0.1:7319"}
  ])");
  // One row sets up both files, asks for one reference and names the outcome. Ids and error texts
  // share the one string, so a row can expect either.
  struct Case {
    bool on;
    bool task_on_box;  // "remote-tasks.json" names m3
    std::string reference;
    std::string want;  // the machine's id, or the error
  };
  // With sharing off, a machine that "remote-tasks.json" names is still found, by name or id,
  // while the others get the error that nothing is shared. With sharing on, names match by exact
  // case, a machine marked off is hidden under its id too, and an empty url does not hide one
  // reached over ssh. In the last row "m3" is both the id of box and the name of m4, and the id
  // wins.
  const Case cases[] = {
      {false, false, "laptop", "this server does not share its machines"},
      {false, true, "laptop", "this server does not share its machines"},
      {false, true, "box", "m3"},
      {false, true, "m3", "m3"},
      {true, false, "laptop", "m1"},
      {true, false, "m1", "m1"},
      {true, false, "Laptop", "this server shares no such machine"},
      {true, false, "desk", "this server shares no such machine"},
      {true, false, "m2", "this server shares no such machine"},
      {true, false, "", "this server shares no such machine"},
      {true, false, "box", "m3"},
      // An id before a name that equals it.
      {true, false, "m3", "m3"},
  };
  for (const auto& c : cases) {
    // Both files are written anew for each row, so no row depends on the one before, and the
    // lookup has to take its answer from the disk each time.
    sharing(c.on);
    write_file(home() / "remote-tasks.json",
               c.task_on_box ? R"([{"machine": "m3", "child": "c1", "parent": "p1"}])" : "[]");
    auto found = run(find_shared_machine(c.reference));
    EXPECT_EQ(found ? found->id : found.error(), c.want) << c.on << " " << c.reference;
    // The yes-or-no question must agree with the lookup on every row, errors included.
    EXPECT_EQ(run(is_machine_shared(c.reference)), found.has_value()) << c.reference;
  }
  write_file(home() / "remote-tasks.json", R"([{"machine": "m3", "child": "c1", "parent": "p1"},
    {"machine": "m2", "child": "c2", "parent": "p1"}])");
  sharing(false);
  // Two machines have tasks but only m3 is listed: m2 is marked off, and a task does not override
  // that. The entry carries id and name alone, without the ssh destination.
  EXPECT_EQ(run(share_machines()),
            json({{"machines", json::array({{{"id", "m3"}, {"name", "box"}}})}, {"on", false}}));
  // A task file that does not parse counts as naming no machine, so with sharing off the list is
  // empty instead of the call failing.
  write_file(home() / "remote-tasks.json", "{not json");
  EXPECT_EQ(run(share_machines()), json({{"machines", json::array()}, {"on", false}}));

  sharing(true);
  // A direct machine with no stored token (or a blank one) gets the empty token.
  auto bare = run(machine_endpoint("laptop"));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->token, "");
  ASSERT_TRUE(run(store::store_credential(server_key("m1"), "  ")));
  EXPECT_EQ(run(machine_endpoint("m1"))->token, "");
  ASSERT_TRUE(run(store::store_credential(server_key("m1"), "tok-1")));
  // The name finds the machine, but its token is stored under the key made from its id, so asking
  // for "laptop" returns what was stored for m1.
  auto reached = run(machine_endpoint("laptop"));
  ASSERT_TRUE(reached) << reached.error();
  EXPECT_EQ(reached->address, "ws://127.0.0.1:7317");
  EXPECT_EQ(reached->token, "tok-1");
}

// Each file is loaded and written out again, and the result compared as text, so key order and
// layout count as well as values. Known fields come first in a fixed order, then unknown ones
// sorted by key: "aa" before "zz", though the input has them the other way round. The array forms
// of ssh and boat come back as objects.
TEST_F(MachinesTest, TheMachineListKeepsWhatItDoesNotKnow) {
  struct Case {
    const char* name;
    const char* file;
    // Null and "[]" are different expectations: null marks a file that is refused and so loads as
    // no machines, "[]" a valid list that happens to be empty. A missing url is accepted and
    // written as "", yet an explicit null for url or off is refused.
    const char* written;  // none: the list reads as empty
  } cases[] = {
      {"every field",
       R"([{"zz": 1, "os": "linux", "cloud": "c1", "boat": ["bx_1", "https://b"], "ignored": "1.2",
           "beta": true, "off": true, "ssh": ["me@box", 2222], "url": "ws://x", "name": "n",
           "id": "i", "aa": {"k": [1]}}])",
       "[\n  {\n    \"id\": \"i\",\n    \"name\": \"n\",\n    \"url\": \"ws://x\",\n    \"ssh\": "
       "{\n"
       "      \"dest\": \"me@box\",\n      \"port\": 2222\n    },\n    \"off\": true,\n"
       "    \"beta\": true,\n    \"ignored\": \"1.2\",\n    \"boat\": {\n      \"id\": \"bx_1\",\n"
       "      \"endpoint\": \"https://b\"\n    },\n    \"cloud\": \"c1\",\n    \"os\": \"linux\",\n"
       "    \"aa\": {\n      \"k\": [\n        1\n      ]\n    },\n    \"zz\": 1\n  }\n]"},
      {"nulls and falses drop",
       R"([{"id": "i", "name": "n", "ssh": null, "boat": null, "ignored": null, "cloud": null,
           "os": null, "off": false, "beta": false}])",
       "[\n  {\n    \"id\": \"i\",\n    \"name\": \"n\",\n    \"url\": \"\"\n  }\n]"},
      {"unknown keys inside ssh are lost",
       R"([{"id": "i", "name": "n", "url": "", "ssh": {"dest": "box", "x": 1}}])",
       "[\n  {\n    \"id\": \"i\",\n    \"name\": \"n\",\n    \"url\": \"\",\n    \"ssh\": {\n"
       "      \"dest\": \"box\"\n    }\n  }\n]"},
      {"empty", "[]", "[]"},
      {"ssh and boat as arrays of their first value",
       R"([{"id": "i", "name": "n", "ssh": ["me@box"], "boat": ["bx_1"]}])",
       "[\n  {\n    \"id\": \"i\",\n    \"name\": \"n\",\n    \"url\": \"\",\n    \"ssh\": {\n"
       "      \"dest\": \"me@box\"\n    },\n    \"boat\": {\n      \"id\": \"bx_1\"\n    }\n  "
       "}\n]"},
      {"ssh as an empty array", R"([{"id": "i", "name": "n", "ssh": []}])", nullptr},
      {"url null", R"([{"id": "i", "name": "n", "url": null}])", nullptr},
      {"no id", R"([{"name": "n"}])", nullptr},
      {"off null", R"([{"id": "i", "name": "n", "off": null}])", nullptr},
      {"port past 65535", R"([{"id": "i", "name": "n", "ssh": {"dest": "b", "port": 70000}}])",
       nullptr},
      {"an entry as an array", R"([["i", "n", ""]])", nullptr},
      {"a duplicate key", R"([{"id": "i", "id": "j", "name": "n"}])", nullptr},
      {"more after the array", "[] []", nullptr},
  };
  for (const auto& c : cases) {
    write_file(home() / "servers.json", c.file);
    auto list = run(load_servers());
    if (!c.written) {
      EXPECT_TRUE(list.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(nolm::json::to_pretty_string(list), c.written) << c.name;
  }
}

// The array forms of an entry's destination and sandbox link: the second
// value may be left out, none at all is refused by name.
TEST(MachineRecords, ArrayFormsOfTheDestinationAndTheSandboxLink) {
  struct Case {
    const char* text;
    // Both outcomes are compared as one string, so the wording of a refusal is fixed by these
    // rows. A left-out second value is also left out when written, not filled with a default.
    const char* read;  // the record written again, or the refusal
  } targets[] = {
      {R"(["me@box"])", R"({"dest":"me@box"})"},
      {R"(["me@box",2222])", R"({"dest":"me@box","port":2222})"},
      {"[]", "invalid length 0, expected struct Target with 2 elements"},
      {R"(["me@box",22,1])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : targets) {
    auto read = nolm::json::from_json<ssh::Target>(json::parse(c.text));
    EXPECT_EQ(read ? nolm::json::to_string(*read) : read.error().to_string(), c.read) << c.text;
  }
  const Case links[] = {
      {R"(["bx_1"])", R"({"id":"bx_1"})"},
      {"[]", "invalid length 0, expected struct BoatLink with 2 elements"},
  };
  for (const auto& c : links) {
    auto read = nolm::json::from_json<BoatLink>(json::parse(c.text));
    EXPECT_EQ(read ? nolm::json::to_string(*read) : read.error().to_string(), c.read) << c.text;
  }
}

TEST_F(MachinesTest, AnUnreadableListSharesNothing) {
  sharing(true);
  write_file(home() / "servers.json", R"([{"name": "no id"}])");
  // The entry has no id, so the list loads as empty and the lookup ends as it would for an unknown
  // name. The caller does not learn that the file was bad.
  EXPECT_EQ(run(find_shared_machine("no id")).error(), "this server shares no such machine");
  // The switch is reported as it is set, even with no machine to show.
  EXPECT_EQ(run(share_machines()), json({{"machines", json::array()}, {"on", true}}));
}

// The save does not wait for the share state's announcement: here its
// read of the settings blocks (a pipe in the file's place) until the test
// writes to it, and the save has answered long before.
TEST_F(MachinesTest, ASaveAnswersBeforeItsAnnouncementAndTheAnnouncementFollows) {
  // Opening a pipe for reading waits until someone opens it for writing, so whatever reads the
  // settings stops there until the test lets it go on.
  ASSERT_EQ(::mkfifo((home() / "settings.json").c_str(), 0600), 0);
  events::EventCapture capture;
  std::promise<bool> saved;
  auto answered = saved.get_future();
  // The save runs on its own thread, and its answer comes through the promise, so the test can see
  // it while the settings read is still held.
  std::thread saver([&] {
    ServerConfig m;
    m.id = "m1";
    m.name = "laptop";
    m.url = "ws://a";
    saved.set_value(run(save_servers({m}, events::EventSink::global())).has_value());
  });
  // The limit turns a save that does wait for its announcement into a failed check instead of a
  // hang.
  const bool in_time = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) out.push_back(e.name);
    return out;
  };
  // Not an ASSERT: returning here would destroy a thread that is still joinable, which ends the
  // process. The test has to go on, feed the pipe and join even when the save was late.
  EXPECT_TRUE(in_time);
  if (in_time) {
    EXPECT_TRUE(answered.get());
    // The announcement cannot have been told yet, since its settings are still held back by the
    // pipe.
    EXPECT_EQ(names(), std::vector<std::string>{"servers_written"});
  }
  // The settings read gets its text; the announcement then comes.
  {
    // The inner scope matters: closing the stream gives the reader its end of file, without which
    // it would wait for more text. The join comes after this, when nothing is held any longer.
    std::ofstream settings(home() / "settings.json");
    settings << "{}";
  }
  saver.join();
  EXPECT_TRUE(nolm::testing::eventually([&] { return names().size() == 2; }));
  EXPECT_EQ(names(), (std::vector<std::string>{"servers_written", "machines_shared"}));
  // Any later read of the pipe would wait for a writer that never comes.
  fs::remove(home() / "settings.json");
}

// Two announcements whose reads cross: the first reads the list while it
// still names one machine (a pipe in the file's place holds it), the second
// reads the list of two and tells it; the first then ends with the older
// list, which must not be told after the newer one.
TEST_F(MachinesTest, AnAnnouncementThatReadBeforeANewerOneToldItIsNotToldAfterIt) {
  sharing(true);
  const fs::path list = home() / "servers.json";
  ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
  events::EventCapture capture;
  std::thread first([] { run(announce_share_state(events::EventSink::global())); });
  // The first is at its read of the list once the pipe has a reader.
  int pipe = -1;
  ASSERT_TRUE(nolm::testing::eventually([&] {
    // With O_NONBLOCK, opening a pipe for writing fails while it has no reader instead of waiting
    // for one, so the attempt can be repeated until it succeeds.
    pipe = ::open(list.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return pipe >= 0;
  }));
  // Written under another name and moved into place, because writing to the list's own path would
  // feed the pipe. The rename changes only what the path leads to: the first announcement keeps
  // the pipe it has open, while the second opens the new file.
  write_file(home() / "servers.json.next",
             R"([{"id": "m1", "name": "laptop", "url": "ws://a"},
                 {"id": "m2", "name": "desk", "url": "ws://b"}])");
  fs::rename(home() / "servers.json.next", list);
  run(announce_share_state(events::EventSink::global()));
  const std::string older = R"([{"id": "m1", "name": "laptop", "url": "ws://a"}])";
  // The older list is handed over only after the second announcement has finished; closing the
  // pipe then ends the first one's read.
  ASSERT_EQ(::write(pipe, older.data(), older.size()), static_cast<ssize_t>(older.size()));
  ::close(pipe);
  first.join();

  const json newer = {{"machines", json::array({{{"id", "m1"}, {"name", "laptop"}},
                                                {{"id", "m2"}, {"name", "desk"}}})},
                      {"on", true}};
  std::vector<json> told;
  for (const auto& e : capture.events())
    if (e.name == "machines_shared") told.push_back(json::parse(e.payload));
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), newer) << json(told).dump();
  // One event in all: the older state is dropped, not told late or in some other order.
  EXPECT_EQ(told.size(), 1u) << json(told).dump();
}

TEST_F(MachinesTest, SwitchingSharingStoresItAnnouncesItAndWakesWatchers) {
  write_file(home() / "servers.json",
             R"([{"id": "m1", "name": "laptop", "url": "ws://a"},
                 {"id": "m2", "name": "desk", "url": "ws://b", "off": true}])");
  boost::asio::io_context io;
  // The watch is taken before the switches, and io does not run until both are done, so the raises
  // find a watcher that is not waiting yet.
  auto watch = machines_changed().watch(io.get_executor());
  events::EventCapture capture;
  auto on = run(set_share_machines(true, events::EventSink::global()));
  ASSERT_TRUE(on) << on.error();
  const json shared = {{"machines", json::array({{{"id", "m1"}, {"name", "laptop"}}})},
                       {"on", true}};
  // The caller gets the same state that is announced: the machine marked off is missing from both.
  EXPECT_EQ(*on, shared);
  EXPECT_EQ(json::parse(read_file(home() / "settings.json"))["shareMachines"], true);
  auto off = run(set_share_machines(false, events::EventSink::global()));
  EXPECT_EQ(*off, json({{"machines", json::array()}, {"on", false}}));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "machines_shared");
  EXPECT_EQ(json::parse(events[0].payload), shared);

  // Both raises came before anyone waited: one wake-up is kept, not two.
  int woken = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          bool changed = co_await watch->changed();
          if (!changed) co_return;
          ++woken;
        }
      },
      boost::asio::detached);
  // Long enough to take the kept wake-up and wait again. The coroutine is still pending when the
  // time is up, so io is not stopped and can be run again without a restart.
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(woken, 1);
  watch->cancel();
  io.run_for(std::chrono::milliseconds(100));
  // Cancelling makes changed() give false and the coroutine return. With no work left io stops by
  // itself; had the coroutine still been waiting, the run would have timed out and left it
  // unstopped.
  EXPECT_TRUE(io.stopped());
}

TEST_F(MachinesTest, ACachedServersUnfinishedTasksAreItsTitlesInOrder) {
  const json sessions = json::array({
      {{"archived", true}, {"status", "in_progress"}, {"title", "settled"}},
      {{"status", "in_progress"}, {"title", "running"}},
      {{"need", json::object()}},
      {{"need", nullptr}, {"title", "needs nothing"}},
      {{"prOpen", true}, {"title", ""}},
      {{"status", "done"}, {"prOpen", false}, {"title", "finished"}},
      "not an object",
      {{"archived", "yes"}, {"status", "in_progress"}, {"title", "not archived"}},
  });
  // Four of the eight entries count: one in progress, one with a need, one with an open PR, and
  // one whose "archived" is the text "yes", which is not true. A missing title and an empty one
  // both become "Untitled". Archived, null-need, finished and non-object entries are passed over.
  const std::vector<std::string> titles = {"running", "Untitled", "Untitled", "not archived"};
  // A refused id (a slash, a dot) answers nothing without touching the disk.
  fs::remove_all(home() / "server-cache");
  EXPECT_TRUE(run(read_server_cache("bad id/..")).empty());
  EXPECT_TRUE(run(read_server_cache("a.b")).empty());
  EXPECT_FALSE(fs::exists(home() / "server-cache"));
  // A removal or a save makes the folder, also for an id it refuses.
  for (const char* refused : {"local", "", "a/b", "caf\xc3\xa9"}) {
    // The folder is removed before each call, so finding it afterwards shows that this very call
    // made it.
    fs::remove_all(home() / "server-cache");
    run(remove_server_cache(refused));
    EXPECT_TRUE(fs::is_directory(home() / "server-cache")) << refused;
    fs::remove_all(home() / "server-cache");
    // The save fails and leaves the folder empty. "local" is refused here and by the removal,
    // although a read accepts it, as the cases below show.
    EXPECT_FALSE(run(save_server_cache_file(refused, json::object())));
    EXPECT_TRUE(fs::is_directory(home() / "server-cache")) << refused;
    EXPECT_TRUE(fs::is_empty(home() / "server-cache")) << refused;
  }
  fs::create_directories(home() / "server-cache");
  struct Case {
    const char* id;
    const char* file;  // written under server-cache, or nullptr
    std::string text;
    std::vector<std::string> titles;
  };
  // The files for "bad.id" and the empty id do exist with good contents, so their empty answers
  // come from the id being refused, not from a missing file. No sessions, broken text and no file
  // at all give the same empty list, never an error.
  const Case cases[] = {
      {"a-1_B", "a-1_B.json", json({{"sessions", sessions}}).dump(), titles},
      // This machine's own id is read like any other.
      {"local", "local.json", json({{"sessions", sessions}}).dump(), titles},
      {"bad.id", "bad.id.json", json({{"sessions", sessions}}).dump(), {}},
      {"", ".json", json({{"sessions", sessions}}).dump(), {}},
      {"nosessions", "nosessions.json", json({{"tasks", sessions}}).dump(), {}},
      {"broken", "broken.json", "{not json", {}},
      {"missing", nullptr, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.file) write_file(home() / "server-cache" / c.file, c.text);
    EXPECT_EQ(run(read_server_cache(c.id)), c.titles);
  }
}

// Here the watcher waits on one thread while others raise, so a wake-up lost between the threads
// would show as a count that stays behind.
TEST(MachineWatch, RaisesFromManyThreadsAllReachAWaitingWatcher) {
  boost::asio::io_context io;
  auto watch = machines_changed().watch(io.get_executor());
  std::atomic<int> woken{0};
  std::atomic<bool> waiting{false};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Set just before the first wait, not during it. A raise that falls in between is not
        // lost, since one that comes before the wait is kept for it.
        waiting = true;
        for (;;) {
          bool changed = co_await watch->changed();
          if (!changed) co_return;
          ++woken;
        }
      },
      boost::asio::detached);
  std::thread runner([&] { io.run(); });
  while (!waiting) std::this_thread::yield();
  // Each raise is followed by a wait for its wake-up, so none may merge.
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> raisers;
    // Four raises at once may merge into fewer wake-ups, anything from one to four, so only a
    // lower bound can be checked afterwards.
    for (int i = 0; i < 4; ++i) raisers.emplace_back([] { machines_changed().raise(); });
    for (auto& r : raisers) r.join();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (woken < round + 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_GE(woken, round + 1) << "round " << round;
  }
  // The cancel has to come before the join: it ends the coroutine, which leaves io without work
  // and lets run() return on the runner's thread.
  watch->cancel();
  runner.join();
  // A dropped watch is no longer raised.
  std::weak_ptr<MachineWatch> gone = watch;
  // This was the last owner: the weak pointer expiring shows that the notifier does not keep its
  // watches alive. The raise that follows must cope with a watch that is gone.
  watch.reset();
  EXPECT_TRUE(gone.expired());
  machines_changed().raise();
}

}  // namespace
}  // namespace nolm::machines
