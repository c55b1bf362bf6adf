// The overlay's commands: its child process fed lines on its standard input
// (a fake overlay here, recording what it was given) and devaze.json, which
// another program writes under the same lock.
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "desktop/table_call.h"
#include "devaze/overlay.h"
#include "shared/devaze_prefs.h"
#include "support/eventually.h"

namespace nolm::desktop_commands::table_testing {
namespace {

using testing::eventually;

// Records its arguments, NOLM_HOME, its open descriptors and every line it
// reads; "done exit-now" makes it end by itself.
constexpr std::string_view kFakeOverlay = R"(#!/bin/bash
dir="$(dirname "$0")/runs"
mkdir -p "$dir"
run="$dir/$$"
ls /proc/$$/fd > "$run.fds.part"; mv "$run.fds.part" "$run.fds"
printf '%s\n' "$NOLM_HOME" > "$run.home"
echo "fake overlay $$ started"
echo "fake overlay $$ on stderr" >&2
printf '%s\n' "$@" > "$run.argv.part"; mv "$run.argv.part" "$run.argv"
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$run.lines"
  [ "$line" = "done exit-now" ] && exit 0
done
)";

// Gives each test its own fake overlay program below `root` and points the commands at it. The
// script leaves files named after its process id in `runs`, and the helpers here read them, so a
// test learns what the child got without talking to it.
class DevazeCommands : public TableHome {
 protected:
  // The script needs its execute permission, which `owner_all` includes, before the settings name
  // it as the program to start.
  DevazeCommands() {
    fs::create_directories(root / "bin");
    testing::write_file(program(), kFakeOverlay);
    fs::permissions(program(), fs::perms::owner_all);
    devaze::set_overlay_settings({program(), std::chrono::milliseconds(2000)});
  }
  // Ends a child that is still running while its program is still the one configured, then puts
  // the settings back, so that no overlay is carried into the next test.
  ~DevazeCommands() override {
    table_call("configure_devaze", {{"key", "off"}});
    devaze::set_overlay_settings({});
  }

  fs::path program() const { return root / "bin" / "nolm-devaze"; }
  fs::path prefs_file() const { return home() / ".config" / "nolm" / "devaze.json"; }

  // The fake overlays started so far, by process id, once each has
  // recorded its arguments.
  std::vector<pid_t> runs() const {
    std::vector<pid_t> out;
    std::error_code ec;
    // Before the first start the folder is missing; with an error code given, the loop then simply
    // has nothing to visit.
    for (const auto& e : fs::directory_iterator(root / "bin" / "runs", ec)) {
      const std::string name = e.path().filename();
      // A half-written `.argv.part` does not match. `stoi` stops at the first character that is no
      // digit, so "4711.argv" gives 4711.
      if (name.ends_with(".argv")) out.push_back(std::stoi(name));
    }
    // Sorted by process id, which need not be the order of the starts.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path run_file(pid_t pid, std::string_view what) const {
    return root / "bin" / "runs" / (std::to_string(pid) + "." + std::string(what));
  }
  std::string lines(pid_t pid) const { return file_text(run_file(pid, "lines")); }
  // Signal 0 sends nothing and just asks whether the process exists. A child that has ended but
  // has not been waited for still exists, so true means that its parent has collected it too.
  bool has_ended(pid_t pid) const {
    // Reaped by its parent: the id no longer names a process.
    return ::kill(pid, 0) != 0;
  }
  // Throws unless the file holds complete JSON, so it also checks that a write left the file
  // whole.
  json stored() const { return json::parse(file_text(prefs_file())); }
};

// One life of the overlay: started by a key, kept while other keys are stored, ended by "off".
TEST_F(DevazeCommands, ASummonKeyStartsOneOverlayAndOffEndsIt) {
  EXPECT_EQ(table_call("devaze_running"), ok(false));
  EXPECT_EQ(table_call("configure_devaze", {{"key", "control"}}), ok());
  // The command answers once the child is started, which may be before the script has written its
  // files, so the test has to wait for them.
  ASSERT_TRUE(eventually([&] { return runs().size() == 1; }));
  const pid_t pid = runs()[0];
  EXPECT_EQ(file_text(run_file(pid, "argv")), "--child\n");
  EXPECT_EQ(file_text(run_file(pid, "home")), data().string() + "\n");
  // Only its three streams (and bash's own script descriptor).
  std::istringstream fds(file_text(run_file(pid, "fds")));
  // Any other number would be a descriptor inherited by accident from the test process.
  for (std::string fd; std::getline(fds, fd);)
    EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || fd == "255") << fd;
  // The script prints to standard output before it prints to standard error. Once the second text
  // is in the log the first must be there as well, so the check after this one needs no waiting.
  ASSERT_TRUE(eventually(
      [&] { return file_text(data() / "devaze.log").find("on stderr") != std::string::npos; }));
  EXPECT_NE(
      file_text(data() / "devaze.log").find("fake overlay " + std::to_string(pid) + " started"),
      std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((data() / "devaze.log").c_str(), &st), 0);
  // The mask drops the file type bits; what remains says that the owner alone may read and write
  // the log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stored()["key"], "control");
  EXPECT_EQ(table_call("devaze_running"), ok(true));

