// The desktop page's command table: matching, argument reading and the
// answers of the commands built here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/commands/desktop_table.h"
#include "launchd/server_login.h"
#include "relay_bridge/network_watch.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::desktop_commands {
namespace {

using nlohmann::json;

// What came of one table call. The defaults describe a name the table did not take: no answer is
// expected then, and `value` stays JSON null.
struct Answer {
  bool taken = false;
  bool ok = false;
  json value;
};

// Makes the table's callback style a blocking call. The promise is shared because the callback may
// run on a runtime thread, and may still be held after this function has given up waiting. A
// command that answered twice would throw on the second `set_value`.
Answer call(std::string_view name, std::string_view args) {
  auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = done->get_future();
  bool taken = handle_desktop_call(name, args, [done](bool ok, std::string text) {
    done->set_value({ok, std::move(text)});
  });
  // A name that was not taken gets no answer, so waiting would only run into the time limit below.
  if (!taken) return {};
  // The limit turns a lost answer into a failure that names the command, where a plain `get` would
  // hang the test run.
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << name << " was never answered";
    return {true};
  }
  auto [ok, text] = future.get();
  // The answer must be JSON in failure as in success, or `parse` throws. An error text arrives as
  // a quoted JSON string, which is why the tests can compare `value` with plain strings.
  return {true, ok, json::parse(text)};
}

// A window that records what it is asked and answers from fields the test sets. It is installed by
// pointer, so it has to be taken out with `install_desktop_window(nullptr)` before the local
// object dies. The fields have no lock: read them after the call has been answered, since async
// commands may write them from another thread.
class FakeWindow : public DesktopWindow {
 public:
  void set_urgent(bool urgent) override { urgent_calls.push_back(urgent); }
  std::optional<double> idle_seconds() override { return idle; }
  bool has_focus() override { return focused; }
  void raise() override { ++raised; }
  void allow_asset(std::string path) override { assets.push_back(path); }
  void emit(std::string event, std::string payload) override {
    events.emplace_back(event, payload);
  }
  void exit_app(int code) override { exit_codes.push_back(code); }
  void notify(std::string session, std::string title, std::string body) override {
    notified.push_back({session, title, body});
  }
  std::vector<std::vector<std::string>> notified;
  // Calls `done` before returning, as a dialog closed without a choice would: no value, which
  // differs from an empty list.
  void pick_paths(std::optional<std::string>, bool, bool,
                  std::function<void(std::optional<std::vector<std::string>>)> done) override {
    done(std::nullopt);
  }
  // Succeeds at once with an empty list, the counterpart to the missing value of `pick_paths`.
  void paste_attachments(
      std::string,
      std::function<void(std::expected<std::vector<std::string>, std::string>)> done) override {
    done(std::vector<std::string>{});
  }
  std::vector<bool> urgent_calls;
  std::vector<int> exit_codes;
  // Without a value the command answers JSON null, not zero.
  std::optional<double> idle;
  bool focused = false;
  int raised = 0;
  std::vector<std::string> assets;
  std::vector<std::pair<std::string, std::string>> events;
};

// The count is written out, so adding or removing a command means changing it here too. The set
// drops repeats, so equal sizes prove that no name stands twice.
TEST(DesktopTable, HoldsTheNinetyTwoNamesOnce) {
  auto names = desktop_command_names();
  EXPECT_EQ(names.size(), 92u);
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  for (auto name : names) {
    // Both limits are inclusive: `read_file`, with nine characters, sits exactly on the lower one.
    // A shorter or longer new name needs the limits moved.
    EXPECT_GE(name.size(), 9u) << name;
    EXPECT_LE(name.size(), 29u) << name;
  }
}

// The page keeps these commands to the desktop shell; its list is written
// from this table (NOLM_REWRITE_TEXTS=1 writes it anew), so a command added
// here and not there, or left there when removed here, fails.
TEST(DesktopTable, ThePageListsEveryNameOfThisTable) {
  // Builds the whole expected file, header included, in the table's order. Moving a row without
  // writing the page's list anew therefore fails as well.
  std::string text =
      "// The commands only the desktop shell runs, in its table's order. Written by the\n"
      "// desktop table's test from that table: run it with NOLM_REWRITE_TEXTS=1 after\n"
      "// adding or removing a command there.\n"
      "export const DESKTOP_COMMANDS: readonly string[] = [\n";
  for (auto name : desktop_command_names()) text += "  \"" + std::string(name) + "\",\n";
  text += "];\n";
  const auto path = std::filesystem::path(NOLM_SOURCE_DIR) / "web/src/bridge/desktopCommands.ts";
  // The variable's presence counts, not its value. This branch compares nothing, so the test
  // passes after writing; a run without the variable does the checking.
  if (std::getenv("NOLM_REWRITE_TEXTS")) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  // Read and written in binary so that line ends are compared byte for byte. A file that cannot be
  // opened reads as no text and fails the comparison instead of skipping it.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream page;
  page << in.rdbuf();
  EXPECT_EQ(page.str(), text) << "run this test with NOLM_REWRITE_TEXTS=1 and review the diff";
}

