// The nolm-devaze program on the test's X display with the real server, a
// fake grok agent and a desktop app host played by the test: a permission
// request brings the pill with its sound, resting on it opens the panel on
// the session the app shows, Escape gives the keyboard back.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QKeyEvent>
#include <QTest>
#include <QWebSocket>

#include <fstream>

#include "support/loopback_ports.h"
#include "support/no_agents.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "transcription/private_pulse.h"
#include "win/x11.h"
// Xlib's macros last: Qt's headers refuse to follow them.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "overlay_bed.h"
#include "support/source_paths.h"
#include "support/x_input.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nolm::testing::environment_with;
using nolm::testing::Program;
using testing_e2e::loudest;
using testing_e2e::make_repo;
using testing_e2e::UserWindow;
using testing_e2e::wait_for;

using DevazeProgramEndToEnd = testing_e2e::OverlayEndToEnd;

TEST_F(DevazeProgramEndToEnd, APermissionRequestBringsThePillAndHoverOpensThePanel) {
  ASSERT_NO_FATAL_FAILURE(open_display());
  // A 40-pixel bar at the bottom of the 1600 × 1000 screen.
  long area[4] = {0, 0, 1600, 960};
  XChangeProperty(x11_->d, DefaultRootWindow(x11_->d), XInternAtom(x11_->d, "_NET_WORKAREA", False),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
  XSync(x11_->d, False);

  const fs::path repo = scratch_ / "repo";
  make_repo(repo, "notes.txt", "first line\n");
  fs::create_directories(scratch_ / "grok-home");
  const fs::path script = scratch_ / "grok-script.json";
  nolm::testing::write_file(
      script,
      json({{"turns",
             {{{{"permission",
                 {{"toolCall", {{"toolCallId", "call-w"}, {"rawInput", {{"path", "made.txt"}}}}},
                  {"options",
                   {{{"optionId", "ok"}, {"name", "Allow once"}, {"kind", "allow_once"}}}}}},
                {"write", {{"path", "made.txt"}, {"text", "granted"}}}},
               {{"end", {{"stopReason", "end_turn"}}}}}}}})
          .dump());
  // The fake grok, and no agent of this machine's.
  auto env =
      nolm::testing::no_agents_env(scratch_ / "no-agents", scratch_.path(),
                                   std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake-agents");
  env.insert({{"GROK_HOME", (scratch_ / "grok-home").string()},
              {"FAKE_GROK_SCRIPT", script.string()},
              {"FAKE_GROK_LOG", (scratch_ / "grok.log").string()}});
  ASSERT_NO_FATAL_FAILURE(start_server(env));
  ASSERT_NO_FATAL_FAILURE(connect_host());
  ASSERT_NO_FATAL_FAILURE(record_sink());

  UserWindow user;
  user.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&user));
  user.activateWindow();
  ASSERT_TRUE(wait_for([&] { return x11_foreground() == user.winId(); }));

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Program overlay = nolm::testing::start_program_at(
      nolm::testing::program_path("nolm-devaze"), {"--child"},
      environment_with({{"DISPLAY", std::getenv("DISPLAY")},
                        {"NOLM_HOME", data_.string()},
                        {"XDG_CONFIG_HOME", (scratch_ / "config").string()},
                        {"PULSE_SERVER", std::getenv("PULSE_SERVER")},
                        {"HOME", scratch_.path().string()}}),
      scratch_ / "devaze.err", true, fds[0]);
  ::close(fds[0]);

  const std::string cwd = fs::canonical(repo).string();
  auto sent = host_->request(1, "send_msg",
                             {{"sessionId", "s-grok"},
                              {"prompt", "make the file"},
                              {"attachmentPaths", json::array()},
                              {"harness", "grok"},
                              {"model", "grok-fake"},
                              {"effort", nullptr},
                              {"permissionMode", "manual"},
                              {"fast", false},
                              {"cwd", cwd},
                              {"branch", nullptr},
                              {"useWorktree", false},
                              {"worktreeName", nullptr},
                              {"baseRef", nullptr},
                              {"isNewSession", true},
                              {"device", "test"},
                              {"sentAt", "2026-12-28T10:00:00.000Z"}});
  ASSERT_TRUE(sent && sent->contains("ok")) << (sent ? sent->dump() : "no answer");

  // The pill, centred on the top edge, with its sound.
  std::optional<QRect> pill;
  ASSERT_TRUE(wait_for([&] {
    pill = x11_->overlay_window(0);
    return pill && pill->top() == 0 && std::abs(pill->center().x() - 800) <= 1;
  })) << overlay.stderr_text()
      << server_->stderr_text();
  EXPECT_TRUE(wait_for([&] { return x11_->count_colour(*pill, 0xE5, 0xC0, 0x57) >= 8; }));
  EXPECT_TRUE(wait_for([&] {
    auto p = input_->at(pill->center().x(), pill->top() + 4);
    return p.r < 40 && p.g < 40;
  }));
  EXPECT_TRUE(wait_for([&] { return loudest(raw_) > 8000; })) << loudest(raw_);
  EXPECT_EQ(x11_foreground(), user.winId());

  // Resting on it asks the app which session it shows, then opens there.
  host_->selected = "s-grok";
  input_->move(pill->center().x(), pill->top() + 10);
  std::optional<QRect> panel;
  ASSERT_TRUE(wait_for([&] {
    panel = x11_->overlay_window(544);
    return panel.has_value();
  })) << overlay.stderr_text();
  EXPECT_EQ(host_->asked("selected_session"), 1);
  EXPECT_EQ(panel->top(), 0);
  EXPECT_TRUE(wait_for([&] { return x11_foreground() != user.winId() && x11_foreground() != 0; }));
  EXPECT_TRUE(wait_for([&] { return !x11_->overlay_window(0); }));  // the pill gave way
  input_->move(10, 900);

  input_->key(XK_Escape);
  EXPECT_TRUE(wait_for([&] { return !x11_->overlay_window(544); }));
  EXPECT_TRUE(wait_for([&] { return x11_foreground() == user.winId(); }));
  EXPECT_TRUE(std::find(user.keys.begin(), user.keys.end(), Qt::Key_Escape) == user.keys.end());
  auto write_line = [&](const std::string& line) {
    std::string out = line + "\n";
    ASSERT_EQ(::write(fds[1], out.data(), out.size()), ssize_t(out.size()));
  };
  // Press and release in one flush: the server stamps them alike however
  // loaded the machine is.
  auto tap = [&](KeySym sym) {
    XTestFakeKeyEvent(x11_->d, XKeysymToKeycode(x11_->d, sym), True, CurrentTime);
    XTestFakeKeyEvent(x11_->d, XKeysymToKeycode(x11_->d, sym), False, CurrentTime);
    XSync(x11_->d, False);
  };
  // The panel takes the keyboard as it opens; on a loaded machine the
  // Escape can reach the display first (seen once in a whole-program run),
  // so it is sent again while the panel stays. A hide takes far less than
  // the 5 s between sends.
  auto escape_panel = [&] {
    bool hidden = false;
    for (int attempt = 0; attempt < 12 && !hidden; ++attempt) {
      input_->key(XK_Escape);
      hidden = wait_for([&] { return !x11_->overlay_window(544); }, 5000);
    }
    ASSERT_TRUE(hidden);
    ASSERT_TRUE(wait_for([&] { return x11_foreground() == user.winId(); }));
  };

  // A Control tap summons the panel.
  ASSERT_TRUE(wait_for([&] { return x11_->overlay_window(0).has_value(); }));
  tap(XK_Control_L);
  ASSERT_TRUE(wait_for([&] { return x11_->overlay_window(544).has_value(); }))
      << overlay.stderr_text();
  EXPECT_EQ(host_->asked("selected_session"), 2);
  escape_panel();

  // A placement change by "prefs" (and the Alt key from its next press):
  // the panel comes up at the bottom, then moves to the top edge.
  fs::create_directories(scratch_ / "config" / "nolm");
  nolm::testing::write_file(scratch_ / "config" / "nolm" / "devaze.json",
                            R"({"placement": "bottom", "key": "option"})");
  write_line("prefs");
  ASSERT_TRUE(wait_for([&] {
    panel = x11_->overlay_window(544);
    return panel && panel->bottom() + 1 == 960;
  })) << overlay.stderr_text();
  nolm::testing::write_file(scratch_ / "config" / "nolm" / "devaze.json",
                            R"({"placement": "top", "key": "option"})");
  write_line("prefs");
  ASSERT_TRUE(wait_for([&] {
    panel = x11_->overlay_window(544);
    return panel && panel->top() == 0;
  }));
  escape_panel();
  tap(XK_Alt_L);
  ASSERT_TRUE(wait_for([&] { return x11_->overlay_window(544).has_value(); }));
  escape_panel();

  // Answered: nothing waits and the pill goes.
  auto live = host_->request(2, "live_state", json::object());
  ASSERT_TRUE(live && live->contains("ok")) << (live ? live->dump() : "");
  for (const auto& ask : (*live)["ok"].value("asks", json::array()))
    if (ask.value("payload", json::object()).value("type", "") == "permission_requested")
      host_->permission = ask["payload"];
  ASSERT_FALSE(host_->permission.is_null()) << live->dump();
  auto answered = host_->request(3, "respond_permission",
                                 {{"sessionId", "s-grok"},
                                  {"requestId", host_->permission["requestId"]},
                                  {"optionId", host_->permission["options"][0]["id"]}});
  ASSERT_TRUE(answered && answered->contains("ok")) << (answered ? answered->dump() : "");
  ASSERT_TRUE(wait_for([&] { return !x11_->overlay_window(0); })) << overlay.stderr_text();

  // A finished task: the done pill; Escape clears it, the window never
  // sees the key.
  write_line("done s-grok");
  std::optional<QRect> done;
  ASSERT_TRUE(wait_for([&] {
    done = x11_->overlay_window(0);
    return done && x11_->count_colour(*done, 0x09, 0xBB, 0x83) >= 8;  // the green dot
  })) << overlay.stderr_text();
  // The overlay's hook thread places its grabs as the pill opens, on a
  // connection of its own; nothing on the screen tells when. So a key that
  // came too early reached the window and is sent again; the one the
  // overlay took is the last, and the window never saw it. (The hook
  // thread's own test waits for the grabs and holds this strictly.)
  // The window gets its keys in order: the key sent, if it was not taken,
  // comes before the "z" behind it.
  auto until_taken = [&](const std::function<void()> send, int key,
                         const std::function<bool()> done) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      user.keys.clear();
      send();
      input_->key(XK_z);
      ASSERT_TRUE(wait_for([&] {
        return std::find(user.keys.begin(), user.keys.end(), Qt::Key_Z) != user.keys.end();
      }));
      if (std::find(user.keys.begin(), user.keys.end(), key) == user.keys.end()) break;
    }
    EXPECT_TRUE(std::find(user.keys.begin(), user.keys.end(), key) == user.keys.end());
    ASSERT_TRUE(wait_for(done));
  };
  until_taken([&] { input_->key(XK_Escape); }, Qt::Key_Escape,
              [&] { return !x11_->overlay_window(0); });
  // Super+Return shows the reported session in the app.
  write_line("done s-grok");
  ASSERT_TRUE(wait_for([&] { return x11_->overlay_window(0).has_value(); }));
  until_taken([&] { input_->key(XK_Return, XK_Super_L); }, Qt::Key_Return,
              [&] { return host_->asked("show_session") == 1; });
  for (const auto& c : host_->calls) {
    if (c["cmd"] == "show_session") {
      EXPECT_EQ(c["args"]["sessionId"], "s-grok");
    }
  }
  EXPECT_TRUE(wait_for([&] { return !x11_->overlay_window(0); }));
  ::close(fds[1]);
  EXPECT_EQ(overlay.wait(std::chrono::seconds(60)), 0) << overlay.stderr_text();
  XDeleteProperty(x11_->d, DefaultRootWindow(x11_->d),
                  XInternAtom(x11_->d, "_NET_WORKAREA", False));
  XSync(x11_->d, False);
}

