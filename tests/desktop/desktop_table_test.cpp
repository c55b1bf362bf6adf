// The desktop page's command table: matching, argument reading and the
// answers of the commands built here.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "commands/desktop/desktop_table.h"
#include "runtime/runtime.h"

namespace nolm::commands {
namespace {

using nlohmann::json;

struct Answer {
  bool taken = false;
  bool ok = false;
  json value;
};

Answer call(std::string_view name, std::string_view args) {
  auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = done->get_future();
  bool taken = handle_desktop_call(name, args, [done](bool ok, std::string text) {
    done->set_value({ok, std::move(text)});
  });
  if (!taken) return {};
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << name << " was never answered";
    return {true};
  }
  auto [ok, text] = future.get();
  return {true, ok, json::parse(text)};
}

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
  std::vector<bool> urgent_calls;
  std::vector<int> exit_codes;
  std::optional<double> idle;
  bool focused = false;
  int raised = 0;
  std::vector<std::string> assets;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST(DesktopTable, HoldsTheNinetyTwoNamesOnce) {
  auto names = desktop_command_names();
  EXPECT_EQ(names.size(), 92u);
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  for (auto name : names) {
    EXPECT_GE(name.size(), 9u) << name;
    EXPECT_LE(name.size(), 29u) << name;
  }
}

TEST(DesktopTable, ReadsArgumentsByKeyWithTheBridgesTexts) {
  struct Case {
    std::string_view name;
    std::string_view args;
    bool taken;
    bool ok;
    json value;
  };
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
      {"set_app_selection", "{}", true, true, nullptr},
      {"set_app_selection", R"({"sessionId":null,"other":1})", true, true, nullptr},
      {"dismiss_quit", "{}", true, true, nullptr},
      {"network_offline", "{}", true, true, false},
      {"reconnect_servers", "{}", true, true, nullptr},
      {"server_unfinished", R"({"id":"a/b"})", true, true, json::array()},
      {"server_unfinished", R"({"id":"box-1"})", true, true, json::array()},
      {"server_invoke", R"({"server":"x","cmd":"list_projects","args":null})", true, false,
       "no server named x"},
      {"server_invoke", R"({"server":"x","args":{}})", true, false,
       "invalid args `cmd` for command `server_invoke`: command server_invoke missing required key "
       "cmd"},
  };
  for (const auto& c : cases) {
    Answer got = call(c.name, c.args);
    EXPECT_EQ(got.taken, c.taken) << c.name << " " << c.args;
    if (!c.taken) continue;
    EXPECT_EQ(got.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(got.value, c.value) << c.name << " " << c.args;
  }
}

TEST(DesktopTable, EveryCommandNotBuiltAnswersItsOwnersText) {
  // Each name with the least arguments it reads, answered by its owner.
  const std::set<std::string_view> built = {
      "local_server",       "list_servers",      "idle_seconds",      "set_app_selection",
      "dismiss_quit",       "set_window_urgent", "server_cancel",     "server_invoke",
      "restart_server_now", "update_server",     "server_unfinished", "read_file",
      "network_offline",    "reconnect_servers", "install_update",    "add_server",
      "add_ssh_server",     "cancel_add_server"};
  for (auto name : desktop_command_names()) {
    if (built.contains(name)) continue;
    // Every key missing: the first required key's text, or the owner's
    // text for a command that reads none.
    Answer got = call(name, "{}");
    ASSERT_TRUE(got.taken) << name;
    EXPECT_FALSE(got.ok) << name;
    ASSERT_TRUE(got.value.is_string()) << name;
    std::string text = got.value.get<std::string>();
    EXPECT_TRUE(text.ends_with(" not available in this build yet.") ||
                text.starts_with("invalid args `"))
        << name << ": " << text;
  }
}

TEST(DesktopTable, InstallingWithoutADownloadedUpdateSaysSoAndTheAppStays) {
  FakeWindow window;
  install_desktop_window(&window);
  Answer got = call("install_update", "{}");
  install_desktop_window(nullptr);
  ASSERT_TRUE(got.taken);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.value,
            json::parse(R"({"message":"no update has been downloaded","stage":"install"})"));
  EXPECT_TRUE(window.exit_codes.empty());
}

TEST(DesktopTable, WindowCommandsReachTheInstalledWindow) {
  FakeWindow window;
  install_desktop_window(&window);
  EXPECT_EQ(call("idle_seconds", "{}").value, json());
  window.idle = 2.5;
  EXPECT_EQ(call("idle_seconds", "{}").value, json(2.5));
  EXPECT_TRUE(call("set_window_urgent", R"({"urgent":true})").ok);
  EXPECT_EQ(window.urgent_calls, std::vector<bool>{true});

  EXPECT_TRUE(call("set_app_selection", R"({"sessionId":"s1"})").ok);
  EXPECT_EQ(read_app_selection(), "s1");
  auto selected = [] { return answer_window_call("selected_session", nullptr); };
  EXPECT_EQ(selected(), json());  // not focused
  window.focused = true;
  EXPECT_EQ(selected(), json("s1"));
  EXPECT_TRUE(call("set_app_selection", R"({"sessionId":null})").ok);
  EXPECT_EQ(selected(), json());

  auto shown = answer_window_call("show_session", json{{"sessionId", "s2"}});
  ASSERT_TRUE(shown);
  EXPECT_TRUE(*shown);
  EXPECT_EQ(window.raised, 1);
  ASSERT_EQ(window.events.size(), 1u);
  EXPECT_EQ(window.events[0],
            (std::pair<std::string, std::string>{"notification_activated", "\"s2\""}));

  for (const json& args : {json(), json{{"sessionId", 3}}}) {
    auto refused = answer_window_call("show_session", args);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, std::unexpected(std::string("show_session wants a sessionId"))) << args;
  }
  // Every other forwarded call is the servers' registry's.
  for (std::string_view other : {"launch_rockets", "start_transcription", "devaze_links"})
    EXPECT_FALSE(answer_window_call(other, nullptr)) << other;
  install_desktop_window(nullptr);
  EXPECT_EQ(answer_window_call("selected_session", nullptr),
            std::unexpected(std::string("Nolm is not ready yet.")));
}

TEST(DesktopTable, DismissQuitClearsThePendingQuit) {
  set_pending_quit(true);
  EXPECT_TRUE(call("dismiss_quit", "{}").ok);
  EXPECT_FALSE(pending_quit());
}

}  // namespace
}  // namespace nolm::commands