// Each row gives a name, the raw argument text and the exact answer. The texts are compared whole,
// so rewording a message breaks rows here.
TEST(DesktopTable, ReadsArgumentsByKeyWithTheBridgesTexts) {
  struct Case {
    std::string_view name;
    std::string_view args;
    bool taken;
    bool ok;
    json value;
  };
  // Matching is exact: a capital letter or a trailing blank makes a name unknown. For arguments, a
  // wrong JSON type and a number out of range get different texts: port "80" is a string and thus
  // an invalid type, while 70000 is an integer past the u16 limit of 65535 and thus an invalid
  // value.
  const Case cases[] = {
      {"Server_invoke", "{}", false, false, nullptr},
      {"server_invoke ", "{}", false, false, nullptr},
      {"nope", "{}", false, false, nullptr},
      {"browser_history", "{}", true, false,
       "invalid args `sessionId` for command `browser_history`: command browser_history missing "
       "required key sessionId"},
      {"browser_move", R"({"sessionId":"s","id":1,"to":-1})", true, false,
       "invalid args `to` for command `browser_move`: invalid value: integer `-1`, expected "
       "usize"},
      {"browser_move", R"({"sessionId":"s","id":1,"to":"2"})", true, false,
       "invalid args `to` for command `browser_move`: invalid type: string \"2\", expected usize"},
      {"browser_move", R"({"sessionId":"s","id":1.5,"to":1})", true, false,
       "invalid args `id` for command `browser_move`: invalid type: floating point `1.5`, expected "
       "i32"},
      {"forward_port", R"({"server":"a","port":"80"})", true, false,
       "invalid args `port` for command `forward_port`: invalid type: string \"80\", expected u16"},
      {"forward_port", R"({"server":"a","port":70000})", true, false,
       "invalid args `port` for command `forward_port`: invalid value: integer `70000`, expected "
       "u16"},
      {"set_window_urgent", R"({"urgent":"yes"})", true, false,
       "invalid args `urgent` for command `set_window_urgent`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"check_update", R"({"channel":"nightly"})", true, false,
       "invalid args `channel` for command `check_update`: unknown variant `nightly`, expected "
       "`stable` or `beta`"},
      // A key given twice counts its last value; arguments that are no
      // object, or no JSON at all, cannot be read.
      {"set_window_urgent", R"({"urgent":"yes","urgent":false})", true, true, nullptr},
      {"set_window_urgent", R"({"urgent":false,"urgent":"yes"})", true, false,
       "invalid args `urgent` for command `set_window_urgent`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"browser_history", R"(["s"])", true, false,
       "invalid args `sessionId` for command `browser_history`: invalid type: sequence, expected "
       "a map"},
      {"browser_history", "{", true, false,
       "invalid args `sessionId` for command `browser_history`: EOF while parsing an object at "
       "line 1 column 1"},
      {"set_app_selection", "null", true, false,
       "invalid args `sessionId` for command `set_app_selection`: invalid type: unit value, "
       "expected a map"},
      {"set_app_selection", "", true, false,
       "invalid args `sessionId` for command `set_app_selection`: EOF while parsing a value at "
       "line 1 column 0"},
      // A command that reads no key reads nothing.
      {"dismiss_quit", "[", true, true, nullptr},
      // Keys are read in the row's order: the first failing one answers.
      {"browser_move", R"({"to":-1,"id":"x"})", true, false,
       "invalid args `sessionId` for command `browser_move`: command browser_move missing "
       "required key sessionId"},
      {"browser_move", R"({"to":-1,"id":"x","sessionId":"s"})", true, false,
       "invalid args `id` for command `browser_move`: invalid type: string \"x\", expected i32"},
      {"browser_pins", R"({"pins":[{"tab":1}]})", true, false,
       "invalid args `pins` for command `browser_pins`: missing field `x`"},
      {"set_app_selection", "{}", true, true, nullptr},
      {"set_app_selection", R"({"sessionId":null,"other":1})", true, true, nullptr},
      {"dismiss_quit", "{}", true, true, nullptr},
      // The watcher's own flag, which a check elsewhere in the run may have set.
      {"network_offline", "{}", true, true, relay_bridge::network_offline()},
      {"reconnect_servers", "{}", true, true, nullptr},
      {"server_invoke", R"({"server":"x","cmd":"list_projects","args":null})", true, false,
       "no server named x"},
      {"server_invoke", R"({"server":"x","args":{}})", true, false,
       "invalid args `cmd` for command `server_invoke`: command server_invoke missing required key "
       "cmd"},
  };
  for (const auto& c : cases) {
    Answer got = call(c.name, c.args);
    EXPECT_EQ(got.taken, c.taken) << c.name << " " << c.args;
    // With no answer there is nothing further to compare.
    if (!c.taken) continue;
    EXPECT_EQ(got.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(got.value, c.value) << c.name << " " << c.args;
  }
}

// Goes through the table itself, so a new command is covered without being listed. One that reads
// no required key and starts to work must be entered in `built`, or its success fails the test
// here.
TEST(DesktopTable, EveryCommandNotBuiltAnswersItsOwnersText) {
  // Each name with the least arguments it reads, answered by its owner.
  const std::set<std::string_view> built = {
      "local_server", "list_servers", "idle_seconds", "set_app_selection", "dismiss_quit",
      "set_window_urgent", "server_cancel", "server_invoke", "restart_server_now", "update_server",
      "server_unfinished", "read_file", "network_offline", "reconnect_servers", "install_update",
      "add_server", "add_ssh_server", "cancel_add_server", "confirm_quit", "notify_session",
      "pick_paths", "paste_attachments",
      // The dictation, pane and runtime commands, with their own tests.
      "transcription_status", "transcription_level", "cancel_transcription", "chromium_remove",
      "chromium_status", "chromium_download", "devaze_prefs", "devaze_running", "cloud_info",
      "set_transcribe_on", "select_transcription_device", "select_transcription_model",
      "start_transcription", "stop_transcription", "start_cloud_machine",
      // The server commands, held by the servers' tests.
      "server_caches"};
  // The rows that reach other programs, held by their own tests.
  const std::set<std::string_view> other_programs = {"star_nolm",
                                                     "note_merge_for_star",
                                                     "check_update",
                                                     "run_gh_login",
                                                     "install_agent_in_terminal",
                                                     "open_login_terminal",
                                                     "update_agent_in_terminal",
                                                     "run_agent_login",
                                                     "list_open_apps",
                                                     "open_in_app"};
  for (auto name : desktop_command_names()) {
    // Skipped before the call, not after it: `call` runs the command for real, and these would
    // succeed, act on the machine or answer with texts of their own.
    if (built.contains(name) || other_programs.contains(name)) continue;
    // Every key missing: the first required key's text, or the owner's
    // text for a command that reads none.
    Answer got = call(name, "{}");
    ASSERT_TRUE(got.taken) << name;
    EXPECT_FALSE(got.ok) << name;
    // Must hold before the `get` below, which throws on a value that is not a string.
    ASSERT_TRUE(got.value.is_string()) << name;
    std::string text = got.value.get<std::string>();
    EXPECT_TRUE(text.ends_with(" not available in this build yet.") ||
                text.starts_with("invalid args `"))
        << name << ": " << text;
  }
}

// The failure here is an object with a message and a stage, not a bare string as in the argument
// errors. The process must not be ended when there is nothing to install, hence the check that no
// exit was asked for.
TEST(DesktopTable, InstallingWithoutADownloadedUpdateSaysSoAndTheAppStays) {
  FakeWindow window;
  install_desktop_window(&window);
  Answer got = call("install_update", "{}");
  // Taken out before the first assertion, because a failing ASSERT leaves the function and would
  // leave the table pointing at a dead local.
  install_desktop_window(nullptr);
  ASSERT_TRUE(got.taken);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.value,
            json::parse(R"({"message":"no update has been downloaded","stage":"install"})"));
  EXPECT_TRUE(window.exit_codes.empty());
}