TEST_F(DevazeProgramEndToEnd, WithoutAnXDisplayItSaysSoAndKeepsItsLink) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  ASSERT_NO_FATAL_FAILURE(connect_host());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Program overlay = nolm::testing::start_program_at(
      nolm::testing::program_path("nolm-devaze"), {"--child"},
      environment_with({{"DISPLAY", std::nullopt},
                        {"WAYLAND_DISPLAY", std::nullopt},
                        {"QT_QPA_PLATFORM", std::nullopt},
                        {"NOLM_HOME", data_.string()},
                        {"XDG_CONFIG_HOME", (scratch_ / "config").string()},
                        {"HOME", scratch_.path().string()}}),
      scratch_ / "devaze.err", true, fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(wait_for([&] {
    return overlay.stderr_text().find("devaze: no modifier tap: no X display\n") !=
           std::string::npos;
  })) << overlay.stderr_text();
  // A summon before the link's first attempt is answered "not reachable"
  // and opens the panel without asking; once the overlay's connection is up
  // (the host's is the other) the ask waits for it.
  ASSERT_TRUE(wait_for([&] { return nolm::testing::connections_to(port_) >= 2; }))
      << overlay.stderr_text();
  // The link is up: a "prefs" line summons the panel, which asks the app.
  const std::string line = "prefs\n";
  ASSERT_EQ(::write(fds[1], line.data(), line.size()), ssize_t(line.size()));
  EXPECT_TRUE(wait_for([&] { return host_->asked("selected_session") == 1; }))
      << overlay.stderr_text();
  ::close(fds[1]);
  EXPECT_EQ(overlay.wait(std::chrono::seconds(60)), 0) << overlay.stderr_text();
}

}  // namespace
}  // namespace nolm::devaze
