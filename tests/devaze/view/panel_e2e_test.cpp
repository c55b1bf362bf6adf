// The nolm-devaze program on the test's X display with the real server, the
// fake agents and a desktop app host played by the test: a message typed
// into the panel reaches a Claude Code session, and a grok session's
// permission requests and questions are answered from the panel's keys.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <X11/Xatom.h>
#include "support/no_agents.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "transcription/private_pulse.h"
#include "win/x11.h"

#include "fake_host.h"
#include "support/source_paths.h"
#include "support/x_input.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::TempDir;
using testing_e2e::FakeHost;
using testing_e2e::loudest;
using testing_e2e::UserWindow;
using testing_e2e::wait_for;
using testing_e2e::XWindows;

json new_task(const std::string& id, const std::string& harness, const std::string& model,
              const std::string& cwd, const std::string& prompt, bool fresh = true) {
  return {{"sessionId", id},
          {"prompt", prompt},
          {"attachmentPaths", json::array()},
          {"harness", harness},
          {"model", model},
          {"effort", nullptr},
          {"permissionMode", "manual"},
          {"fast", false},
          {"cwd", cwd},
          {"branch", nullptr},
          {"useWorktree", false},
          {"worktreeName", nullptr},
          {"baseRef", nullptr},
          {"isNewSession", fresh},
          {"device", "test"},
          {"sentAt", "2026-12-28T10:00:00.000Z"}};
}

void type_text(nolm::testing::XInput& input, const std::string& text) {
  for (char c : text) {
    if (c == ' ') {
      input.key(XK_space);
    } else {
      input.key(XK_a + (c - 'a'));
    }
  }
}

