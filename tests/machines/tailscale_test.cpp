// The Tailscale tool as this program drives it, against the fake in
// tests/peers/fake_tailscale (on PATH, with a recording sudo beside it),
// which each case steers through the files of its own folder.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "machines/tailscale.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/eventually.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::machines {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolm::testing::eventually;
using nolm::testing::ScopedEnv;
using nolm::testing::slurp;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// Checks the readers of the tool's output on literal text first, then runs whole calls against a
// fake executable found through PATH. A fixture gives each of those tests its own folders and
// environment. The test writes mode and status files before a call, runs the call to its end with
// runtime::block_on, then reads back what the fake recorded: its arguments, its pid, the served
// target. Because the files steer the next run, a file left from one step still counts in the
// following one unless it is overwritten or removed. Two helpers flatten the result variants to
// text so that tables can hold plain expected strings.
const std::string kFakeDir = std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_tailscale";

// Flattens a diagnosis to one comparable string. The "ready " prefix keeps a name apart from a
// need, which is dumped as compact JSON, so the expected strings must match its key order and
// spacing exactly.
std::string need_text(const TailscaleDiagnosis& d) {
  if (auto* ready = std::get_if<TailscaleReady>(&d)) return "ready " + ready->name;
  return relay_bridge::tailscale_need_value(std::get<relay_bridge::TailscaleNeed>(d)).dump();
}

// The three outcomes stay distinct: a fixed word, a prefixed message, or the JSON of a need. The
// last line relies on the two tests above it, since std::get throws if the variant holds another
// type.
std::string outcome_text(const ServeOutcome& o) {
  if (std::holds_alternative<Serving>(o)) return "serving";
  if (auto* failed = std::get_if<ServeFailed>(&o)) return "failed " + failed->message;
  return relay_bridge::tailscale_need_value(std::get<relay_bridge::TailscaleNeed>(o)).dump();
}