// Follows one window through two entrances: `handle_desktop_call`, used by the page, and
// `answer_window_call`, used for forwarded calls. The steps build on each other, since the
// selection set by one call is what the later ones read, so their order matters.
TEST(DesktopTable, WindowCommandsReachTheInstalledWindow) {
  FakeWindow window;
  install_desktop_window(&window);
  EXPECT_EQ(call("idle_seconds", "{}").value, json());
  window.idle = 2.5;
  EXPECT_EQ(call("idle_seconds", "{}").value, json(2.5));
  EXPECT_TRUE(call("set_window_urgent", R"({"urgent":true})").ok);
  EXPECT_EQ(window.urgent_calls, std::vector<bool>{true});

  EXPECT_TRUE(call("set_app_selection", R"({"sessionId":"s1"})").ok);
  EXPECT_EQ(app_selection(), "s1");
  // Reads the selection by way of the forwarded call. `app_selection` shows what is stored; this
  // shows what is told to others, which also depends on the focus.
  auto selected = [] { return answer_window_call("selected_session", nullptr); };
  // The session is stored already, yet the answer is null. Setting the focus alone, with no new
  // selection, then turns it into "s1".
  EXPECT_EQ(selected(), json());  // not focused
  window.focused = true;
  EXPECT_EQ(selected(), json("s1"));
  // Arguments that cannot be read are refused and keep the selection.
  for (std::string_view unread : {"", "{", "\"s2\"", "[]", "null", R"({"sessionId":2})"}) {
    EXPECT_FALSE(call("set_app_selection", unread).ok) << unread;
    EXPECT_EQ(app_selection(), "s1") << unread;
  }
  EXPECT_TRUE(call("set_app_selection", R"({"sessionId":null})").ok);
  EXPECT_EQ(selected(), json());
  // Set again first, so that the next call has something to clear: a missing key counts like a
  // null one.
  EXPECT_TRUE(call("set_app_selection", R"({"sessionId":"s1"})").ok);
  EXPECT_TRUE(call("set_app_selection", "{}").ok);
  EXPECT_EQ(app_selection(), std::nullopt);

  // The result has two layers. The outer one is empty when the call does not belong to the window;
  // the inner one holds either the answer or an error text. That is why `shown` and `*shown` are
  // checked separately.
  auto shown = answer_window_call("show_session", json{{"sessionId", "s2"}});
  ASSERT_TRUE(shown);
  EXPECT_TRUE(*shown);
  EXPECT_EQ(window.raised, 1);
  ASSERT_EQ(window.events.size(), 1u);
  // The payload is JSON text, so the id carries its own quotes.
  EXPECT_EQ(window.events[0],
            (std::pair<std::string, std::string>{"notification_activated", "\"s2\""}));

  // Missing arguments and an id of the wrong type get the same text. The call counts as taken in
  // both cases, so it is not passed on to another owner.
  for (const json& args : {json(), json{{"sessionId", 3}}}) {
    auto refused = answer_window_call("show_session", args);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, std::unexpected(std::string("show_session wants a sessionId"))) << args;
  }
  // Every other forwarded call is the servers' registry's.
  for (std::string_view other : {"launch_rockets", "start_transcription", "devaze_links"})
    EXPECT_FALSE(answer_window_call(other, nullptr)) << other;
  install_desktop_window(nullptr);
  // Without a window the name is still recognised, but the inner layer now holds an error.
  EXPECT_EQ(answer_window_call("selected_session", nullptr),
            std::unexpected(std::string("Nolm is not ready yet.")));
}

