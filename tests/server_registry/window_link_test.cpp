// The desktop window on the registry: its command table's server calls and
// the calls this machine's server forwards to the window, against a real
// headless server; and the checks that keep the serve token from a server
// that is not this user's own.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <mutex>

#include "desktop/commands/desktop_table.h"
#include "server_registry/recording_server.h"
#include "server_registry/registry_fixture.h"
#include "store/credentials.h"
#include "support/loopback_ports.h"
#include "support/ws_plan.h"

namespace nolm::testing {
namespace {

using servers::ServerStatus;
using namespace std::chrono_literals;

// The window as the table sees it; reached from runtime threads, so it
// lives for the whole run.
class FakeWindow : public desktop_commands::DesktopWindow {
 public:
  void set_urgent(bool) override {}
  std::optional<double> idle_seconds() override { return std::nullopt; }
  bool has_focus() override { return focused.load(); }
  void raise() override { ++raised; }
  void allow_asset(std::string) override {}
  void exit_app(int) override {}
  void notify(std::string, std::string, std::string) override {}
  void pick_paths(std::optional<std::string>, bool, bool,
                  std::function<void(std::optional<std::vector<std::string>>)> done) override {
    done(std::nullopt);
  }
  void paste_attachments(
      std::string,
      std::function<void(std::expected<std::vector<std::string>, std::string>)> done) override {
    done(std::vector<std::string>{});
  }
  void emit(std::string event, std::string payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::move(event), std::move(payload));
  }
  std::atomic<bool> focused{true};
  std::atomic<int> raised{0};
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

FakeWindow& fake_window() {
  static auto* window = new FakeWindow();
  return *window;
}

struct Answer {
  bool ok = false;
  json value;
};

// One call of the page's table, waited for.
Answer table_call(const std::string& name, const json& args) {
  auto done = std::make_shared<std::promise<Answer>>();
  auto future = done->get_future();
  const bool taken =
      desktop_commands::handle_desktop_call(name, args.dump(), [done](bool ok, std::string text) {
        done->set_value(Answer{ok, json::parse(text)});
      });
  if (!taken) return Answer{false, json("not in the table")};
  if (future.wait_for(60s) != std::future_status::ready) return Answer{false, json("no answer")};
  return future.get();
}

class WindowLink : public Registry {
 protected:
  WindowLink() {
    desktop_commands::install_desktop_window(&fake_window());
    servers::install_window_calls(&desktop_commands::answer_window_call);
  }
  ~WindowLink() override {
    servers::install_window_calls(nullptr);
    desktop_commands::install_desktop_window(nullptr);
  }
  static std::string local_error() {
    auto v = view("local");
    return v ? v->error.value_or("") : "no local entry";
  }
};

TEST_F(WindowLink, TheTablesServerCallsAndTheCallsForwardedToTheWindow) {
  start(a_);
  start_registry({.executable = "/nonexistent/nolm-app"});
  ASSERT_TRUE(eventually([] { return status_is("local", ServerStatus::Connected); }, 40s))
      << local_error();

  EXPECT_TRUE(table_call("server_invoke",
                         {{"server", "local"}, {"cmd", "list_projects"}, {"args", json::object()}})
                  .ok);
  Answer missing =
      table_call("server_invoke", {{"server", "x"}, {"cmd", "list_projects"}, {"args", nullptr}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "no server named x");
  // The server's own refusal comes through as its text.
  Answer unknown = table_call("server_invoke",
                              {{"server", "local"}, {"cmd", "no_such_command"}, {"args", nullptr}});
  EXPECT_EQ(unknown.value, "unknown command no_such_command");
  // This build's server knows no "update_server": the replacement text.
  Answer update = table_call("update_server", {{"server", "local"}});
  EXPECT_FALSE(update.ok);
  EXPECT_EQ(update.value,
            "This server is too old to update from the app. Update it once on the server: nolm "
            "update, then restart it.");
  Answer local = table_call("local_server", json::object());
  EXPECT_EQ(local.value["id"], "local");
  EXPECT_EQ(local.value["status"], "connected");
  EXPECT_EQ(table_call("server_unfinished", {{"id", "a/b"}}).value, json::array());

  // A client of the server asks the window: the shown session while the
  // window has focus, none without; and showing one raises the window.
  desktop_commands::store_app_selection("s-shown");
  auto ask = [&](const std::vector<std::pair<std::string, json>>& calls) {
    std::map<int, json> answers;
    for (auto& f : call_together(a_.port, a_.token, calls, scratch_ / "plan")) {
      if (f.is_object() && f.contains("id") && f["id"].is_number()) answers[f["id"].get<int>()] = f;
    }
    return answers;
  };
  auto answers = ask({{"selected_session", nullptr}, {"show_session", {{"sessionId", "s9"}}}});
  EXPECT_EQ(answers[1].value("ok", json("missing")), "s-shown") << answers[1].dump();
  EXPECT_EQ(answers[2].value("ok", json("missing")), json()) << answers[2].dump();
  EXPECT_EQ(fake_window().raised.load(), 1);
  {
    std::lock_guard lock(fake_window().mutex);
    ASSERT_EQ(fake_window().events.size(), 1u);
    EXPECT_EQ(fake_window().events[0].first, "notification_activated");
    EXPECT_EQ(fake_window().events[0].second, "\"s9\"");
  }
  fake_window().focused = false;
  answers = ask({{"selected_session", nullptr}});
  EXPECT_EQ(answers[1].value("ok", json("missing")), json()) << answers[1].dump();
  fake_window().focused = true;
  desktop_commands::store_app_selection(std::nullopt);
}

TEST_F(WindowLink, ACallToThisMachineWaitsForItsServer) {
  // No server yet, and the window starts none: a call waits for the link
  // (up to 60 s here, room for a server start on a loaded machine).
  start_registry({.executable = "/nonexistent/nolm-app",
                  .start_local = false,
                  .local_wait = std::chrono::seconds(60)});
  auto early = std::async(std::launch::async, [] {
    return table_call("server_invoke",
                      {{"server", "local"}, {"cmd", "list_projects"}, {"args", json::object()}});
  });
  start(a_);
  ASSERT_EQ(early.wait_for(120s), std::future_status::ready);
  Answer answered = early.get();
  EXPECT_TRUE(answered.ok) << answered.value.dump();
  EXPECT_EQ(answered.value, json::array());
  EXPECT_TRUE(fs::exists(a_.home / "serve-port"));
}

TEST_F(WindowLink, WithoutItsServerACallToThisMachineEndsAfterTheWait) {
  // The wait set to 300 ms here (the program's is 20 s).
  start_registry({.executable = "/nonexistent/nolm-app",
                  .start_local = false,
                  .local_wait = std::chrono::milliseconds(300)});
  const auto asked = std::chrono::steady_clock::now();
  Answer refused = table_call(
      "server_invoke", {{"server", "local"}, {"cmd", "list_projects"}, {"args", json::object()}});
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
  EXPECT_FALSE(refused.ok);
  ASSERT_TRUE(refused.value.is_string()) << refused.value;
  EXPECT_TRUE(refused.value.get<std::string>().ends_with(" is not connected")) << refused.value;
  // Nothing was started in its place.
  EXPECT_FALSE(fs::exists(a_.home / "serve-port"));
}

TEST_F(WindowLink, UpdateServerAsksOnTheEntrysChannelAndMarksItRestarting) {
  RecordingServer here;
  RecordingServer c;
  stand_in_for_local(here.port());
  write_file(a_.home / "servers.json",
             json::array({{{"id", "cee00001"}, {"name", "cee"}, {"url", c.url()}, {"beta", true}}})
                 .dump());
  ASSERT_TRUE(run(store::store_credential(machines::server_key("cee00001"), "token-c")));
  c.answer_with("update_server", "restarting");
  here.answer_with("update_server", json{{"not", "a text"}});
  start_registry({.executable = "/nonexistent/nolm-app", .start_local = false});
  ASSERT_TRUE(eventually([] { return status_is("local", ServerStatus::Connected); }));
  ASSERT_TRUE(eventually([] { return status_is("cee00001", ServerStatus::Connected); }));
  {
    events::EventCapture events(sink_);
    Answer restarting = table_call("update_server", {{"server", "cee00001"}});
    EXPECT_TRUE(restarting.ok);
    EXPECT_EQ(restarting.value, "restarting");
    EXPECT_TRUE(view("cee00001")->restarting);
    bool shown = false;
    for (const auto& e : events.events()) {
      if (e.name != "servers_changed") continue;
      for (const auto& v : json::parse(e.payload)) {
        if (v["id"] == "cee00001" && v["restarting"] == true) shown = true;
      }
    }
    EXPECT_TRUE(shown);
  }
  bool beta = false;
  for (const auto& f : c.frames()) {
    if (f.value("cmd", "") == "update_server") beta = f["args"] == json{{"channel", "beta"}};
  }
  EXPECT_TRUE(beta);
  // Anything but a text: the empty text, and no flag.
  Answer other = table_call("update_server", {{"server", "local"}});
  EXPECT_TRUE(other.ok);
  EXPECT_EQ(other.value, "");
  EXPECT_FALSE(view("local")->restarting);
  bool stable = false;
  for (const auto& f : here.frames()) {
    if (f.value("cmd", "") == "update_server") stable = f["args"] == json{{"channel", "stable"}};
  }
  EXPECT_TRUE(stable);
}

TEST_F(WindowLink, TheTokenGoesOnlyToThisUsersOwnPrivateServer) {
  RecordingServer here;
  stand_in_for_local(here.port());
  const fs::path token = a_.home / "serve-token";
  // Readable by others: refused, and nothing reaches the listener.
  fs::permissions(token, fs::perms(0644));
  start_registry({.executable = "/nonexistent/nolm-app"});
  ASSERT_TRUE(eventually([] { return local_error().find("is not private") != std::string::npos; }))
      << local_error();
  EXPECT_NE(local_error().find("(mode 0644)"), std::string::npos) << local_error();
  EXPECT_EQ(here.hellos(), 0);
  // A data directory others can enter: refused the same way.
  fs::permissions(token, fs::perms(0600));
  fs::permissions(a_.home, fs::perms(0755));
  ASSERT_TRUE(eventually([] {
    return local_error().find("the data directory") != std::string::npos;
  })) << local_error();
  EXPECT_EQ(here.hellos(), 0);
  // Both private: linked.
  fs::permissions(a_.home, fs::perms(0700));
  ASSERT_TRUE(eventually([] { return status_is("local", ServerStatus::Connected); }))
      << local_error();
  EXPECT_EQ(here.hellos(), 1);
}

TEST_F(WindowLink, AListenerOfAnotherUserGetsNoToken) {
  if (::getuid() != 0) GTEST_SKIP() << "starting a listener as another user needs root";
  // Python listening as "nobody" on a port of the system's choosing: it says
  // which once it is ready and prints whatever a client sends it.
  const std::string script =
      "import socket,sys\n"
      "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1',0)); s.listen(8)\n"
      "print('ready', s.getsockname()[1], 'port', flush=True)\n"
      "while True:\n"
      "  c,_=s.accept(); print('heard', c.recv(65536), flush=True); c.close()\n";
  Program other = start_program_at(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", script},
      environment_with({}), scratch_ / "nobody.err");
  ASSERT_TRUE(other.wait_for_output(" port")) << other.stderr_text();
  const std::string ready = other.stderr_text();
  const auto port = static_cast<std::uint16_t>(std::stoi(ready.substr(ready.find("ready ") + 6)));
  stand_in_for_local(port);
  start_registry({.executable = "/nonexistent/nolm-app"});
  ASSERT_TRUE(eventually([] {
    return local_error().find("belongs to another user") != std::string::npos;
  })) << local_error();
  EXPECT_EQ(other.stderr_text().find("heard"), std::string::npos) << other.stderr_text();
}

}  // namespace
}  // namespace nolm::testing
