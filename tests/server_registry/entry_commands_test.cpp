// The window's commands on the servers of the table, through the desktop
// table: names, switches, removal, the page's caches, sign-ins, update
// choices. The entries are off (no connection task) unless a case needs one.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/table_call.h"
#include "events/event_sink.h"
#include "machines/machines.h"
#include "server_registry/entry_commands.h"
#include "server_registry/registry.h"
#include "store/credentials.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nolm::testing {
namespace {

namespace fs = std::filesystem;
using desktop_commands::table_testing::err;
using desktop_commands::table_testing::ok;
using desktop_commands::table_testing::table_call;
using nlohmann::json;

machines::ServerConfig config(std::string id, std::string name,
                              std::string url = "ws://box.lan:7317",
                              std::optional<ssh::Target> target = std::nullopt) {
  machines::ServerConfig m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.url = std::move(url);
  m.ssh = std::move(target);
  m.off = true;
  return m;
}

class EntryCommands : public desktop_commands::table_testing::TableHome {
 protected:
  EntryCommands() {
    fs::create_directories(data());
    fs::permissions(data(), fs::perms::owner_all);
    servers::install_event_sink(&sink_);
    // This entry counts in every snapshot of the table: with one stored server beside it the size
    // is 2.
    machines::ServerConfig local;
    local.id = servers::kLocalId;
    local.name = "This machine";
    local.off = true;
    add_entry(local);
  }
  // The table is global and outlives the fixture, so without the reset the next test would start
  // with this one's entries.
  ~EntryCommands() override { servers::reset_registry_for_tests(); }

  // Only the table changes here and no file is written, which is how relayed and stray servers get
  // in without being stored.
  static void add_entry(const machines::ServerConfig& m,
                        std::optional<std::pair<std::string, std::string>> via = std::nullopt) {
    servers::with_servers([&] {
      auto e = servers::new_server_entry(m);
      e.via = std::move(via);
      servers::servers_table().push_back(std::move(e));
    });
  }
  // The stored servers: the table's, written to "servers.json".
  void keep(const std::vector<machines::ServerConfig>& stored) {
    for (const auto& m : stored) add_entry(m);
    // A failed ASSERT returns from keep() alone; the calling test still goes on.
    ASSERT_TRUE(run(servers::persist_servers()));
  }
  // Parsed from disk at each call, so a check sees what the last command wrote. A missing or
  // broken file makes the parse throw, which fails the test.
  json servers_file() const { return json::parse(slurp(data() / "servers.json")); }
  // An id the file does not list gives a null value, so comparing with nullptr asks whether the
  // server is absent from the file.
  json stored(const std::string& id) const {
    for (const auto& m : servers_file())
      if (m["id"] == id) return m;
    return nullptr;
  }
  // The count runs from the start of the fixture, so tests take it before and after a command and
  // compare the two.
  int changes() const {
    int n = 0;
    for (const auto& e : events_.events()) n += e.name == "servers_changed";
    return n;
  }
  // Goes round the save command, so a test can plant text that is not JSON or a cache for a server
  // nobody lists.
  void write_cache(const std::string& id, std::string_view text) {
    fs::create_directories(data() / "server-cache");
    write_file(data() / "server-cache" / (id + ".json"), text);
  }