// `request_quit` returns whether the app may end now. The first call emits the question, marks the
// quit as pending and returns false; a call while it is pending returns true without asking again;
// `dismiss_quit` clears the mark, so the next call asks afresh.
TEST(DesktopTable, QuitFlowAsksOnceEndsOnTheSecondCloseAndDismissOpensItAgain) {
  FakeWindow window;
  install_desktop_window(&window);
  // The mark belongs to the process, not to the window, so an earlier test could have left it set.
  set_pending_quit(false);
  EXPECT_FALSE(request_quit());
  EXPECT_TRUE(request_quit()) << "a second close while the page asks";
  EXPECT_TRUE(call("dismiss_quit", "{}").ok);
  EXPECT_FALSE(pending_quit());
  EXPECT_FALSE(request_quit());
  // Three requests gave two events: the second close, made while the page was asking, emitted
  // none.
  const std::pair<std::string, std::string> asked{"quit_requested", "null"};
  EXPECT_EQ(window.events, (std::vector{asked, asked}));
  install_desktop_window(nullptr);
  // Cleared once more, so that the true below comes from the missing window and not from the
  // question still pending from the third request.
  set_pending_quit(false);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(request_quit()) << "no window to ask";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quit request emit err] the window has no page to ask\n");
  set_pending_quit(false);
}