  // Running: a second start and another key only store the key.
  EXPECT_EQ(table_call("configure_devaze", {{"key", "control"}}), ok());
  EXPECT_EQ(table_call("configure_devaze", {{"key", "command"}}), ok());
  EXPECT_EQ(stored()["key"], "command");
  // Ended runs would be listed as well, so a single entry with the old id proves that the overlay
  // was neither doubled nor replaced.
  EXPECT_EQ(runs(), std::vector<pid_t>{pid});
  EXPECT_FALSE(has_ended(pid));

  EXPECT_EQ(table_call("configure_devaze", {{"key", "off"}}), ok());
  // Checked without waiting: "off" must not answer before the child has ended and been collected.
  EXPECT_TRUE(has_ended(pid));
  EXPECT_EQ(table_call("devaze_running"), ok(false));
  // "off" is an order, not a stored key: the file keeps the last real one. Giving it again with
  // nothing running is accepted.
  EXPECT_EQ(stored()["key"], "command");
  EXPECT_EQ(table_call("configure_devaze", {{"key", "off"}}), ok());
}

// A key is neither trimmed nor changed in case before it is compared, and the refusal repeats it
// as given.
TEST_F(DevazeCommands, KeysAreMatchedExactlyAndOffWritesNothing) {
  for (const char* key : {"Control", "", "off ", "OFF", "shift"}) {
    EXPECT_EQ(table_call("configure_devaze", {{"key", key}}),
              err("unknown devaze key " + std::string(key)));
  }
  EXPECT_EQ(table_call("configure_devaze", {{"key", "off"}}), ok());
  // Refused keys and "off" alike leave no file behind, so on a fresh home nothing is created until
  // a real key is chosen.
  EXPECT_FALSE(fs::exists(prefs_file()));
  EXPECT_TRUE(runs().empty());
  EXPECT_FALSE(table_call("configure_devaze", json::object()).ok);
}

// A missing program is not an error for the caller. The absent log shows that the program is
// looked for before the log is opened.
TEST_F(DevazeCommands, WithoutTheProgramNothingStartsAndTheKeyIsStored) {
  fs::remove(program());
  EXPECT_EQ(table_call("configure_devaze", {{"key", "option"}}), ok());
  EXPECT_EQ(table_call("devaze_running"), ok(false));
  EXPECT_EQ(stored()["key"], "option");
  EXPECT_FALSE(fs::exists(data() / "devaze.log"));
}

