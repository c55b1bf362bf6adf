// The window's own commands of dictation, cloud machines, the browser pane
// and the overlay, called from its page over the DevTools port, with
// nolm-app hard-linked beside a fake overlay that records what it gets.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "desktop/app_window.h"
#include "desktop/devtools_client.h"
#include "support/eventually.h"
#include "support/loopback_ports.h"
#include "support/no_agents.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace nolm::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::shell_call;
using nolm::testing::slurp;

// Records each start's arguments, NOLM_HOME and the lines it reads.
constexpr std::string_view kFakeOverlay = R"(#!/bin/bash
run="$(dirname "$0")/overlay.$$"
printf '%s\n' "$NOLM_HOME" > "$run.home"
printf '%s\n' "$@" > "$run.argv.part"; mv "$run.argv.part" "$run.argv"
echo "fake overlay started"
while IFS= read -r line; do printf '%s\n' "$line" >> "$run.lines"; done
touch "$run.input-ended"
)";

// Builds the whole chain anew for each test: X display, server, then window, with a script in the
// overlay's place. The script leaves its files in app_dir_, where the tests read how it was
// started and what it was sent.
class WindowCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(user_home_);
    fs::create_directories(data_);
    // Set to exactly 0700, whatever the umask gave the new folder.
    fs::permissions(data_, fs::perms::owner_all, fs::perm_options::replace);
    // The program is hard-linked into this folder, which needs both paths on one file system;
    // across two, create_hard_link throws and the test fails here.
    fs::create_directories(app_dir_);
    // The app looks for its overlay beside its own executable.
    fs::create_hard_link(nolm::testing::program_path("nolm-app"), app_dir_ / "nolm-app");
    // In place before the window opens, because the page starts the overlay as it loads.
    nolm::testing::write_file(app_dir_ / "nolm-devaze", kFakeOverlay);
    fs::permissions(app_dir_ / "nolm-devaze", fs::perms::owner_all);
    xvfb_.emplace(scratch_.path());
    ASSERT_FALSE(xvfb_->display().empty()) << xvfb_->output();
    std::map<std::string, std::optional<std::string>> env = base_env();
    // Started and waited for before the window, so that the window finds this server already
    // listening.
    server_.emplace(nolm::testing::start_program("nolm-serve", {}, environment_with(env),
                                                 scratch_ / "serve.err"));
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    const auto opened =
        nolm::testing::open_app_window(app_, tools_,
                                       {.env = env,
                                        .display = xvfb_->display(),
                                        .scratch = scratch_.path(),
                                        .program = (app_dir_ / "nolm-app").string()});
    ASSERT_TRUE(opened) << opened.error() << "\n" << app_->stderr_text();
  }
  // The window ends first, while its server is still there to talk to.
  void TearDown() override {
    app_.reset();
    server_.reset();
  }

  // No agent on PATH, whatever this machine has: the server probes each it finds.
  std::map<std::string, std::optional<std::string>> base_env() const {
    // Made again on each call without harm if it exists. Nothing is put into it, so this folder
    // offers no program.
    fs::create_directories(scratch_ / "bin");
    return nolm::testing::app_env(data_, user_home_, (scratch_ / "bin").string());
  }

  json call(const std::string& name, const json& args = json::object()) {
    return tools_.evaluate(shell_call(name, args));
  }
  // Gives one path per overlay start, since the script names its files by its process id. The
  // script writes its arguments to a ".argv.part" file and then renames it, so a file counted here
  // is complete; the unfinished one has the extension ".part" and is passed over.
  std::vector<fs::path> overlay_runs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(app_dir_))
      if (e.path().extension() == ".argv") out.push_back(e.path());
    return out;
  }

  // Declared before everything that lives in it: the paths below are built from it, and it is
  // destroyed last, after the programs have gone.
  nolm::testing::TempDir scratch_;
  fs::path data_ = scratch_ / "data";
  fs::path user_home_ = scratch_ / "user";
  fs::path app_dir_ = scratch_ / "app";
  nolm::testing::DevTools tools_{nolm::testing::free_loopback_port()};
  std::optional<nolm::testing::Xvfb> xvfb_;
  std::optional<Program> server_;
  std::optional<Program> app_;
};

