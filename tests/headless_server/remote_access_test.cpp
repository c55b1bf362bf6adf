// The remote-access commands as the dispatcher runs them, on a private data
// directory, with a fake `tailscale` on PATH printing the status each case
// sets.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <regex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "dispatch/dispatch.h"
#include "events/event_sink.h"
#include "headless_server/remote_access_args.h"
#include "headless_server/remote_access_commands.h"
#include "machines/tailscale.h"
#include "relay_bridge/remote_access.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "shared/endpoint.h"
#include "store/data_dir.h"
#include "support/eventually.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"
#include "support/ws_plan.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using nolm::testing::ScopedEnv;
using nolm::testing::slurp;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// Holds the JSON text of the answer, quotes included, because answers are compared as raw text.
constexpr const char* kCannot = R"("Nolm can't do this one here")";

// The command handler and the remote-access state belong to the whole process, not to a fixture
// object, so both are reset around every test. Otherwise one test's address or switch would show
// in the next.
class RemoteAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    store::forget_data_dir_for_tests();
    relay_bridge::set_remote_access_state(std::nullopt);
    register_remote_access_commands();
  }
  // Runs before the members are destroyed, so NOLM_HOME and PATH still point into scratch_ during
  // the cleanup.
  void TearDown() override {
    dispatch::set_remote_access_handler(nullptr);
    relay_bridge::set_remote_access_state(std::nullopt);
    store::forget_data_dir_for_tests();
  }

  // A `tailscale` that prints `output` and exits with `status`.
  void fake_tailscale(const std::string& output, int status = 0) {
    // The output goes through a file that the script prints, so quotes and line breaks in the JSON
    // need no shell escaping.
    write_file(scratch_ / "status.out", output);
    // The script exits with 9 or 8 and prints nothing unless TAILSCALE_BE_CLI is 1 and the
    // arguments are "status --json", so a wrong call looks like a tool without a status. cat needs
    // its full path because PATH holds just the fake's directory.
    write_file(bin_ / "tailscale",
               "#!/bin/sh\n[ \"$TAILSCALE_BE_CLI\" = 1 ] || exit 9\n"
               "[ \"$1 $2\" = \"status --json\" ] || exit 8\n/bin/cat " +
                   (scratch_ / "status.out").string() + "\nexit " + std::to_string(status) + "\n");
    ::chmod((bin_ / "tailscale").c_str(), 0755);
  }

  // Goes through the dispatcher and blocks the test thread until the answer is there. args is JSON
  // text; the default "null" stands for a command without arguments.
  dispatch::Answer call(const std::string& name, const std::string& args = "null") {
    auto value = json::Value::from_json(nlohmann::json::parse(args));
    return runtime::block_on(
        dispatch::dispatch_command(name, std::move(value), events::EventSink::global()));
  }

  // The order of these members matters: the two paths are built from scratch_, and the two
  // environment guards read the paths.
  TempDir scratch_;
  fs::path home_ = scratch_ / "home";
  fs::path bin_ = scratch_ / "bin";
  ScopedEnv home_env_{"NOLM_HOME", home_.c_str()};
  // Replaces PATH instead of extending it, so a Tailscale installed on the test machine is not
  // found and the "not installed" case holds everywhere.
  ScopedEnv path_env_{"PATH", bin_.c_str()};
};