// A server that cannot be stopped must not keep the app open. Each case expects a null success and
// one exit with status 0; what went wrong with the stop shows on standard error alone.
TEST(DesktopTable, ConfirmQuitExitsWhateverTheServerStop) {
  testing::TempDir scratch;
  testing::ScopedEnv home("NOLM_HOME", scratch.path().c_str());
  // The data directory is remembered once found, so it has to be forgotten for the new NOLM_HOME
  // to count.
  store::forget_data_dir_for_tests();
  FakeWindow window;
  install_desktop_window(&window);
  // The pid is looked for on the third line of serve-port: two lines, or a third of blanks, give
  // "no pid". The first case lacks the pid too but logs nothing, because without `stopSessions`
  // the server is left alone.
  struct Case {
    const char* args;
    std::optional<std::string> serve_port;  // none: no file
    std::string logged;
  } cases[] = {
      {R"({"stopSessions":false})", "7317\nstamp\n", ""},
      {R"({"stopSessions":true})", "7317\nstamp\n",
       "[quit] could not stop the server: no pid in serve-port\n"},
      {R"({"stopSessions":true})", "7317\nstamp\n  \n",
       "[quit] could not stop the server: no pid in serve-port\n"},
      {R"({"stopSessions":true})", std::nullopt,
       "[quit] could not stop the server: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    // Each case starts without the file, so the last one really meets a missing file and not the
    // one written before it.
    std::filesystem::remove(scratch / "serve-port");
    if (c.serve_port) testing::write_file(scratch / "serve-port", *c.serve_port);
    // Cleared for each case, so that the check for exactly one exit does not count earlier ones.
    window.exit_codes.clear();
    ::testing::internal::CaptureStderr();
    // Capturing ends as soon as the answer is in, so the command has to log before it answers.
    Answer got = call("confirm_quit", c.args);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(got.ok) << c.args;
    EXPECT_EQ(got.value, json()) << c.args;
    EXPECT_EQ(window.exit_codes, std::vector<int>{0}) << c.args;
    EXPECT_EQ(logged, c.logged) << c.args;
  }
  // The flag has no default: the page must say whether sessions are to stop.
  EXPECT_EQ(call("confirm_quit", "{}").value,
            "invalid args `stopSessions` for command `confirm_quit`: command confirm_quit "
            "missing required key stopSessions");
  install_desktop_window(nullptr);
  // Without a window the process itself ends with the status.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(call("confirm_quit", R"({"stopSessions":false})"), ::testing::ExitedWithCode(0), "");
  // The stopping flag and the remembered directory belong to the process. Both are reset, or later
  // tests would see a stopping server and a scratch folder that is gone.
  launchd::set_server_stopping(false);
  store::forget_data_dir_for_tests();
}

// A sync command answers on the thread that delivered the call, before
// handle returns; an async one answers from a task on the runtime.
TEST(DesktopTable, SyncCommandsAnswerOnTheCallersThreadAndAsyncOnesOnTheRuntime) {
  FakeWindow window;
  install_desktop_window(&window);
  // `sync` states on which thread the answer is expected, whether it is a success or not.
  struct Case {
    std::string_view name;
    std::string_view args;
    bool sync;
  };
  const Case cases[] = {
      {"idle_seconds", "{}", true},
      {"set_app_selection", "{}", true},
      {"set_window_urgent", R"({"urgent":false})", true},
      {"network_offline", "{}", true},
      {"notify_session", R"({"sessionId":"s1","kind":"asking","title":"t","body":"b"})", false},
      {"network_hint", R"({"online":true})", false},
      {"read_file", "{}", false},
  };
  for (const auto& c : cases) {
    // The callback keeps the id of the thread it runs on and drops the answer. For a sync command
    // the promise is already filled when `handle_desktop_call` returns.
    auto answered = std::make_shared<std::promise<std::thread::id>>();
    auto future = answered->get_future();
    const bool taken = handle_desktop_call(c.name, c.args, [answered](bool, std::string) {
      answered->set_value(std::this_thread::get_id());
    });
    ASSERT_TRUE(taken) << c.name;
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
    EXPECT_EQ(future.get() == std::this_thread::get_id(), c.sync) << c.name;
  }
  install_desktop_window(nullptr);
}

// `kind` is required although the window is handed just the session, title and body.
TEST(DesktopTable, NotifySessionAnswersNullAndHandsTheWindowWhatItGot) {
  FakeWindow window;
  install_desktop_window(&window);
  Answer shown =
      call("notify_session", R"({"sessionId":"s1","kind":"asking","title":"","body":""})");
  EXPECT_TRUE(shown.ok);
  EXPECT_EQ(shown.value, json());
  Answer refused = call("notify_session", R"({"sessionId":"s1","title":"T","body":"B"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value,
            "invalid args `kind` for command `notify_session`: command notify_session missing "
            "required key kind");
  // One entry after two calls: the refused one was stopped before it reached the window.
  EXPECT_EQ(window.notified, (std::vector<std::vector<std::string>>{{"s1", "", ""}}));
  install_desktop_window(nullptr);
}

}  // namespace
}  // namespace nolm::desktop_commands