// Signal 0 delivers nothing and only asks whether the process exists. The check for a positive pid
// matters because kill treats 0 and negative numbers as process groups. A process that has ended
// but is not yet reaped still counts as alive, so tests wait for false with eventually.
bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Each output goes through the parser and then the state table. "Running" is ready only with a
// name left after its trailing dots are dropped and at least one certificate domain: "b.ts.net.."
// gives "b.ts.net", while ".." leaves nothing and becomes the https need.
TEST(TailscaleStatusReading, TheStrictReaderAndTheBackendStateTable) {
  struct Case {
    const char* output;
    // Handed to tailscale_backend_state, which mostly repeats it in the need. "Starting" is the
    // exception: the row passes true and expects "fix":false.
    bool fix;
    std::string expected;  // "none" when the output does not read
  } cases[] = {
      {R"({"BackendState":"Running","Self":{"DNSName":"b.ts.net.."},"CertDomains":["b"]})", true,
       "ready b.ts.net"},
      {R"({"BackendState":"Running","CertDomains":["b"]})", true, R"({"kind":"https","url":null})"},
      {R"({"BackendState":"Running","Self":null,"CertDomains":["b"]})", true,
       R"({"kind":"https","url":null})"},
      {R"({"BackendState":"Running","Self":{"DNSName":"b."},"CertDomains":[]})", true,
       R"({"kind":"https","url":null})"},
      {R"({"BackendState":"Running","Self":{"DNSName":"b."},"CertDomains":null})", true,
       R"({"kind":"https","url":null})"},
      {R"({"BackendState":"Running","Self":{"DNSName":".."},"CertDomains":["b"]})", true,
       R"({"kind":"https","url":null})"},
      {R"({"BackendState":"NeedsLogin","AuthURL":"https://l"})", true,
       R"({"fix":true,"kind":"sign_in","url":"https://l"})"},
      {R"({"BackendState":"NeedsLogin","AuthURL":""})", true,
       R"({"fix":true,"kind":"sign_in","url":null})"},
      {R"({"BackendState":"NeedsMachineAuth"})", false,
       R"({"fix":false,"kind":"sign_in","url":null})"},
      {R"({"BackendState":"NoState"})", true, R"({"fix":true,"kind":"sign_in","url":null})"},
      {R"({"BackendState":"Stopped"})", true, R"({"fix":true,"kind":"start"})"},
      {R"({"BackendState":"Stopped"})", false, R"({"fix":false,"kind":"start"})"},
      {R"({"BackendState":"Starting"})", true, R"({"fix":false,"kind":"start"})"},
      // What surrounds the status.
      {"Warning: client version differs\n{\"BackendState\":\"Stopped\"}\n", true,
       R"({"fix":true,"kind":"start"})"},
      {"{\"BackendState\":\"Stopped\"}\nsomething after", true, "none"},
      {"no status here", true, "none"},
      {"{ cut short", true, "none"},
      // The record read strictly: other keys skipped, wrong types and a
      // repeated key refused, the array form taken.
      {R"({"BackendState":"Stopped","Peer":{"x":1},"Version":"1.2"})", true,
       R"({"fix":true,"kind":"start"})"},
      {R"({"BackendState":5})", true, "none"},
      {R"({"BackendState":"Stopped","BackendState":"Running"})", true, "none"},
      {R"({"BackendState":"Running","Self":{"DNSName":"a.","DNSName":"b."},"CertDomains":["a"]})",
       true, "none"},
      {R"({"BackendState":"Running","Self":{"DNSName":"a."},"CertDomains":"a"})", true, "none"},
      {R"(["Running","",["box.ts.net."],["box.ts.net"]])", true, "none"},  // "{" first
      {R"({"BackendState":"Running","Self":["box.ts.net."],"CertDomains":["box.ts.net"]})", true,
       "ready box.ts.net"},
  };
  for (const auto& c : cases) {
    // An output that does not read has no status to judge, so the next line turns it into "none"
    // instead of dereferencing it.
    auto status = parse_tailscale_json(c.output);
    EXPECT_EQ(status ? need_text(tailscale_backend_state(*status, c.fix)) : "none", c.expected)
        << c.output;
  }
}

// Covers the small text helpers one after another, without a fake tool: each takes its input as an
// argument, apart from operator_user, which reads the environment.
TEST(TailscaleHelpers, ServeTargetsSignInAddressesPermissionsAndFirstLines) {
  const auto serve = [](const char* text) { return nlohmann::json::parse(text); };
  const char* host = "box.tail.ts.net";
  // The target is looked up under the host with ":443" added and then under the path "/". Both
  // must match, as the cases for another host and for "/api" show by giving nothing.
  EXPECT_EQ(
      serve_proxy_target(
          serve(
              R"({"Web":{"box.tail.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:7317"}}}}})"),
          host),
      "http://127.0.0.1:7317");
  // A "Proxy" that is not a string comes back as its JSON text, so the number 8080 gives "8080".
  // This lets a caller still show what holds the address.
  EXPECT_EQ(
      serve_proxy_target(
          serve(R"({"Web":{"box.tail.ts.net:443":{"Handlers":{"/":{"Proxy":8080}}}}})"), host),
      "8080");
  // A root handler without "Proxy" still occupies the address, so the whole handler is returned as
  // compact JSON rather than nothing.
  EXPECT_EQ(
      serve_proxy_target(
          serve(R"({"Web":{"box.tail.ts.net:443":{"Handlers":{"/":{"Path":"/srv"}}}}})"), host),
      R"({"Path":"/srv"})");
  EXPECT_EQ(serve_proxy_target(serve(R"({"TCP":{}})"), host), std::nullopt);
  EXPECT_EQ(serve_proxy_target(
                serve(R"({"Web":{"other.ts.net:443":{"Handlers":{"/":{"Proxy":"x"}}}}})"), host),
            std::nullopt);
  EXPECT_EQ(
      serve_proxy_target(
          serve(R"({"Web":{"box.tail.ts.net:443":{"Handlers":{"/api":{"Proxy":"x"}}}}})"), host),
      std::nullopt);

  const std::string prefix(kTailscaleLoginPrefix);
  // Pins the length of the prefix, since the cases below are built from it and would still agree
  // with each other if it were cut short.
  ASSERT_EQ(prefix.size(), 28u);
  EXPECT_EQ(tailscale_login_url("To authenticate, visit:\n\n\t" + prefix + "a/12ab\n"),
            prefix + "a/12ab");
  // The first word that starts with the prefix wins, and it ends at white space: the text holds
  // two addresses and only the one ending in "x" is returned.
  EXPECT_EQ(tailscale_login_url("go to " + prefix + "x now, or " + prefix + "y"), prefix + "x");
  // The prefix alone, with nothing after it, already counts as an address.
  EXPECT_EQ(tailscale_login_url("just " + prefix), prefix);
  // Neither word qualifies: the first leaves the prefix after "tailscale.co", and the second
  // begins with a bracket, so the prefix is not at the start of the word.
  EXPECT_EQ(tailscale_login_url("https://login.tailscale.co/a/1 and (" + prefix + "z)"),
            std::nullopt);

  // A word split over pieces is found once its start is in.
  LoginUrlScanner scanner;
  // Only 18 of the prefix's 28 characters have arrived, so the scanner cannot answer yet and has
  // to keep the unfinished word.
  EXPECT_FALSE(scanner.feed("visit: https://login.tail"));
  EXPECT_EQ(scanner.feed("scale.com/a/9"), prefix + "a/9");
  // Once found, the first address stays the answer, even when a later piece brings another.
  EXPECT_EQ(scanner.feed(" " + prefix + "later"), prefix + "a/9");
  LoginUrlScanner long_word;
  // A word far longer than any address must not make the scanner forget that it is still inside a
  // word. The next piece starts with the prefix but follows no white space, so it is refused; the
  // space in the third piece starts a new word.
  EXPECT_FALSE(long_word.feed(std::string(5000, 'x')));
  EXPECT_FALSE(long_word.feed(prefix + "glued-on"));  // still the one long word
  EXPECT_EQ(long_word.feed(" " + prefix + "a/1"), prefix + "a/1");

  // Each text holds a different sign of refusal, the first in capitals, so the match ignores case.
  for (const char* denied :
       {"ACCESS DENIED: serve config", "open: permission denied",
        "run tailscale set --operator=$USER", "Use 'sudo tailscale serve' instead"}) {
    EXPECT_TRUE(tailscale_permission_denied(denied)) << denied;
  }
  // The bare word "sudo" is not enough; the tool's own advice names the command to run with it.
  EXPECT_FALSE(tailscale_permission_denied("use sudo, it says"));

  // Lines holding only white space are skipped, and the chosen line loses its tabs, spaces and
  // carriage return at both ends.
  EXPECT_EQ(first_output_line("\r\n  \n\t message here \r\nnext", "fallback"), "message here");
  // Output made only of white space counts as empty, so the caller's fallback is used.
  EXPECT_EQ(first_output_line(" \n\n\t\r\n", "tailscale serve failed"), "tailscale serve failed");
  EXPECT_EQ(first_output_line("", "fallback"), "fallback");

  {
    // USER wins when both are set. Each case has a block of its own so that its two settings end
    // before the next pair begins.
    ScopedEnv user("USER", "ada");
    ScopedEnv username("USERNAME", "bob");
    EXPECT_EQ(operator_user(), "ada");
  }
  {
    ScopedEnv user("USER", nullptr);
    ScopedEnv username("USERNAME", "bob");
    EXPECT_EQ(operator_user(), "bob");
  }
  {
    ScopedEnv user("USER", nullptr);
    ScopedEnv username("USERNAME", nullptr);
    // With neither variable the answer is an empty string, not a failure.
    EXPECT_EQ(operator_user(), "");
  }
}

// Base for the tests that start the fake. Its environment is set by member initialisers, so it is
// in place before SetUp and the test body run.
class FakeTailscale : public ::testing::Test {
 protected:
  // By now NOLM_HOME names this test's folder, so the data directory is forgotten here for the
  // next lookup to start from the new value. TearDown forgets it again for whichever test follows.
  void SetUp() override {
    fs::create_directories(home_);
    store::forget_data_dir_for_tests();
  }
  void TearDown() override {
    // A "tailscale up" kept for its sign-in ends with a later one; end the
    // last one here so none outlives the test.
    if (auto pid = pending_sign_in_pid()) ::kill(*pid, SIGKILL);
    // The pid file also covers a run that is not the kept sign-in, such as a serve in "hang" mode,
    // if a failed check ended the test early.
    if (fs::exists(dir_ / "pid")) ::kill(std::stoi(slurp(dir_ / "pid")), SIGKILL);
    store::forget_data_dir_for_tests();
  }
  // Writes one of the fake's steering files, replacing what an earlier step put there.
  void set(const std::string& file, const std::string& text) { write_file(dir_ / file, text); }
  // One entry for each recorded run, in order, holding its arguments. No file means nothing ran,
  // which reads as an empty list.
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::istringstream in(fs::exists(dir_ / "calls") ? slurp(dir_ / "calls") : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Starts a fresh record between steps of one test. Removing a file that is not there is no
  // error, so this needs no earlier call.
  void forget_calls() { fs::remove(dir_ / "calls"); }
  // The result has two layers: the outer one says whether the command failed, the inner one
  // whether an address was seen. "none" is therefore a success without an address, not an error.
  std::string up_text(const Result<std::optional<std::string>>& up) {
    if (!up) return "error " + up.error();
    return *up ? "url " + **up : "none";
  }

  // Declaration order matters from here on: members are built from top to bottom, the paths need
  // scratch_, and the environment settings need the paths. They are destroyed in reverse, so the
  // environment settings end before the folder goes.
  TempDir scratch_;
  fs::path dir_ = scratch_ / "tailscale";
  fs::path home_ = scratch_ / "home";
  ScopedEnv home_env_{"NOLM_HOME", home_.c_str()};
  ScopedEnv dir_env_{"FAKE_TAILSCALE_DIR", dir_.c_str()};
  // The fake's folder comes first so that its tailscale and sudo are found before any in the
  // system folders, which stay on PATH for the ordinary commands.
  ScopedEnv path_env_{"PATH", (kFakeDir + ":/usr/bin:/bin").c_str()};
  // The value is not the point: the initialiser creates the fake's folder during construction, so
  // files can be written there from the first line of a test.
  bool made_ = fs::create_directories(dir_);
};

TEST_F(FakeTailscale, TheDnsNameOfThisMachine) {
  struct Case {
    std::optional<std::string> warning;
    std::string status;
    std::optional<std::string> expected;
  } cases[] = {
      {{},
       R"({"BackendState":"Running","Self":{"DNSName":"box.tail.ts.net."}})",
       "box.tail.ts.net"},
      {"Warning: this client is newer than the daemon\n",
       R"({"BackendState":"Running","Self":{"DNSName":"box.tail.ts.net."}})", "box.tail.ts.net"},
      {{}, R"({"BackendState":"Running","Self":{"DNSName":"box.ts.net.."}})", "box.ts.net"},
      {{}, R"({"BackendState":"Running","Self":{"DNSName":"..."}})", std::nullopt},
      {{}, R"({"BackendState":"Running","Self":{"DNSName":""}})", std::nullopt},
      {{}, R"({"BackendState":"Running","Self":null})", std::nullopt},
      {{}, R"({"BackendState":"NeedsLogin"})", std::nullopt},
  };
  for (const auto& c : cases) {
    // The warning file would otherwise last into the following cases, since only some rows write
    // one.
    fs::remove(dir_ / "warning");
    if (c.warning) set("warning", *c.warning);
    set("status.json", c.status);
    EXPECT_EQ(runtime::block_on(tailscale_dns_name()), c.expected) << c.status;
  }
  // Read whatever the exit status.
  set("status.exit", "1");
  set("status.json", R"({"Self":{"DNSName":"box.ts.net."}})");
  // The exit status is 1 and this JSON has no "BackendState", yet the name is read: this lookup
  // needs neither success nor a state.
  EXPECT_EQ(runtime::block_on(tailscale_dns_name()), "box.ts.net");
  // Drops the fake's folder from PATH. The check relies on /usr/bin and /bin holding no tailscale
  // of their own.
  ScopedEnv no_tool("PATH", "/usr/bin:/bin");
  EXPECT_EQ(runtime::block_on(tailscale_dns_name()), std::nullopt);
}

TEST_F(FakeTailscale, UpAnswersTheSignInAddressAndKeepsTheProcessUntilTheNextUp) {
  set("up", "url");
  // Taken to show that the address ends the wait: the process goes on running, so waiting for its
  // exit would use up the whole 10 seconds.
  const auto started = std::chrono::steady_clock::now();
  auto first = runtime::block_on(tailscale_up(10s));
  EXPECT_EQ(up_text(first), "url https://login.tailscale.com/a/1f2e3d4c");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const auto first_pid = pending_sign_in_pid();
  ASSERT_TRUE(first_pid);
  EXPECT_TRUE(alive(*first_pid));
  // The fake writes its own pid, so equality shows that the slot holds the tool itself and not
  // some process wrapped around it.
  EXPECT_EQ(slurp(dir_ / "pid"), std::to_string(*first_pid) + "\n");

  // A second up takes the slot and ends the first.
  auto second = runtime::block_on(tailscale_up(10s));
  EXPECT_EQ(up_text(second), "url https://login.tailscale.com/a/1f2e3d4c");
  ASSERT_TRUE(pending_sign_in_pid());
  EXPECT_NE(*pending_sign_in_pid(), *first_pid);
  // Ending the first process may take a moment after the second call returns, so its death is
  // polled for. The new one must be alive at once.
  EXPECT_TRUE(eventually([&] { return !alive(*first_pid); }));
  EXPECT_TRUE(alive(*pending_sign_in_pid()));

  // Silence within the limit: none, the process kept running.
  set("up", "silent");
  // The limit bounds only the wait, not the life of the process: a sign-in that prints late can
  // still be completed.
  auto silent = runtime::block_on(tailscale_up(300ms));
  EXPECT_EQ(up_text(silent), "none");
  ASSERT_TRUE(pending_sign_in_pid());
  EXPECT_TRUE(alive(*pending_sign_in_pid()));
  // The fake writes its pid once it runs, which a loaded machine can put
  // after the 300 ms wait.
  const std::string kept = std::to_string(*pending_sign_in_pid()) + "\n";
  EXPECT_TRUE(eventually([&] { return slurp(dir_ / "pid") == kept; })) << slurp(dir_ / "pid");

  // Modes in which the command ends by itself before the limit. A clean exit needs no address, a
  // failure reports its output, and a silent failure gets the fixed text "tailscale up failed".
  struct Case {
    const char* mode;
    std::string expected;
  } ended[] = {
      {"ok", "none"},
      {"fail", "error backend error: cannot reach control"},
      {"fail-quiet", "error tailscale up failed"},
  };
  for (const auto& c : ended) {
    set("up", c.mode);
    EXPECT_EQ(up_text(runtime::block_on(tailscale_up(10s))), c.expected) << c.mode;
  }
  ScopedEnv no_tool("PATH", "/usr/bin:/bin");
  // A tool that cannot be found has a message of its own, apart from that of a failed run.
  EXPECT_EQ(up_text(runtime::block_on(tailscale_up(10s))), "error Tailscale is not installed");
}

TEST_F(FakeTailscale, ServeRecognisesItsOwnMappingAndLeavesOthersAlone) {
  const std::string host = "box.tail.ts.net";
  // Builds the status in which the root path of the host on port 443 proxies to the given target,
  // the one place tailscale_serve compares.
  auto serving = [&](const std::string& target) {
    return R"({"Web":{"box.tail.ts.net:443":{"Handlers":{"/":{"Proxy":")" + target + R"("}}}}})";
  };
  const fs::path record = home_ / "tailscale-serve";
  set("serve", "ok");

  // Already serving exactly the target: nothing run, the record untouched.
  set("serve.json", serving("http://127.0.0.1:7317"));
  // Deliberately not a target, so that any rewrite of the record would show in the check below.
  write_file(record, "kept as it was");
  EXPECT_EQ(outcome_text(runtime::block_on(tailscale_serve(host, 7317))), "serving");
  // The status query alone: a mapping that already fits must not be served a second time.
  EXPECT_EQ(calls(), std::vector<std::string>{"serve status --json"});
  EXPECT_EQ(slurp(record), "kept as it was");

  // An earlier target of ours: served again, the record rewritten.
  forget_calls();
  write_file(record, "  http://127.0.0.1:7000\n\n");
  set("serve.json", serving("http://127.0.0.1:7000"));
  // The served target, port 7000, differs from the wanted 7317 but equals the record, which is
  // what proves it ours and allows replacing it.
  EXPECT_EQ(outcome_text(runtime::block_on(tailscale_serve(host, 7317))), "serving");
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"serve status --json",
                                      "serve --bg --yes --https=443 http://127.0.0.1:7317"}));
  EXPECT_EQ(slurp(dir_ / "served"), "http://127.0.0.1:7317");
  EXPECT_EQ(slurp(record), "http://127.0.0.1:7317\n");

  // The same earlier target with no record: someone else's.
  forget_calls();
  // The served status still names port 7000. Only the proof of ownership is gone, so the same call
  // must now leave the mapping alone.
  fs::remove(record);
  EXPECT_EQ(outcome_text(runtime::block_on(tailscale_serve(host, 7317))),
            R"({"kind":"taken","target":"http://127.0.0.1:7000"})");
  EXPECT_EQ(calls(), std::vector<std::string>{"serve status --json"});
  // A refused call must not write a record, or the next one would take the foreign mapping for its
  // own.
  EXPECT_FALSE(fs::exists(record));

  // A "Proxy" that is no string is compared as its JSON text, and a handler
  // that is no proxy as the handler's.
  set("serve.json", R"({"Web":{"box.tail.ts.net:443":{"Handlers":{"/":{"Proxy":7317}}}}})");
  EXPECT_EQ(outcome_text(runtime::block_on(tailscale_serve(host, 7317))),
            R"({"kind":"taken","target":"7317"})");
  set("serve.json", R"({"Web":{"box.tail.ts.net:443":{"Handlers":{"/":{"Path":"/srv"}}}}})");
  EXPECT_EQ(outcome_text(runtime::block_on(tailscale_serve(host, 7317))),
            R"({"kind":"taken","target":"{\"Path\":\"/srv\"}"})");

  // Nothing served yet: served, and recorded.
  forget_calls();
  set("serve.json", "{}");
  EXPECT_EQ(outcome_text(runtime::block_on(tailscale_serve(host, 7400))), "serving");
  // The status query comes first in the record, so the serving command is the last entry.
  EXPECT_EQ(calls().back(), "serve --bg --yes --https=443 http://127.0.0.1:7400");
  EXPECT_EQ(slurp(record), "http://127.0.0.1:7400\n");

  ScopedEnv no_tool("PATH", "/usr/bin:/bin");
  EXPECT_EQ(outcome_text(runtime::block_on(tailscale_serve(host, 7317))),
            R"({"fix":false,"kind":"install"})");
}