TEST(DevazePanelEndToEnd, AMessageAndAnswersGoFromThePanel) {
  TempDir scratch;
  XWindows x11;
  ASSERT_NE(x11.d, nullptr);
  long area[4] = {0, 0, 1600, 960};
  XChangeProperty(x11.d, DefaultRootWindow(x11.d), XInternAtom(x11.d, "_NET_WORKAREA", False),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
  XSync(x11.d, False);

  const fs::path data = scratch / "data";
  const fs::path repo = scratch / "repo";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(repo);
  nolm::testing::write_file(repo / "notes.txt", "first line\n");
  nolm::testing::run_text("git -C " + repo.string() + " init -q -b main && git -C " +
                          repo.string() + " add notes.txt && git -C " + repo.string() +
                          " -c user.name=t -c user.email=t@example.com commit -q -m first");
  fs::create_directories(scratch / "grok-home");
  // Three turns: a write allowed, a write denied, two questions.
  const json options = {{{"optionId", "ok"}, {"name", "Allow once"}, {"kind", "allow_once"}},
                        {{"optionId", "no"}, {"name", "Deny"}, {"kind", "reject_once"}}};
  auto write_step = [&](const char* call, const char* file) {
    return json{{"permission",
                 {{"toolCall", {{"toolCallId", call}, {"rawInput", {{"path", file}}}}},
                  {"options", options}}},
                {"write", {{"path", file}, {"text", "granted"}}}};
  };
  const json questions = {{{"question", "Which colour?"},
                           {"options", {{{"label", "Red"}}, {{"label", "Blue"}}}},
                           {"multiSelect", false}},
                          {{"question", "Which sizes?"},
                           {"options", {{{"label", "S"}}, {{"label", "M"}}, {{"label", "L"}}}},
                           {"multiSelect", true}}};
  const fs::path script = scratch / "grok-script.json";
  nolm::testing::write_file(
      script,
      json({{"turns",
             {{write_step("call-a", "made.txt"), {{"end", {{"stopReason", "end_turn"}}}}},
              {write_step("call-b", "refused.txt"), {{"end", {{"stopReason", "end_turn"}}}}},
              {{{"question", questions}}, {{"end", {{"stopReason", "end_turn"}}}}}}}})
          .dump());
  // The fakes, and no agent of this machine's.
  auto env = nolm::testing::no_agents_env(scratch / "no-agents", scratch.path(),
                                          std::string(NOLM_SOURCE_DIR) +
                                              "/tests/peers/fake_claude:" + NOLM_SOURCE_DIR +
                                              "/tests/peers/fake-agents");
  const fs::path grok_log = scratch / "grok.log";
  env.insert({{"NOLM_HOME", data.string()},
              {"HOME", scratch.path().string()},
              {"GROK_HOME", (scratch / "grok-home").string()},
              {"FAKE_GROK_SCRIPT", script.string()},
              {"FAKE_GROK_LOG", grok_log.string()}});
  Program server =
      nolm::testing::start_program("nolm-serve", {}, environment_with(env), scratch / "serve.err");
  ASSERT_TRUE(server.wait_for_output("listening on")) << server.stderr_text();
  const auto port = nolm::testing::announced_port(server.stderr_text());
  ASSERT_TRUE(port);
  FakeHost host(*port, nolm::testing::slurp(data / "serve-token"));
  ASSERT_TRUE(wait_for([&] { return host.ready; })) << server.stderr_text();
  int next_id = 1;
  auto ask = [&](const std::string& cmd, json args) { return host.request(next_id++, cmd, args); };

  nolm::testing::PrivatePulse pulse(scratch / "pulse");
  ASSERT_TRUE(pulse.ready());
  const fs::path raw = scratch / "monitor.raw";
  Program recorder = nolm::testing::start_program_at(
      "/usr/bin/parec",
      {"--device=speakers.monitor", "--format=s16le", "--rate=44100", "--channels=1", "--raw"},
      environment_with({{"PULSE_SERVER", std::getenv("PULSE_SERVER")}}), raw, true);
  ASSERT_TRUE(wait_for([&] { return fs::exists(raw) && fs::file_size(raw) > 4096; }));

  UserWindow user;
  user.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&user));
  user.activateWindow();
  ASSERT_TRUE(wait_for([&] { return x11_foreground() == user.winId(); }));

  const std::string cwd = fs::canonical(repo).string();
  auto sent = ask("send_msg", new_task("s-claude", "claude_code", "sonnet", cwd, "hello"));
  ASSERT_TRUE(sent && sent->contains("ok")) << (sent ? sent->dump() : "no answer");
  std::string last_answer;
  auto session_of = [&](const std::string& id) {
    auto answer = ask("get_session_by_id", {{"sessionId", id}, {"turns", 0}});
    last_answer = answer ? answer->dump().substr(0, 3000) : "none";
    return answer && answer->contains("ok") ? (*answer)["ok"] : json();
  };
  ASSERT_TRUE(wait_for([&] {
    json s = session_of("s-claude");
    return s.is_object() && s.value("status", "") != "in_progress" &&
           s.value("events", json::array()).dump().find("hello") != std::string::npos;
  })) << server.stderr_text();

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Program overlay = nolm::testing::start_program_at(
      nolm::testing::program_path("nolm-devaze"), {"--child"},
      environment_with({{"DISPLAY", std::getenv("DISPLAY")},
                        {"NOLM_HOME", data.string()},
                        {"XDG_CONFIG_HOME", (scratch / "config").string()},
                        {"PULSE_SERVER", std::getenv("PULSE_SERVER")},
                        {"HOME", scratch.path().string()}}),
      scratch / "devaze.err", true, fds[0]);
  ::close(fds[0]);
  auto write_line = [&](const std::string& line) {
    std::string out = line + "\n";
    ASSERT_EQ(::write(fds[1], out.data(), out.size()), ssize_t(out.size()));
  };
  nolm::testing::XInput input(std::getenv("DISPLAY"));
  // The panel in front: "prefs" lines until its window shows; it holds the
  // keyboard once it is in front.
  auto open_panel = [&] {
    bool open = false;
    for (int attempt = 0; attempt < 6 && !open; ++attempt) {
      write_line("prefs");
      open = wait_for([&] { return x11.overlay_window(544).has_value(); }, 10000);
    }
    ASSERT_TRUE(open) << overlay.stderr_text();
    ASSERT_TRUE(
        wait_for([&] { return x11_foreground() != user.winId() && x11_foreground() != 0; }));
  };
  // "prefs" with the panel closed summons it on the session the app shows.
  // Before the overlay's session list has the session, the panel opens on a
  // new task and turns to the session when the list comes in; the overlay
  // notes the session it turns to. The app's answer has half a second: when
  // it comes later (a loaded server, an overlay still connecting), the panel
  // opens on the first session it lists, or on a new task while its list is
  // still empty, and stays there; so the panel is closed and summoned again.
  auto summon = [&](const std::string& id) {
    host.selected = id;
    const auto noted = [&] {
      json prefs = json::parse(nolm::testing::read_file(scratch / "config/nolm/devaze.json"),
                               nullptr, false);
      return prefs.is_object() && prefs.value("lastSession", "") == id;
    };
    for (int round = 0; round < 3; ++round) {
      if (round > 0) {
        input.key(XK_Escape);
        ASSERT_TRUE(wait_for([&] { return !x11.overlay_window(544); })) << overlay.stderr_text();
      }
      ASSERT_NO_FATAL_FAILURE(open_panel());
      if (wait_for(noted, 15000)) return;
    }
    ADD_FAILURE() << "the panel never turned to " << id << "\n" << overlay.stderr_text();
  };

  ASSERT_NO_FATAL_FAILURE(summon("s-claude"));
  const std::uintmax_t quiet = fs::file_size(raw);
  type_text(input, "fix the tests");
  input.key(XK_Return);
  // Sent: the sound, the message in the session's log (the agent is told
  // it came from the devaze), and the panel hides
  // 0.9 s later with nothing waiting.
  std::string events;
  ASSERT_TRUE(wait_for([&] {
    json s = session_of("s-claude");
    events = s.is_object() ? s.value("events", json::array()).dump() : "";
    return events.find("fix the tests") != std::string::npos &&
           events.find("sent from Devaze") != std::string::npos;
  })) << last_answer
      << "\nkeys the user's window took: " << user.keys.size() << "\n"
      << overlay.stderr_text();
  // The sent cue is soft: its peak lies near 1,700 (−25.6 dB); silence is 0.
  EXPECT_TRUE(wait_for([&] { return loudest(raw, quiet) > 1200; })) << loudest(raw, quiet);
  EXPECT_TRUE(wait_for([&] { return !x11.overlay_window(544); })) << overlay.stderr_text();
  EXPECT_TRUE(wait_for([&] { return x11_foreground() == user.winId(); }));

  // A grok permission request: "1" allows it, the agent writes its file.
  sent = ask("send_msg", new_task("s-grok", "grok", "grok-fake", cwd, "make the file"));
  ASSERT_TRUE(sent && sent->contains("ok")) << (sent ? sent->dump() : "no answer");
  ASSERT_TRUE(wait_for([&] { return x11.overlay_window(0).has_value(); }))
      << overlay.stderr_text();  // the pill
  ASSERT_NO_FATAL_FAILURE(summon("s-grok"));
  std::optional<QRect> panel = x11.overlay_window(544);
  ASSERT_TRUE(panel);
  // The deny option's red on the card.
  EXPECT_TRUE(wait_for([&] { return x11.count_colour(*panel, 0xff, 0x6b, 0x5e) >= 10; }));
  input.key(XK_2, XK_Shift_L);  // Shift+2: nothing
  input.key(XK_3);              // beyond the options: nothing
  input.key(XK_Return);         // Enter on a permission card: nothing
  input.key(XK_1);
  ASSERT_TRUE(wait_for([&] { return fs::exists(repo / "made.txt"); })) << server.stderr_text();
  EXPECT_TRUE(wait_for([&] { return !x11.overlay_window(544); })) << overlay.stderr_text();

  // The next request, denied by its digit: "Denied" on the red card.
  sent = ask("send_msg", new_task("s-grok", "grok", "grok-fake", cwd, "make another", false));
  ASSERT_TRUE(sent && sent->contains("ok")) << (sent ? sent->dump() : "no answer");
  ASSERT_TRUE(wait_for([&] { return x11.overlay_window(0).has_value(); }));
  ASSERT_NO_FATAL_FAILURE(summon("s-grok"));
  panel = x11.overlay_window(544);
  ASSERT_TRUE(panel);
  ASSERT_TRUE(wait_for([&] { return x11.count_colour(*panel, 0xff, 0x6b, 0x5e) >= 10; }));
  input.key(XK_2);
  EXPECT_TRUE(wait_for([&] {
    auto p = x11.overlay_window(544);
    return p && x11.count_colour(*p, 0xC4, 0x39, 0x2F) >= 1000;
  })) << overlay.stderr_text();
  EXPECT_TRUE(wait_for([&] { return !x11.overlay_window(544); }));
  EXPECT_FALSE(fs::exists(repo / "refused.txt"));

  // Two questions: digits pick, Enter goes on, then sends.
  sent = ask("send_msg", new_task("s-grok", "grok", "grok-fake", cwd, "ask me", false));
  ASSERT_TRUE(sent && sent->contains("ok"));
  ASSERT_TRUE(wait_for([&] { return x11.overlay_window(0).has_value(); }));
  ASSERT_NO_FATAL_FAILURE(summon("s-grok"));
  input.key(XK_2);
  input.key(XK_Return);
  input.key(XK_1);
  input.key(XK_3);
  input.key(XK_Return);
  ASSERT_TRUE(wait_for([&] {
    const std::string log = fs::exists(grok_log) ? nolm::testing::slurp(grok_log) : "";
    return log.find("Blue") != std::string::npos && log.find("S, L") != std::string::npos;
  })) << (fs::exists(grok_log) ? nolm::testing::slurp(grok_log) : "")
      << overlay.stderr_text();
  EXPECT_TRUE(wait_for([&] { return !x11.overlay_window(544); }));

  ::close(fds[1]);
  EXPECT_EQ(overlay.wait(std::chrono::seconds(60)), 0) << overlay.stderr_text();
  XDeleteProperty(x11.d, DefaultRootWindow(x11.d), XInternAtom(x11.d, "_NET_WORKAREA", False));
  XSync(x11.d, False);
}

}  // namespace
}  // namespace nolm::devaze