TEST_F(WindowCommands, ThePageStartsTheOverlayOnceAndFeedsItLines) {
  // The page applies its overlay setting ("control") as it starts.
  ASSERT_TRUE(nolm::testing::eventually([&] { return overlay_runs().size() == 1; },
                                        std::chrono::seconds(60)))
      << slurp(scratch_ / "app.err");
  const fs::path argv = overlay_runs()[0];
  fs::path run = argv;
  // Drops only ".argv": overlay.4321.argv becomes overlay.4321, the stem to which the script's
  // other suffixes are added.
  run.replace_extension();
  // The script prints one argument a line, so this text means a single argument.
  EXPECT_EQ(slurp(argv), "--child\n");
  // Needs no wait: the script writes this file before it renames the arguments into place.
  EXPECT_EQ(slurp(run.string() + ".home"), data_.string() + "\n");
  EXPECT_EQ(json::parse(slurp(user_home_ / ".config" / "nolm" / "devaze.json"))["key"], "control");
  // The script's echo comes only after that rename, so its line in the log has to be waited for.
  ASSERT_TRUE(nolm::testing::eventually([&] {
    return slurp(data_ / "devaze.log").find("fake overlay started") != std::string::npos;
  }));

  // A changed key while the overlay runs must not start a second one; the count of runs further
  // down checks that.
  EXPECT_EQ(call("configure_devaze", {{"key", "command"}}),
            json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(call("devaze_running"), json({{"ok", true}, {"value", true}}));
  EXPECT_EQ(call("devaze_done", {{"sessionId", "s-1"}, {"note", "Needs you"}}),
            json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(call("set_devaze_pref", {{"name", "devaze.placement"}, {"value", "notch"}}),
            json({{"ok", true}, {"value", nullptr}}));
  // The whole record is compared, so an extra line fails too: the changed key sends none,
  // devaze_done sends the "waiting" line and the preference sends "prefs".
  const std::string want = "waiting {\"id\":\"s-1\",\"note\":\"Needs you\",\"rows\":[]}\nprefs\n";
  ASSERT_TRUE(nolm::testing::eventually([&] { return slurp(run.string() + ".lines") == want; }))
      << slurp(run.string() + ".lines");
  EXPECT_EQ(overlay_runs().size(), 1u);
  // Turning the key off also stops the overlay, so by the next call it no longer counts as
  // running.
  EXPECT_EQ(call("configure_devaze", {{"key", "off"}}), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(call("devaze_running"), json({{"ok", true}, {"value", false}}));
}

TEST_F(WindowCommands, QuittingTheWindowEndsTheOverlaysInput) {
  ASSERT_TRUE(nolm::testing::eventually([&] { return overlay_runs().size() == 1; },
                                        std::chrono::seconds(60)))
      << slurp(scratch_ / "app.err");
  fs::path run = overlay_runs()[0];
  run.replace_extension();
  // The script touches this file once its read loop meets the end of its input. Checked before the
  // quit, so that an input which ended early cannot pass for one ended by quitting.
  EXPECT_FALSE(fs::exists(run.string() + ".input-ended"));
  // "Quit" ends the window only; the overlay is left to see its input end.
  tools_.evaluate(shell_call("confirm_quit", {{"stopSessions", false}}));
  ASSERT_TRUE(nolm::testing::eventually([&] { return fs::exists(run.string() + ".input-ended"); },
                                        std::chrono::seconds(60)))
      << slurp(scratch_ / "app.err");
}

TEST_F(WindowCommands, DictationCloudAndPaneCommandsAnswerFromTheWindow) {
  json status = call("transcription_status");
  // Stops the test on a failed answer, whose value need not hold the fields read next.
  ASSERT_EQ(status["ok"], true) << status;
  EXPECT_EQ(status["value"]["recommended"], "pocketsphinx-en-us");
  EXPECT_EQ(status["value"]["selectedModel"], nullptr);
  EXPECT_EQ(status["value"]["muteWhileRecording"], true);
  EXPECT_EQ(call("set_transcribe_on", {{"server", "local"}}),
            json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(call("cloud_info"),
            json({{"ok", true}, {"value", {{"on", false}, {"keyed", false}, {"error", nullptr}}}}));
  // No such server or session was set up here: the answer is a success with null, not an error.
  EXPECT_EQ(call("cloud_transcript", {{"server", "c1"}, {"sessionId", "s1"}}),
            json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(call("browser_history", {{"sessionId", "s1"}}),
            json({{"ok", true}, {"value", json::array()}}));
  // The app runs the embedded browser: a session without a tab has nothing to move.
  EXPECT_EQ(call("browser_nav", {{"sessionId", "s1"}, {"action", "back"}}),
            json({{"ok", true}, {"value", nullptr}}));
  const fs::path runtime_dir = user_home_ / ".nolm" / "cef" / "158.0.6";
  fs::create_directories(runtime_dir);
  nolm::testing::write_file(runtime_dir / "libcef.so", "kept");
  // The removal must be refused without touching the disk, so both the answer and the text of the
  // file put there are checked.
  json removed = call("chromium_remove");
  EXPECT_EQ(removed["ok"], false);
  EXPECT_EQ(slurp(runtime_dir / "libcef.so"), "kept");
}

// The page attaches a picked file by copying it into this machine's uploads
// first: the server reads attachments only inside the folders it serves.
TEST_F(WindowCommands, APickedFileIsCopiedIntoTheUploadsAndReadFromThere) {
  const fs::path picked = user_home_ / "Pictures" / "notes.txt";
  fs::create_directories(picked.parent_path());
  nolm::testing::write_file(picked, "three words here");
  // Asks the local server through the window and returns the whole answer, so that a failed call
  // and an empty list stay apart.
  auto read = [&](const std::string& path) {
    return call("server_invoke", {{"server", "local"},
                                  {"cmd", "read_attachments"},
                                  {"args", {{"paths", json::array({path})}}}});
  };
  // Outside the served folders the file is not read.
  json outside = read(picked.string());
  // A path that may not be read is left out of the list, while the call itself succeeds.
  ASSERT_EQ(outside["ok"], true) << outside;
  EXPECT_EQ(outside["value"], json::array());
  json stored;
  // The window's link to this machine's server comes up after the page.
  ASSERT_TRUE(nolm::testing::eventually(
      [&] {
        // Sent again on each try until the link is up, with the last answer kept for the failure
        // message. The id holds a line break, and the copy must still land under the attachments
        // folder.
        stored = call("upload_attachment",
                      {{"server", "local"}, {"path", picked.string()}, {"id", "pick\n1"}});
        return stored["ok"] == true;
      },
      std::chrono::seconds(60)))
      << stored;
  const std::string copy = stored["value"].get<std::string>();
  EXPECT_TRUE(copy.starts_with((data_ / "attachments").string())) << copy;
  EXPECT_EQ(slurp(copy), "three words here");
  json inside = read(copy);
  ASSERT_EQ(inside["ok"], true) << inside;
  ASSERT_EQ(inside["value"].size(), 1u) << inside;
  EXPECT_EQ(inside["value"][0]["name"], "notes.txt");
  // The length of "three words here": 5 + 1 + 5 + 1 + 4 bytes.
  EXPECT_EQ(inside["value"][0]["size"], 16);
}

}  // namespace
}  // namespace nolm::desktop