TEST_F(RemoteAccess, FixAnswersNullOnlyWhenTailscaleIsReadyAndAlwaysAsksForARecheck) {
  struct Case {
    const char* name;
    std::optional<std::string> output;  // none: no tool at all
    int status;
    std::string answer;
  } cases[] = {
      {"not installed", std::nullopt, 0, kCannot},
      {"ready",
       R"({"BackendState":"Running","Self":{"DNSName":"box.tail.ts.net."},)"
       R"("CertDomains":["box.tail.ts.net"]})",
       0, "null"},
      {"ready, read whatever the exit status",
       "warning first\n{\"BackendState\":\"Running\","
       "\"Self\":{\"DNSName\":\"a.\"},\"CertDomains\":[\"a\"]}",
       1, "null"},
      {"running without a name", R"({"BackendState":"Running","Self":{},"CertDomains":["a"]})", 0,
       kCannot},
      {"running without certificate domains",
       R"({"BackendState":"Running","Self":{"DNSName":"box."},"CertDomains":[]})", 0, kCannot},
      {"needs a sign-in", R"({"BackendState":"NeedsLogin","AuthURL":"https://login/x"})", 0,
       kCannot},
      {"stopped", R"({"BackendState":"Stopped"})", 0, kCannot},
      {"no status in the output", "tailscale: daemon not running", 1, kCannot},
  };
  for (const auto& c : cases) {
    // Clears the previous case's tool. Removing a file that does not exist is no error, which the
    // first case relies on.
    fs::remove(bin_ / "tailscale");
    if (c.output) fake_tailscale(*c.output, c.status);
    // Atomic because the waiter sets it on the runtime's executor while the test thread reads it.
    std::atomic<bool> rechecked = false;
    boost::asio::co_spawn(
        runtime::Runtime::global().executor(),
        [&rechecked]() -> boost::asio::awaitable<void> {
          co_await relay_bridge::remote_access_recheck().notified();
          rechecked = true;
        },
        boost::asio::detached);
    auto answer = call("remote_access_fix");
    EXPECT_EQ(answer.text, c.answer) << c.name;
    // Ties the two halves of an answer together: "null" must come with ok set, and the refusal
    // text with ok unset.
    EXPECT_EQ(answer.ok, c.answer == "null") << c.name;
    // A recheck wakes only who waits already: the waiter may park after the
    // first call on a loaded machine, so the call is made again, each one
    // answering the same, until one wakes it.
    // Each call runs the fake tailscale.
    nolm::testing::eventually(
        [&] {
          // Checked before calling again, so the command is not run once more after the waiter has
          // woken.
          if (rechecked) return true;
          EXPECT_EQ(call("remote_access_fix").text, c.answer) << c.name;
          return false;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(50));
    EXPECT_TRUE(rechecked) << c.name;
  }
}

TEST(TailscaleStatus, ClassifiesEveryBackendState) {
  using machines::TailscaleReady;
  namespace need = relay_bridge::need;
  // Flattens the diagnosis into one comparable string: "ready" and the name, or else the JSON of
  // what is still needed.
  auto kind = [](const machines::TailscaleDiagnosis& d) -> std::string {
    if (auto* ready = std::get_if<TailscaleReady>(&d)) return "ready " + ready->name;
    return relay_bridge::tailscale_need_value(std::get<relay_bridge::TailscaleNeed>(d)).dump();
  };
  struct Case {
    const char* status;
    // Handed to the classifier as its second argument. It appears in the result for a sign-in or a
    // stopped backend, but "Starting" yields fix false even when this is true, and the https need
    // has no such key.
    bool fix;
    std::string expected;
  } cases[] = {
      {R"({"BackendState":"Running","Self":{"DNSName":"b.ts.net.."},"CertDomains":["b"]})", true,
       "ready b.ts.net"},
      {R"({"BackendState":"Running","CertDomains":["b"]})", true, R"({"kind":"https","url":null})"},
      {R"({"BackendState":"NeedsLogin","AuthURL":"https://l"})", true,
       R"({"fix":true,"kind":"sign_in","url":"https://l"})"},
      {R"({"BackendState":"NeedsMachineAuth","AuthURL":""})", false,
       R"({"fix":false,"kind":"sign_in","url":null})"},
      {R"({"BackendState":"NoState"})", true, R"({"fix":true,"kind":"sign_in","url":null})"},
      {R"({"BackendState":"Stopped"})", true, R"({"fix":true,"kind":"start"})"},
      {R"({"BackendState":"Starting"})", true, R"({"fix":false,"kind":"start"})"},
  };
  // Two details the cases fix: "b.ts.net.." loses both trailing dots, and an empty AuthURL comes
  // out as null, as a missing one does.
  for (const auto& c : cases) {
    auto status = machines::parse_tailscale_json(c.status);
    ASSERT_TRUE(status) << c.status;
    EXPECT_EQ(kind(machines::tailscale_backend_state(*status, c.fix)), c.expected) << c.status;
  }
  // No brace at all gives no status, and neither does an object that is cut off. The last check
  // shows that text in front of the object is skipped.
  EXPECT_FALSE(machines::parse_tailscale_json("no status here"));
  EXPECT_FALSE(machines::parse_tailscale_json("{ cut short"));
  EXPECT_EQ(
      machines::parse_tailscale_json("log line {\"BackendState\":\"Stopped\"}")->backend_state,
      "Stopped");
}

TEST_F(RemoteAccess, TheTokenIsTheServersOwnAndStaysTheSame) {
  auto first = call("remote_access_token");
  auto second = call("remote_access_token");
  ASSERT_TRUE(first.ok) << first.text;
  // regex_match must cover the whole text, so the token is exactly 64 lowercase hex digits between
  // the JSON quotes.
  EXPECT_TRUE(std::regex_match(first.text, std::regex("\"[0-9a-f]{64}\""))) << first.text;
  EXPECT_EQ(first.text, second.text);
  // An exact comparison, so the file holds the bare token without a line break at its end.
  EXPECT_EQ(first.text, "\"" + slurp(home_ / "serve-token") + "\"");
}

TEST_F(RemoteAccess, ArgumentsStatusAndSwitching) {
  // SetUp cleared the state, and a state that was never set answers null instead of an object with
  // on false.
  EXPECT_EQ(call("get_remote_access").text, "null");
  auto wrong = call("set_remote_access", R"({"on":"yes","tailscale":false})");
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.text, nlohmann::json("invalid arguments to set_remote_access: invalid type: "
                                       "string \"yes\", expected a boolean")
                            .dump());
  // Calls the handler directly, past the dispatcher, to reach its own answer for a name it does
  // not know.
  auto extra = runtime::block_on(handle_remote_access_command(
      "remote_access_sixth", json::Value::object(), events::EventSink::global()));
  EXPECT_EQ(extra.text, R"("unknown command remote_access_sixth")");

  // On: stored, announced without an address first.
  {
    // The inner scope ends this capture before the one for switching off begins, so the two lists
    // of events do not mix.
    events::EventCapture events;
    auto on = call("set_remote_access", R"({"on":true,"tailscale":true})");
    ASSERT_TRUE(on.ok) << on.text;
    // The serving task may have told its first trouble already; no address yet.
    auto answered = nlohmann::json::parse(on.text);
    EXPECT_EQ(answered["on"], true) << on.text;
    EXPECT_EQ(answered["tailscale"], true) << on.text;
    EXPECT_TRUE(answered["address"].is_null()) << on.text;
    auto settings = nlohmann::json::parse(slurp(home_ / "settings.json"));
    EXPECT_EQ(settings["remoteAccess"], true);
    EXPECT_EQ(settings["remoteTailscale"], true);
    // Stops the test here, since reading the first element of an empty list would be undefined.
    ASSERT_FALSE(events.events().empty());
    EXPECT_EQ(events.events()[0].name, "remote_access_changed");
    auto first = nlohmann::json::parse(events.events()[0].payload);
    EXPECT_EQ(first["on"], true);
    EXPECT_TRUE(first["address"].is_null());
  }

  events::EventCapture events;
  // Leaves the tailscale key out on purpose; the status below still says true, the value stored by
  // the call before.
  auto off = call("set_remote_access", R"({"on":false})");
  ASSERT_TRUE(off.ok) << off.text;
  // The answer's text keeps this key order, on first and need last, while the event's payload
  // further down is sorted by key.
  const std::string status =
      R"({"on":false,"tailscale":true,"address":null,"error":null,"need":null})";
  EXPECT_EQ(off.text, status);
  EXPECT_EQ(call("get_remote_access").text, status);
  auto settings = nlohmann::json::parse(slurp(home_ / "settings.json"));
  EXPECT_EQ(settings["remoteAccess"], false);
  EXPECT_EQ(settings["remoteTailscale"], true);
  // The switch's own announcement comes last (the task it ended may have
  // told its trouble meanwhile).
  ASSERT_FALSE(events.events().empty());
  EXPECT_EQ(events.events().back().name, "remote_access_changed");
  // The event carries the in-memory value, keys in byte order.
  EXPECT_EQ(events.events().back().payload,
            R"({"address":null,"error":null,"need":null,"on":false,"tailscale":true})");
}

TEST(SetRemoteAccessArgsReading, TheTailscaleChoiceIsOptionalAndTheArrayFormHasTwoElements) {
  struct Case {
    const char* args;
    // For example "true none" for on set and no choice given. An explicit null and a key left out
    // both read as none.
    std::string expected;  // "on tailscale", or the reader's error
  } cases[] = {
      {R"({"on":true})", "true none"},
      {R"({"on":true,"tailscale":null})", "true none"},
      {R"({"on":false,"tailscale":true,"other":[1]})", "false true"},
      {R"([true,null])", "true none"},
      {R"([false,false])", "false false"},
      {R"([true])", "invalid length 1, expected struct Args with 2 elements"},
      {R"([true,null,1])", "invalid length 3, expected fewer elements in array"},
      {R"({"tailscale":true})", "missing field `on`"},
      {R"({"on":true,"tailscale":"yes"})", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    // Reads from a parsed document. An unknown key such as "other" is ignored, but the array form
    // is strict: one element and three elements each fail with their own message.
    auto read = json::from_json<SetRemoteAccessArgs>(nlohmann::json::parse(c.args));
    std::string got = read ? std::string(read->on ? "true " : "false ") +
                                 (read->tailscale ? (*read->tailscale ? "true" : "false") : "none")
                           : read.error().message;
    EXPECT_EQ(got, c.expected) << c.args;
  }
  // A key twice is seen only in the text.
  auto twice = json::from_str<SetRemoteAccessArgs>(R"({"on":true,"on":false})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `on`");
}

TEST_F(RemoteAccess, LeavingTheTailscaleChoiceOutKeepsTheStoredOne) {
  // on stays false in every call of this test, so what changes is the stored choice alone.
  ASSERT_TRUE(call("set_remote_access", R"({"on":false,"tailscale":true})").ok);
  auto kept = call("set_remote_access", R"({"on":false})");
  ASSERT_TRUE(kept.ok) << kept.text;
  EXPECT_EQ(nlohmann::json::parse(kept.text)["tailscale"], true);
  EXPECT_EQ(nlohmann::json::parse(slurp(home_ / "settings.json"))["remoteTailscale"], true);
  // The array form cannot leave an element out, so null is its way of giving no choice, and it
  // must keep the stored value too.
  auto kept_as_array = call("set_remote_access", R"([false,null])");
  ASSERT_TRUE(kept_as_array.ok) << kept_as_array.text;
  EXPECT_EQ(nlohmann::json::parse(kept_as_array.text)["tailscale"], true);
  // The counterpart: an explicit false does replace the stored true, so keeping is tied to the
  // missing choice.
  ASSERT_TRUE(call("set_remote_access", R"([false,false])").ok);
  EXPECT_EQ(nlohmann::json::parse(slurp(home_ / "settings.json"))["remoteTailscale"], false);
}

// A real nolm-serve with the fake Tailscale on its PATH, asked over its
// WebSocket as the settings page asks.
TEST(RemoteAccessOverTheLink, StatusAndFixWithTheFakeTailscale) {
  TempDir scratch;
  const fs::path home = scratch / "home";
  const fs::path tool = scratch / "tailscale";
  fs::create_directories(home);
  fs::create_directories(tool);
  // Written before the server starts, so the values are its stored settings from the first request
  // on: off, with Tailscale chosen.
  write_file(home / "settings.json", R"({"remoteAccess":false,"remoteTailscale":true})");
  // The fake's directory comes first in PATH and so wins over an installed tool.
  // FAKE_TAILSCALE_DIR names the directory in which this test writes the status and later finds
  // the list of calls.
  auto server = nolm::testing::start_program(
      "nolm-serve", {},
      nolm::testing::environment_with(
          {{"NOLM_HOME", home.string()},
           {"FAKE_TAILSCALE_DIR", tool.string()},
           {"PATH", std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_tailscale:/usr/bin:/bin"}}),
      scratch / "server.err");
  // The port and the token are read only after this line has appeared; the port is parsed from the
  // same output.
  ASSERT_TRUE(server.wait_for_output("listening on")) << server.stderr_text();
  const auto port = *nolm::testing::announced_port(server.stderr_text());
  const std::string token = slurp(home / "serve-token");
  // Sets the status the fake reports, sends both commands over one connection plan and sorts the
  // replies by id: 1 is get_remote_access, 2 is remote_access_fix.
  auto answers = [&](const char* status) {
    write_file(tool / "status.json", status);
    std::map<int, nlohmann::json> by_id;
    for (auto& frame : nolm::testing::call_together(
             port, token, {{"get_remote_access", nullptr}, {"remote_access_fix", nullptr}},
             scratch / "plan.json")) {
      // Frames without an id answer neither command and are left out.
      if (frame.contains("id")) by_id[frame["id"].get<int>()] = frame;
    }
    return by_id;
  };
  auto ready = answers(R"({"BackendState":"Running","Self":{"DNSName":"box.ts.net."},)"
                       R"("CertDomains":["box.ts.net"]})");
  // Both sides are parsed JSON, so the order of the keys does not matter here, unlike in the text
  // comparisons above.
  EXPECT_EQ(ready[1]["ok"], nlohmann::json::parse(R"({"on":false,"tailscale":true,"address":null,)"
                                                  R"("error":null,"need":null})"))
      << ready[1].dump();
  // contains has to be asked first: operator[] on a missing key would insert a null, and an error
  // reply would then pass as a null answer.
  EXPECT_TRUE(ready[2].contains("ok") && ready[2]["ok"].is_null()) << ready[2].dump();
  auto stopped = answers(R"({"BackendState":"Stopped"})");
  EXPECT_EQ(stopped[2]["err"], "Nolm can't do this one here") << stopped[2].dump();
  // Shows that the server really ran the tool with these arguments and did not answer without
  // asking it.
  EXPECT_NE(slurp(tool / "calls").find("status --json"), std::string::npos);
}

TEST_F(RemoteAccess, TheQrCodeCarriesThePairingLink) {
  // No state is set yet, so there is no address to put into a link and the command must refuse.
  auto early = call("remote_access_qr");
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.text, R"("Remote access has no address yet")");

  // The state is set by hand, which gives the command an address without any serving or Tailscale
  // behind it.
  relay_bridge::RemoteAccessState state;
  state.on = true;
  state.address = "https://box.tail.ts.net";
  relay_bridge::set_remote_access_state(state);
  auto answer = call("remote_access_qr");
  ASSERT_TRUE(answer.ok) << answer.text;
  // Has to be taken before PATH is replaced below; a name worked out afterwards could differ from
  // the one inside the code.
  const std::string name = shared::machine_display_name();  // as the call saw PATH
  std::string svg = nlohmann::json::parse(answer.text).get<std::string>();
  std::smatch width;
  ASSERT_TRUE(std::regex_search(svg, width, std::regex("width=\"([0-9]+)\""))) << svg;
  EXPECT_GE(std::stoi(width[1]), 176);
  // Background and modules must both carry an explicit colour, white and black.
  EXPECT_NE(svg.find("fill=\"#fff\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#000\""), std::string::npos);

  // Read back the way a phone would: rasterised, then decoded.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  write_file(scratch_ / "qr.svg", svg);
  // rsvg-convert and zbarimg must be installed in /usr/bin or /bin. Without them the shell returns
  // a nonzero status and the test fails instead of being skipped.
  ASSERT_EQ(std::system(("rsvg-convert -o " + (scratch_ / "qr.png").string() + " " +
                         (scratch_ / "qr.svg").string())
                            .c_str()),
            0);
  // Only QR codes: the other symbologies' scanners now and then read a
  // phantom code into the pattern of a token's modules.
  ASSERT_EQ(std::system(("zbarimg -q --raw -Sdisable -Sqrcode.enable " +
                         (scratch_ / "qr.png").string() + " > " + (scratch_ / "qr.txt").string())
                            .c_str()),
            0);
  std::string token = slurp(home_ / "serve-token");
  // zbarimg ends each decoded code with a line break, hence the one added here. The comparison
  // covers address, token and machine name together.
  EXPECT_EQ(slurp(scratch_ / "qr.txt"),
            shared::connect_link("https://box.tail.ts.net", token, name) + "\n");
  EXPECT_EQ(shared::connect_link("https://box.tail.ts.net", token, "n")
                .rfind("nolm://connect?url=wss%3A%2F%2F", 0),
            0u)
      << shared::connect_link("https://box.tail.ts.net", token, "n");
}

}  // namespace
}  // namespace nolm::server