  // Must stay declared before the capture, which is built on it and has to be destroyed first.
  events::EventSink sink_;
  events::EventCapture events_{sink_};
};

// The rows share one table and run in order. Row 2 names aaaa0001 "box.lan" after its address,
// which is why row 4 finds that name taken when aaaa0002 asks for it. Only another stored server's
// name is refused; the local entry's and a relayed server's are accepted.
TEST_F(EntryCommands, RenameTrimsFallsBackToTheDefaultAndRefusesATakenName) {
  // One server has an address and the other only an ssh destination, so both sources of a default
  // name are tried.
  keep({config("aaaa0001", "box", "ws://box.lan:7317"),
        config("aaaa0002", "bee", "", ssh::Target{"me@bee.lan", 2222})});
  add_entry(config("via-0001", "relayed one"), std::make_pair("aaaa0001", "m1"));
  struct Case {
    const char* what;
    const char* id;
    const char* name;
    desktop_commands::table_testing::Answered answer;
    // For a refused rename this is the name the server had before; null skips the look at the
    // file.
    const char* stored_name;  // of the renamed one, when it is stored
  };
  const Case cases[] = {
      {"trimmed", "aaaa0001", "  shelf \t", ok(), "shelf"},
      {"spaces only: the address's host", "aaaa0001", "   ", ok(), "box.lan"},
      {"spaces only: after the destination's at sign", "aaaa0002", " ", ok(), "bee.lan"},
      {"another stored server's name", "aaaa0002", "box.lan",
       err("another server is already named box.lan \u2014 pick another name"), "bee.lan"},
      {"its own name", "aaaa0001", "box.lan", ok(), "box.lan"},
      {"the local entry's name", "aaaa0001", "This machine", ok(), "This machine"},
      {"a relayed server's name", "aaaa0002", "relayed one", ok(), "relayed one"},
      {"unknown", "gone0001", "x", err("no such server"), nullptr},
  };
  for (const auto& c : cases) {
    const int before = changes();
    EXPECT_EQ(table_call("rename_server", {{"id", c.id}, {"name", c.name}}), c.answer) << c.what;
    if (c.stored_name) {
      EXPECT_EQ(stored(c.id)["name"], c.stored_name) << c.what;
    }
    // A change is announced exactly when the command succeeds, even when a server is given the
    // name it already has.
    EXPECT_EQ(changes() > before, c.answer.ok) << c.what;
  }
}

TEST_F(EntryCommands, SwitchingOffAndOnIsStoredAndReachesRelayedServersToo) {
  keep({config("aaaa0001", "box")});
  add_entry(config("via-0001", "relayed"), std::make_pair("aaaa0001", "m1"));
  // The entry is looked up and read inside one with_servers call, so no pointer into the table
  // leaves it. A missing entry counts as having no task.
  const auto has_task = [](const char* id) {
    return servers::with_servers([&] {
      auto* e = servers::find_entry(id);
      return e && e->task.has_value();
    });
  };
  // On: the flag goes from the file and a connection task starts.
  EXPECT_EQ(table_call("set_server_on", {{"id", "aaaa0001"}, {"on", true}}), ok());
  // A server that is on has no "off" key at all, rather than one set to false.
  EXPECT_FALSE(stored("aaaa0001").contains("off"));
  EXPECT_TRUE(has_task("aaaa0001"));
  // A machine it shares starts off; switched on, its connection starts, and
  // it is still never written to the file.
  EXPECT_FALSE(has_task("via-0001"));
  EXPECT_EQ(table_call("set_server_on", {{"id", "via-0001"}, {"on", true}}), ok());
  EXPECT_TRUE(has_task("via-0001"));
  // Null here means that the file has no such server.
  EXPECT_EQ(stored("via-0001"), nullptr);
  EXPECT_EQ(table_call("set_server_on", {{"id", "via-0001"}, {"on", false}}), ok());
  EXPECT_FALSE(has_task("via-0001"));
  EXPECT_EQ(table_call("set_server_on", {{"id", "aaaa0001"}, {"on", false}}), ok());
  EXPECT_EQ(stored("aaaa0001")["off"], true);
  // The relayed entry went with its carrier switched off.
  EXPECT_FALSE(servers::with_servers([] { return servers::find_entry("via-0001") != nullptr; }));
  // The relayed id now fails like an unknown one, because its entry left the table together with
  // its carrier. The local entry cannot be switched either.
  for (const char* id : {"local", "via-0001", "gone0001"})
    EXPECT_EQ(table_call("set_server_on", {{"id", id}, {"on", true}}), err("no such server")) << id;
  // The id is a good one, so the answer comes from the missing argument alone.
  EXPECT_EQ(table_call("set_server_on", {{"id", "aaaa0001"}}).value,
            "invalid args `on` for command `set_server_on`: command set_server_on missing "
            "required key on");
}

TEST_F(EntryCommands, RemovalTakesTheTokenAndTheCacheFilesOfItAndWhatItRelays) {
  keep({config("aaaa0001", "box"), config("aaaa0002", "bee")});
  machines::ServerConfig relayed = config("via-0001", "relayed");
  relayed.off = false;
  add_entry(relayed, std::make_pair("aaaa0001", "m1"));
  // Two servers get a token, so the checks below can tell removing one from clearing them all.
  ASSERT_TRUE(run(store::store_credential(machines::server_key("aaaa0001"), "tok-1")));
  ASSERT_TRUE(run(store::store_credential(machines::server_key("aaaa0002"), "tok-2")));
  for (const char* id : {"aaaa0001", "aaaa0002", "via-0001"}) write_cache(id, "{}");

  EXPECT_EQ(table_call("remove_server", {{"id", "aaaa0001"}}), ok());
  EXPECT_EQ(servers_file().size(), 1u);
  EXPECT_EQ(stored("aaaa0002")["name"], "bee");
  // A token that is not there reads as an empty optional, not as an error; on an error value()
  // would throw.
  EXPECT_EQ(run(store::read_credential(machines::server_key("aaaa0001"))).value(), std::nullopt);
  EXPECT_EQ(run(store::read_credential(machines::server_key("aaaa0002"))).value(), "tok-2");
  EXPECT_FALSE(fs::exists(data() / "server-cache" / "aaaa0001.json"));
  EXPECT_FALSE(fs::exists(data() / "server-cache" / "via-0001.json"));
  EXPECT_TRUE(fs::exists(data() / "server-cache" / "aaaa0002.json"));
  EXPECT_EQ(servers::servers_snapshot().size(), 2u);  // local and bee

  // Unknown, local and relayed ids: nothing removed, nothing written.
  const auto written = fs::last_write_time(data() / "servers.json");
  const int before = changes();
  // Removing what cannot be removed answers ok, unlike switching, which answers "no such server".
  // Only the unchanged event count and file time show that nothing happened.
  for (const char* id : {"gone0001", "local"})
    EXPECT_EQ(table_call("remove_server", {{"id", id}}), ok()) << id;
  EXPECT_EQ(changes(), before);
  EXPECT_EQ(fs::last_write_time(data() / "servers.json"), written);
  EXPECT_EQ(servers::servers_snapshot().size(), 2u);

  // An unknown id still prunes a relayed server whose server is gone; its
  // cache stays and nothing is written or announced.
  machines::ServerConfig stray = config("via-0002", "stray");
  // No entry has the id gone0002, so this server has lost its carrier from the start.
  add_entry(stray, std::make_pair("gone0002", "m2"));
  write_cache("via-0002", "{}");
  ASSERT_EQ(servers::servers_snapshot().size(), 3u);
  EXPECT_EQ(table_call("remove_server", {{"id", "gone0003"}}), ok());
  // The count goes from 3 to 2 although the id asked for matched nothing: the stray was dropped on
  // the way.
  EXPECT_EQ(servers::servers_snapshot().size(), 2u);
  EXPECT_TRUE(fs::exists(data() / "server-cache" / "via-0002.json"));
  EXPECT_EQ(changes(), before);
  EXPECT_EQ(fs::last_write_time(data() / "servers.json"), written);
}

TEST_F(EntryCommands, CachesAreSavedWholeAndTheUnlistedOnesGo) {
  keep({config("aaaa0001", "a"), config("aaaa0002", "b")});
  EXPECT_EQ(table_call("save_server_cache", {{"server", "local"}, {"cache", 1}}),
            err("no cache for that server"));
  // The table is asked first, so a bad id is "no server named".
  EXPECT_EQ(table_call("save_server_cache", {{"server", "../x"}, {"cache", 1}}),
            err("no server named ../x"));
  // Any JSON value will do as a cache; the number is written as the bare text 42.
  EXPECT_EQ(table_call("save_server_cache", {{"server", "aaaa0001"}, {"cache", 42}}), ok());
  EXPECT_EQ(slurp(data() / "server-cache" / "aaaa0001.json"), "42");

  write_cache("cccc0003", R"({"sessions":[]})");  // a server servers.json does not list
  // This server is listed but its cache cannot be parsed, so it is left out of the answers while
  // its file stays.
  write_cache("aaaa0002", "not json");
  write_file(data() / "server-cache" / "notes.txt", "kept");
  // While servers.json cannot be read, every cache is answered and none deleted.
  const std::string listed = slurp(data() / "servers.json");
  // Broken on purpose. With no readable list there is no telling which caches are unlisted, so
  // cccc0003 is answered too.
  write_file(data() / "servers.json", "[{");
  EXPECT_EQ(table_call("server_caches"),
            ok(json{{"aaaa0001", 42}, {"cccc0003", {{"sessions", json::array()}}}}));
  EXPECT_TRUE(fs::exists(data() / "server-cache" / "cccc0003.json"));
  write_file(data() / "servers.json", listed);
  // With the list readable again, the same call both leaves cccc0003 out of the answer and deletes
  // its file.
  EXPECT_EQ(table_call("server_caches"), ok(json{{"aaaa0001", 42}}));
  EXPECT_FALSE(fs::exists(data() / "server-cache" / "cccc0003.json"));
  EXPECT_TRUE(fs::exists(data() / "server-cache" / "aaaa0002.json"));  // unreadable: left
  EXPECT_TRUE(fs::exists(data() / "server-cache" / "notes.txt"));
  // An empty list: every cache file goes.
  write_file(data() / "servers.json", "[]");
  EXPECT_EQ(table_call("server_caches"), ok(json::object()));
  EXPECT_FALSE(fs::exists(data() / "server-cache" / "aaaa0001.json"));
}

// A session counts when it has a need, an open pull request or the status in_progress, and is not
// archived. Of the six items, the archived one, the idle one with a null need and the bare 42 drop
// out. The other three come back in their saved order, with "Untitled" for a missing or empty
// title.
TEST_F(EntryCommands, UnfinishedTasksAreReadFromTheSavedCache) {
  keep({config("aaaa0001", "a")});
  const json cache = {{"sessions",
                       {{{"title", "archived"}, {"archived", true}, {"status", "in_progress"}},
                        {{"need", json::object()}},
                        {{"title", ""}, {"prOpen", true}},
                        {{"title", "running"}, {"status", "in_progress"}},
                        {{"title", "done"}, {"status", "idle"}, {"need", nullptr}},
                        42}}};
  ASSERT_EQ(table_call("save_server_cache", {{"server", "aaaa0001"}, {"cache", cache}}), ok());
  EXPECT_EQ(table_call("server_unfinished", {{"id", "aaaa0001"}}),
            ok(json{"Untitled", "Untitled", "running"}));
  // An id with a slash and one without a cache both give an empty list, not an error.
  EXPECT_EQ(table_call("server_unfinished", {{"id", "a/b"}}), ok(json::array()));
  EXPECT_EQ(table_call("server_unfinished", {{"id", "gone0001"}}), ok(json::array()));
}

TEST_F(EntryCommands, UpdateChoicesAreStoredWithTheServer) {
  keep({config("aaaa0001", "box")});
  EXPECT_EQ(table_call("set_server_beta", {{"id", "aaaa0001"}, {"beta", true}}), ok());
  EXPECT_EQ(table_call("ignore_server_update", {{"id", "aaaa0001"}, {"version", " 0.9.0 "}}), ok());
  EXPECT_EQ(stored("aaaa0001")["beta"], true);
  EXPECT_EQ(stored("aaaa0001")["ignored"], " 0.9.0 ");  // as given
  EXPECT_EQ(table_call("set_server_beta", {{"id", "aaaa0001"}, {"beta", false}}), ok());
  // Switching beta off removes the key, as switching a server on removes "off".
  EXPECT_FALSE(stored("aaaa0001").contains("beta"));
  EXPECT_EQ(stored("aaaa0001")["ignored"], " 0.9.0 ");  // beta leaves it alone
  // All three commands get the same arguments; keys that one of them does not use do not change
  // its answer.
  for (const char* name : {"set_server_beta", "ignore_server_update", "check_server_update"}) {
    EXPECT_EQ(table_call(name, {{"id", "gone0001"}, {"beta", true}, {"version", "1.0.0"}}),
              err("no such server"))
        << name;
  }
}

TEST_F(EntryCommands, TheOverlaysNoticeRunsNotifyutilAndAMissingOneIsIgnored) {
  fs::create_directories(root / "bin");
  const fs::path args = root / "notify.args";
  // Writes each argument on its own line, then fails with status 3, which must not disturb the
  // caller.
  write_file(root / "bin" / "notifyutil",
             "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args.string() + "\nexit 3\n");
  fs::permissions(root / "bin" / "notifyutil", fs::perms::owner_all);
  {
    ScopedEnv path("PATH", (root / "bin").c_str());
    // The arguments are read right after this with no waiting, so the call must not end before the
    // program has written them.
    run(servers::signal_devaze_links());
  }
  EXPECT_EQ(slurp(args), "-p\ncom.tarvel.nolm.devaze.links\n");
  fs::create_directories(root / "empty");
  ScopedEnv path("PATH", (root / "empty").c_str());
  run(servers::signal_devaze_links());  // ends without a program to run
}

class ServerSignIn : public EntryCommands {
 protected:
  ServerSignIn()
      : path_("PATH", ((root / "bin").string() + ":/usr/bin:/bin").c_str()),
        tmp_("TMPDIR", (root / "tmp").c_str()) {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "tmp");
    // A terminal that runs its "-e bash SCRIPT" without a window; an ssh
    // that records its arguments.
    write_program(root / "bin" / "x-terminal-emulator",
                  "#!/bin/sh\nshift\n\"$@\" < /dev/null\nexit 0\n");
    // The arguments go to a ".part" file that is then renamed, so a test waiting for ssh.args
    // never reads it half written.
    write_program(root / "bin" / "ssh", "#!/bin/bash\nprintf '%s\\n' \"$@\" > " +
                                            (root / "ssh.args").string() + ".part\nmv " +
                                            (root / "ssh.args").string() + ".part " +
                                            (root / "ssh.args").string() + "\n");
    // The quotes in the name and the destination would break a command line put together without
    // quoting.
    add_entry(config("bbbb0001", "it's", "", ssh::Target{"o'neil@box", 2222}));
    add_entry(config("bbbb0002", "by address"));
  }
  static void write_program(const fs::path& path, const std::string& text) {
    write_file(path, text);
    fs::permissions(path, fs::perms::owner_all);
  }
  // The far command of the ssh line the terminal ran.
  std::string far_command() {
    // The terminal may still be running when the command has answered, so the file is waited for.
    // On a timeout the returned text shows up in the failed comparison.
    if (!eventually([&] { return fs::exists(root / "ssh.args"); })) return "(no ssh run)";
    std::string args = slurp(root / "ssh.args");
    // Removed so that the next sign-in in the same test waits for its own file instead of reading
    // this one.
    fs::remove(root / "ssh.args");
    return args;
  }

  ScopedEnv path_;
  ScopedEnv tmp_;
};

TEST_F(ServerSignIn, EachAgentsLoginRunsOnTheServerOverSsh) {
  const std::string head =
      "-t\n-p\n2222\n--\no'neil@box\nsh -c 'PATH=\"$HOME/.local/bin:"
      "$HOME/.grok/bin:$HOME/.pi/agent/bin:$HOME/.bun/bin:"
      "$HOME/.npm-global/bin:$PATH\"; exec ";
  const std::pair<const char*, const char*> cases[] = {
      {"pi", "pi"},
      {"claude_code", "claude auth login"},
      {"opencode", "opencode auth login"},
      {"someday", ""},  // an unknown agent runs nothing
  };
  for (const auto& [harness, command] : cases) {
    ASSERT_EQ(table_call("run_server_login",
                         {{"server", "bbbb0001"}, {"harness", harness}, {"auth", nullptr}}),
              ok())
        << harness;
    // For the unknown agent the line ends in "exec '", an exec with no command, so the far shell
    // just ends.
    EXPECT_EQ(far_command(), head + command + "'\n") << harness;
  }
}

TEST_F(ServerSignIn, ServersWithoutALoginAndBadProviders) {
  EXPECT_EQ(table_call("run_server_login", {{"server", "bbbb0002"}, {"harness", "codex"}}),
            err("This server was added by address, so there is no login to open. Run the "
                "command on it yourself."));
  EXPECT_EQ(table_call("run_server_login", {{"server", "gone0001"}, {"harness", "codex"}}),
            err("no such server"));
  // The capital letter is enough to have the provider refused, and the message repeats the name as
  // it was given.
  EXPECT_EQ(table_call("run_server_login", {{"server", "bbbb0001"},
                                            {"harness", "opencode"},
                                            {"provider", "Anthropic"},
                                            {"auth", "oauth"}}),
            err("Anthropic is not a provider name."));
}

}  // namespace
}  // namespace nolm::testing