// The data directory found once is the one used: a folder removed since is
// not made again, so the log cannot be opened and nothing starts.
TEST_F(DevazeCommands, TheLogGoesIntoTheDataDirectoryFoundBefore) {
  // This first round makes the directory known and ends its overlay again, so that the later call
  // has to start a new one and open the log anew.
  ASSERT_EQ(table_call("configure_devaze", {{"key", "control"}}), ok());
  ASSERT_TRUE(eventually([&] { return runs().size() == 1; }));
  ASSERT_EQ(table_call("configure_devaze", {{"key", "off"}}), ok());
  fs::remove_all(data());
  EXPECT_EQ(table_call("configure_devaze", {{"key", "control"}}),
            err("could not open the devaze's log: No such file or directory"));
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_EQ(table_call("devaze_running"), ok(false));
}

TEST_F(DevazeCommands, AnOverlayThatEndedByItselfIsLetGoAndStartedAgain) {
  ASSERT_EQ(table_call("configure_devaze", {{"key", "control"}}), ok());
  ASSERT_TRUE(eventually([&] { return runs().size() == 1; }));
  const pid_t first = runs()[0];
  // Without a note the command sends "done" and the id, so this id produces the very line on which
  // the script exits.
  EXPECT_EQ(table_call("devaze_done", {{"sessionId", "exit-now"}}), ok());
  ASSERT_TRUE(eventually([&] {
    // Not yet reaped: it stays a zombie until the slot asks.
    return file_text(run_file(first, "lines")) == "done exit-now\n";
  }));
  // Asking is what collects the ended child, so the polling is part of what is tested: `has_ended`
  // may be relied on only after this has turned false.
  ASSERT_TRUE(eventually([&] { return table_call("devaze_running") == ok(false); }));
  EXPECT_TRUE(has_ended(first));
  EXPECT_EQ(table_call("devaze_done", {{"sessionId", "s1"}}), err("Nolm Devaze isn't running"));
  EXPECT_EQ(table_call("configure_devaze", {{"key", "control"}}), ok());
  // Two, because the files of the first overlay are still there beside those of the second.
  ASSERT_TRUE(eventually([&] { return runs().size() == 2; }));
  // Ids are recycled, so the second may sort before the first.
  const auto both = runs();
  EXPECT_EQ(std::count(both.begin(), both.end(), first), 1);
}