TEST_F(FakeTailscale, AFailedServeSaysWhatTheUserCanDo) {
  // Fixes the name that the "denied" row expects in its operator need.
  ScopedEnv user("USER", "ada");
  set("serve.json", "{}");
  // Each mode makes the fake fail in another way. An address in the output becomes the https need,
  // and "https-denied" expects that address too rather than the operator need. Output that fits no
  // known case is passed on as the failure's message.
  struct Case {
    const char* mode;
    std::string expected;
  } cases[] = {
      {"https", R"({"kind":"https","url":"https://login.tailscale.com/f/serve?node=n1"})"},
      {"https-denied", R"({"kind":"https","url":"https://login.tailscale.com/f/serve?node=n2"})"},
      {"denied", R"({"kind":"operator","user":"ada"})"},
      {"fail", "failed error: something else went wrong"},
  };
  for (const auto& c : cases) {
    set("serve", c.mode);
    EXPECT_EQ(outcome_text(runtime::block_on(tailscale_serve("box.ts.net", 7317))), c.expected)
        << c.mode;
  }
  // No failed attempt may leave a record, since a record claims the mapping as this program's own.
  EXPECT_FALSE(fs::exists(home_ / "tailscale-serve"));

  // One that prints its address and then waits is cut at the limit and
  // still read.
  set("serve", "hang");
  const auto started = std::chrono::steady_clock::now();
  // The third argument shortens the limit to 500 ms. What was printed before the cut is still
  // searched for an address.
  EXPECT_EQ(outcome_text(runtime::block_on(tailscale_serve("box.ts.net", 7317, 500ms))),
            R"({"kind":"https","url":"https://login.tailscale.com/f/serve?node=n3"})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const int hung = std::stoi(slurp(dir_ / "pid"));
  // Unlike a kept sign-in, a serve that reaches its limit is ended.
  EXPECT_TRUE(eventually([&] { return !alive(hung); }));
}

TEST_F(FakeTailscale, RunsKeepAllTheOutputOfBothStreams) {
  const fs::path tool = scratch_ / "chatty";
  // Prints three million letters, far more than a pipe holds, so the output must be read while the
  // tool runs or the tool would block. The space before the address matters: without it the
  // address would be glued to the letters and not start a word.
  write_file(tool,
             "#!/bin/sh\n/usr/bin/head -c 3000000 /dev/zero | /usr/bin/tr '\\0' 'a'\n"
             "echo ' https://login.tailscale.com/a/late'\necho fine >&2\nexit 3\n");
  ::chmod(tool.c_str(), 0755);
  auto ran = runtime::block_on(run_tailscale(tailscale_command(tool, false, {}), 20s));
  ASSERT_TRUE(ran) << ran.error();
  // A nonzero exit, here 3, is still a completed run: the result holds a value with success false
  // and the text kept.
  EXPECT_FALSE(ran->success);
  const std::string tail = " https://login.tailscale.com/a/late\nfine\n";
  // The tail has 41 characters, so nothing may be lost or added around a total of 3000041.
  EXPECT_EQ(ran->text.size(), 3000000 + tail.size());
  EXPECT_TRUE(ran->text.ends_with("aaa" + tail));
  EXPECT_EQ(tailscale_login_url(ran->text), "https://login.tailscale.com/a/late");

  auto missing =
      runtime::block_on(run_tailscale(tailscale_command(scratch_ / "absent", false, {}), 5s));
  // Failing to start at all is the error case, unlike a run that exits badly.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("could not run tailscale: ")) << missing.error();
  // The message must not carry the path of the tool, whose last part is "absent".
  EXPECT_EQ(missing.error().find("absent"), std::string::npos) << missing.error();
}

// Standard error is read as the continuation of standard output: a word,
// or a character, may begin in one and end in the other.
TEST_F(FakeTailscale, RunsReadBothStreamsAsOneText) {
  // The pieces are printf formats placed inside single quotes in a shell script, hence the doubled
  // backslashes. They must hold no single quote and no stray percent sign.
  struct Case {
    const char* out;
    const char* err;
    const char* output;
    std::optional<std::string> url;
  } cases[] = {
      {"visit https://login.tail", "scale.com/a/split\\n",
       "visit https://login.tailscale.com/a/split\n", "https://login.tailscale.com/a/split"},
      {"visit https://login.tailscale.com/a/x", "yz\\n",
       "visit https://login.tailscale.com/a/xyz\n", "https://login.tailscale.com/a/xyz"},
      {"nothing here\\n", "https://login.tailscale.com/a/e\\n",
       "nothing here\nhttps://login.tailscale.com/a/e\n", "https://login.tailscale.com/a/e"},
      {"caf\\303", "\\251\\n", "caf\u00e9\n", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new file for each case, split0, split1 and so on, so no script is rewritten after it has
    // run.
    const fs::path tool = scratch_ / ("split" + std::to_string(n++));
    write_file(tool, std::string("#!/bin/sh\nprintf '") + c.out + "'\nprintf '" + c.err +
                         "' >&2\nexit 1\n");
    ::chmod(tool.c_str(), 0755);
    auto ran = runtime::block_on(run_tailscale(tailscale_command(tool, false, {}), 20s));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_FALSE(ran->success);
    EXPECT_EQ(ran->text, c.output) << c.out;
    // In the second row standard output already ends in a complete-looking address, "a/x";
    // searching it alone would miss the "yz" from standard error.
    EXPECT_EQ(tailscale_login_url(ran->text), c.url) << c.out;
  }
}

TEST_F(FakeTailscale, AnElevatedRunGoesThroughSudoWithoutAPrompt) {
  ScopedEnv user("USER", "ada");
  auto tool = find_tailscale();
  // Stops the test if the fake is not the tool found, since the path is dereferenced below and run
  // through sudo.
  ASSERT_EQ(tool, fs::path(kFakeDir) / "tailscale");
  // The second argument asks for elevation; the other direct runs pass false.
  auto ran = runtime::block_on(
      run_tailscale(tailscale_command(*tool, true, {"set", "--operator=" + operator_user()}), 10s));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->success) << ran->text;
  // The "-n" makes sudo fail instead of asking for a password, which nobody could type here. The
  // tool is named by its full path, not left to sudo's own search.
  EXPECT_EQ(slurp(dir_ / "sudo"), "-n " + tool->string() + " set --operator=ada\n");
  // Shows that the command behind sudo really ran, not only that sudo was called.
  EXPECT_EQ(slurp(dir_ / "operator"), "ada");
  // Without TAILSCALE_BE_CLI the fake refuses: every command carries it.
  EXPECT_EQ(calls(), std::vector<std::string>{"set --operator=ada"});
}

}  // namespace
}  // namespace nolm::machines