// Starting and sending must both hold up against callers on several threads: eight starts may
// produce just one child, and each line must reach it in one piece.
TEST_F(DevazeCommands, StartsAtOnceMakeOneOverlayAndLinesNeverInterleave) {
  std::vector<std::future<Answered>> starts;
  for (int i = 0; i < 8; ++i)
    starts.push_back(std::async(std::launch::async, [] {
      return table_call("configure_devaze", {{"key", "control"}});
    }));
  for (auto& start : starts) EXPECT_EQ(start.get(), ok());
  ASSERT_TRUE(eventually([&] { return runs().size() == 1; }));
  const pid_t pid = runs()[0];

  // Long lines from many callers at once arrive whole, one per line.
  const std::string note(20000, 'n');  // far above PIPE_BUF
  std::vector<std::future<Answered>> sends;
  for (int i = 0; i < 16; ++i) {
    // `i` is copied because the loop goes on changing it; `note` may be a reference because the
    // futures are waited for before it goes away.
    sends.push_back(std::async(std::launch::async, [i, &note] {
      return table_call("devaze_done", {{"sessionId", "s" + std::to_string(i)}, {"note", note}});
    }));
  }
  for (auto& send : sends) EXPECT_EQ(send.get(), ok());
  ASSERT_TRUE(eventually([&] {
    const std::string text = lines(pid);
    return std::count(text.begin(), text.end(), '\n') == 16;
  }));
  std::istringstream got(lines(pid));
  std::set<std::string> ids;
  for (std::string line; std::getline(got, line);) {
    ASSERT_TRUE(line.starts_with("waiting ")) << line.substr(0, 40);
    // Skips the word "waiting" and its blank, eight characters, to get at the JSON behind them.
    const json waiting = json::parse(line.substr(8));
    EXPECT_EQ(waiting["note"], note);
    // Collected in a set because the callers race and may arrive in any order; sixteen different
    // ids mean that none was lost or doubled.
    ids.insert(waiting["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 16u);
  EXPECT_EQ(runs(), std::vector<pid_t>{pid});
}

// The note decides the kind of line: with a text it is "waiting" and a JSON object, without one,
// or with null, it is "done" and the bare id.
TEST_F(DevazeCommands, DoneAndWaitingLinesReachTheOverlay) {
  EXPECT_EQ(table_call("devaze_done", {{"sessionId", "s1"}}), err("Nolm Devaze isn't running"));
  ASSERT_EQ(table_call("configure_devaze", {{"key", "control"}}), ok());
  ASSERT_TRUE(eventually([&] { return runs().size() == 1; }));
  const pid_t pid = runs()[0];
  // What the store refuses as an id, and a line break, which would end the
  // line early; anything else may name a session.
  for (const char* bad : {"", "s/1", "..", "a:b", "a\\b", "s\n1", "s\r1", "s 1", "s\t1", "s\x7f"}) {
    // Tried with a note and without, since the two lead to different lines and the id has to be
    // refused for both.
    EXPECT_EQ(table_call("devaze_done", {{"sessionId", bad}, {"note", "n"}}),
              err("not a session id"))
        << bad;
    EXPECT_EQ(table_call("devaze_done", {{"sessionId", bad}}), err("not a session id")) << bad;
  }
  const json rows = json::array({{{"id", "t1"}, {"title", "Fix it"}, {"ready", true}}});
  EXPECT_EQ(table_call("devaze_done", {{"sessionId", "s-1"}, {"note", "Needs you"}}), ok());
  EXPECT_EQ(table_call("devaze_done", {{"sessionId", "S2"}, {"note", "x"}, {"rows", rows}}), ok());
  // Rows without a note are dropped: the line expected for this call is a plain "done s-3".
  EXPECT_EQ(table_call("devaze_done", {{"sessionId", "s-3"}, {"rows", rows}}), ok());
  EXPECT_EQ(table_call("devaze_done", {{"sessionId", "s-4"}, {"note", nullptr}}), ok());
  EXPECT_EQ(table_call("devaze_done", {{"sessionId", "a_b"}}), ok());
  EXPECT_EQ(table_call("devaze_done", {{"sessionId", "\u00fc"}, {"note", "y"}}), ok());
  // Missing rows are sent as an empty array. The keys come out sorted, so `ready` stands before
  // `title` although `rows` was built the other way round. Letters beyond ASCII are sent as they
  // are, not escaped. As the whole text is compared, this also proves that the refused ids sent
  // nothing.
  const std::string want =
      "waiting {\"id\":\"s-1\",\"note\":\"Needs you\",\"rows\":[]}\n"
      "waiting {\"id\":\"S2\",\"note\":\"x\",\"rows\":[{\"id\":\"t1\",\"ready\":true,\"title\":"
      "\"Fix it\"}]}\n"
      "done s-3\n"
      "done s-4\n"
      "done a_b\n"
      "waiting {\"id\":\"\u00fc\",\"note\":\"y\",\"rows\":[]}\n";
  ASSERT_TRUE(eventually([&] { return lines(pid) == want; })) << lines(pid);
}

TEST_F(DevazeCommands, SettingsMapOntoTheFileAndTellTheOverlay) {
  EXPECT_EQ(table_call("devaze_prefs"), ok(json::object()));
  // Not running: stored all the same.
  EXPECT_EQ(table_call("set_devaze_pref", {{"name", "devaze.mode"}, {"value", "compact"}}), ok());
  ASSERT_EQ(table_call("configure_devaze", {{"key", "control"}}), ok());
  ASSERT_TRUE(eventually([&] { return runs().size() == 1; }));
  const pid_t pid = runs()[0];
  EXPECT_EQ(table_call("set_devaze_pref", {{"name", "devaze.placement"}, {"value", "notch"}}),
            ok());
  // The page and the file use different words for one placement: "notch" is stored as "top" and
  // turned back into "notch" when the page reads it.
  EXPECT_EQ(stored()["placement"], "top");
  EXPECT_EQ(table_call("devaze_prefs"),
            ok({{"devaze.placement", "notch"}, {"devaze.mode", "compact"}}));
  // One line for two settings: the first was stored before any overlay ran, so only the second had
  // one to tell.
  ASSERT_TRUE(eventually([&] { return lines(pid) == "prefs\n"; })) << lines(pid);

  struct Case {
    const char* name;
    const char* value;
    const char* text;  // null: accepted
  };
  // Two refusals are told apart. "not an devaze setting here" answers a known name with a
  // well-formed value that this build does not take; without "here", the name or value itself is
  // wrong. For `captureKey` the form is two numbers with one blank between: a plus sign is
  // allowed, a minus is not, and 4294967295 still fits while 4294967296 does not. "top" is refused
  // because it is the file's word, not the page's.
  const Case cases[] = {
      {"devaze.placement", "bottom", nullptr},
      {"devaze.mode", "expanded", nullptr},
      {"devaze.tap", "double", "not an devaze setting here: devaze.tap = double"},
      {"devaze.tap", "single", "not an devaze setting here: devaze.tap = single"},
      {"devaze.tap", "triple", "not an devaze setting: devaze.tap = triple"},
      {"devaze.transcript", "hidden", "not an devaze setting here: devaze.transcript = hidden"},
      {"devaze.captureKey", "none", "not an devaze setting here: devaze.captureKey = none"},
      {"devaze.captureKey", "+65 4294967295",
       "not an devaze setting here: devaze.captureKey = +65 4294967295"},
      {"devaze.captureKey", "1  2", "not an devaze setting: devaze.captureKey = 1  2"},
      {"devaze.captureKey", "1 4294967296",
       "not an devaze setting: devaze.captureKey = 1 4294967296"},
      {"devaze.captureKey", "+ 2", "not an devaze setting: devaze.captureKey = + 2"},
      {"devaze.captureKey", "-1 2", "not an devaze setting: devaze.captureKey = -1 2"},
      {"devaze.placement", "Notch", "not an devaze setting: devaze.placement = Notch"},
      {"devaze.placement", "top", "not an devaze setting: devaze.placement = top"},
      {"placement", "top", "not an devaze setting: placement = top"},
  };
  for (const auto& c : cases) {
    Answered got = table_call("set_devaze_pref", {{"name", c.name}, {"value", c.value}});
    EXPECT_EQ(got, c.text ? err(c.text) : ok()) << c.name << " " << c.value;
  }
  // The refused settings left no trace, and the key stored by the start is still there beside the
  // two accepted values.
  EXPECT_EQ(stored(), json({{"key", "control"}, {"mode", "expanded"}, {"placement", "bottom"}}));

  // A value already stored leaves the file as it was.
  const auto before = fs::last_write_time(prefs_file());
  struct stat first {};
  ::stat(prefs_file().c_str(), &first);
  EXPECT_EQ(table_call("set_devaze_pref", {{"name", "devaze.mode"}, {"value", "expanded"}}), ok());
  struct stat second {};
  ::stat(prefs_file().c_str(), &second);
  // A file replaced by renaming gets a new inode, and one rewritten in place gets a new time.
  // Checking both rules out either kind of write.
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(fs::last_write_time(prefs_file()), before);

  // What the page is shown of other texts.
  testing::write_file(prefs_file(), R"({"placement": "sideways", "mode": 3, "key": "option"})");
  // An unknown placement text is shown as "notch", and a mode that is not a text is left out.
  // `key` is not among the page's settings.
  EXPECT_EQ(table_call("devaze_prefs"), ok({{"devaze.placement", "notch"}}));
  testing::write_file(prefs_file(), R"({"placement": 1, "mode": "wide"})");
  // A placement that is not a text is left out rather than shown as "notch", while an unknown mode
  // text is passed on unchanged.
  EXPECT_EQ(table_call("devaze_prefs"), ok({{"devaze.mode", "wide"}}));
}

// Reading treats a broken file as one with no settings. Writing would destroy what is in it, so it
// is moved aside first.
TEST_F(DevazeCommands, AnUnreadableFileIsKeptAsideBeforeTheNextWrite) {
  fs::create_directories(prefs_file().parent_path());
  const std::string broken = R"({"placement": "bott)";
  testing::write_file(prefs_file(), broken);
  EXPECT_EQ(table_call("devaze_prefs"), ok(json::object()));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(table_call("set_devaze_pref", {{"name", "devaze.mode"}, {"value", "compact"}}), ok());
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The new file starts from nothing: no part of the broken text is carried over.
  EXPECT_EQ(stored(), json({{"mode", "compact"}}));
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(prefs_file().parent_path()))
    if (e.path().filename().string().starts_with("devaze.json.unreadable-"))
      kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  // Kept byte for byte, so whatever was in it can still be recovered by hand.
  EXPECT_EQ(file_text(kept[0]), broken);
  EXPECT_TRUE(
      std::regex_search(log, std::regex("\\[devaze\\] could not read devaze\\.json: .+; kept it as "
                                        "devaze\\.json\\.unreadable-[0-9]+")))
      << log;
}

// Both sides read the file, change it and write it back. If one read before the other's write and
// wrote after it, the other's key would vanish, so the lock has to cover the whole round.
TEST_F(DevazeCommands, TwoWritersOnTheSameLockLoseNoKey) {
  // The other program: the overlay's way of writing, in Python.
  const fs::path writer = root / "writer.py";
  // The lock is a file of its own, `devaze.json.lock`, because the rename swaps the data file for
  // a new one, and a lock held on the old one would no longer guard anything. The temporary name
  // carries the process id to keep the writers' files apart.
  testing::write_file(writer, R"(import fcntl, json, os, sys
path = sys.argv[1]
for i in range(200):
    with open(path[:-len("json")] + "json.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(path) as f:
                data = json.load(f)
        except FileNotFoundError:
            data = {}
        data["other%d" % i] = str(i)
        tmp = path[:-len("json")] + "json.%d.tmp" % os.getpid()
        with open(tmp, "w") as f:
            json.dump(data, f, indent=2)
        os.rename(tmp, path)
)");
  // The script opens its lock file in this folder and does not create the folder itself.
  fs::create_directories(prefs_file().parent_path());
  auto other = std::async(std::launch::async, [&] {
    const std::string line = "python3 " + writer.string() + " " + prefs_file().string() + " 2>&1";
    return std::system(line.c_str());
  });
  bool all_ok = true;
  for (int i = 0; i < 200; ++i) {
    // The values alternate because storing an unchanged one writes nothing; this way each round
    // really competes for the file. The last round has i = 199, which is odd, so "compact" and
    // "bottom" must remain.
    const char* value = i % 2 ? "compact" : "expanded";
    // The call stands before `&&`, so it is made even after an earlier failure.
    all_ok =
        table_call("set_devaze_pref", {{"name", "devaze.mode"}, {"value", value}}).ok && all_ok;
    const char* place = i % 2 ? "bottom" : "notch";
    all_ok = table_call("set_devaze_pref", {{"name", "devaze.placement"}, {"value", place}}).ok &&
             all_ok;
  }
  // Waits for the script to finish, so the file is read below only when nobody writes it any more.
  // Zero means that it ran through without an error.
  EXPECT_EQ(other.get(), 0);
  EXPECT_TRUE(all_ok);
  const json got = stored();
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(got.value("other" + std::to_string(i), ""), std::to_string(i)) << i;
  EXPECT_EQ(got["mode"], "compact");
  EXPECT_EQ(got["placement"], "bottom");
}

}  // namespace
}  // namespace nolm::desktop_commands::table_testing
