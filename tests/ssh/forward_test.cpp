// The probe's marker reader, the collected standard error, terminal line
// cleaning, and the probe and remote-script runs against a recording
// stand-in of ssh that prints what the test wrote for it.
#include "ssh/forward.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/event_sink.h"
#include "fake_tools.h"
#include "support/git_repo.h"

namespace nolm::ssh {
namespace {

using nolm::testing::run;
using nolm::testing::write_file;
using testing::FakeTools;

// Checks the probe in two layers: its line reader and text cleaners are called directly, then
// open_ssh_tunnel and run_remote_script run whole against a fake ssh script. A reading goes line
// by line through take until one line settles the outcome, and Read keeps that outcome with the
// stages reported on the way. In the runs, the fake's output is set first, then ssh is started,
// then results and recorded calls are compared. Those calls add up within one FakeTools, so later
// checks count on from earlier ones.
struct Read {
  std::string outcome;  // "token:x", "problem:w", "ended", "ended:text", "-" (still reading)
  std::vector<ConnectStage> stages;
  ProbeReading reading;
};

// Feeds the lines in order and stops at the first one for which take returns an outcome, so a
// token after "stopped" is not read. Running out of lines plays the end of ssh's output; the
// outcome is then "ended", with the failure text if a "failed" line had opened one.
Read read_lines(const std::vector<std::string>& lines) {
  Read r;
  StageReporter report = [&](ConnectStage s) { r.stages.push_back(s); };
  for (const auto& line : lines) {
    if (auto o = r.reading.take(line, report)) {
      if (auto* t = std::get_if<probe::Token>(&*o)) r.outcome = "token:" + t->token;
      if (auto* p = std::get_if<probe::Problem>(&*o)) r.outcome = "problem:" + p->word;
      return r;
    }
  }
  r.outcome = r.reading.failure ? "ended:" + *r.reading.failure : "ended";
  return r;
}

// A marker has to start the line in capitals and carry a known word, so a leading blank or lower
// case makes it plain text. After "failed", what follows is collected as the failure text, even a
// line that looks like a token.
TEST(ProbeReader, MarkerLines) {
  // The oversize limit is about a missing line end: 4096 bytes without a newline are refused,
  // while 4095 bytes and a newline, 4096 in all, are passed over as a banner.
  struct Case {
    std::vector<std::string> lines;
    std::string outcome;
  } cases[] = {
      {{"NOLM-SSH hello\n", "NOLM-SSH token abc\n"}, "token:abc"},
      {{"banner\n", "NOLM-SSH hello \r\n", "NOLM-SSH token  abc  \r\n"}, "token:abc"},
      {{"NOLM-SSH token\n"}, "token:"},
      {{"NOLM-SSH token   \n"}, "token:"},
      {{"NOLM-SSH missing\n"}, "problem:missing"},
      {{"NOLM-SSH notoken\n"}, "problem:notoken"},
      {{"NOLM-SSH hello\n", "NOLM-SSH stopped\n", "NOLM-SSH token t\n"}, "problem:stopped"},
      {{" NOLM-SSH token abc\n", "NOLM-SSH\n", "NOLM-SSH tunnel\n", "nolm-ssh token x\n"}, "ended"},
      {{"NOLM-SSH failed\n", "boom\n", "NOLM-SSH token abc\n"}, "ended:boom\nNOLM-SSH token abc\n"},
      {{std::string(4096, 'x')}, "problem:oversize"},
      {{std::string(4095, 'x') + "\n", "NOLM-SSH token t\n"}, "token:t"},
      {{"NOLM-SSH failed\n", std::string(4096, 'x')}, "problem:oversize"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_lines(c.lines).outcome, c.outcome) << c.lines[0];

  // "hello" reports Finding and "starting" reports Starting; the token ends the reading without a
  // stage of its own.
  auto stages = read_lines({"NOLM-SSH hello\n", "NOLM-SSH starting\n", "NOLM-SSH token t\n"});
  EXPECT_EQ(stages.stages,
            (std::vector<ConnectStage>{ConnectStage::Finding, ConnectStage::Starting}));

  // Facts do not end the reading. A later boat line replaces the earlier one, blanks around the
  // value are trimmed, and the unknown word x is passed over.
  auto facts = read_lines({"NOLM-SSH tunnel https://a.example\n", "NOLM-SSH boat bx_1\n",
                           "NOLM-SSH boat  bx_2 \n", "NOLM-SSH tunnel-coming\n", "NOLM-SSH x\n",
                           "NOLM-SSH port 7318\n"});
  EXPECT_EQ(facts.reading.tunnel, "https://a.example");
  EXPECT_EQ(facts.reading.boat, "bx_2");
  EXPECT_TRUE(facts.reading.tunnel_coming);
  EXPECT_EQ(facts.reading.port, 7318);
  // The far server's port: a number of 1 to 65535, the last line's.
  const std::pair<std::vector<std::string>, std::optional<uint16_t>> ports[] = {
      {{"NOLM-SSH port  40123 \r\n"}, 40123},
      {{"NOLM-SSH port 65535\n"}, 65535},
      {{"NOLM-SSH port 7318\n", "NOLM-SSH port 7319\n"}, 7319},
      {{"NOLM-SSH port 7318\n", "NOLM-SSH port\n"}, 7318},
      {{"NOLM-SSH port 7318\n", "NOLM-SSH port x\n"}, std::nullopt},
      {{"NOLM-SSH port 0\n"}, std::nullopt},
      {{"NOLM-SSH port 65536\n"}, std::nullopt},
      {{"NOLM-SSH port 73x\n"}, std::nullopt},
      {{"NOLM-SSH port -1\n"}, std::nullopt},
  };
  // A value that is no valid port clears what an earlier line set, while a line with no value
  // leaves it: 7318 then "x" gives none, 7318 then a bare "port" gives 7318.
  for (const auto& [lines, port] : ports)
    EXPECT_EQ(read_lines(lines).reading.port, port) << lines.back();
  auto cleared = read_lines({"NOLM-SSH tunnel https://a.example\n", "NOLM-SSH tunnel http://b\n"});
  EXPECT_FALSE(cleared.reading.tunnel);
  // The prefix is enough: nothing has to follow it.
  EXPECT_EQ(read_lines({"NOLM-SSH tunnel https://\n"}).reading.tunnel, "https://");

  // The failure text stops growing once past 4095 bytes.
  std::vector<std::string> many{"NOLM-SSH failed\n"};
  // Each line is 1001 bytes with its newline. Four make 4004, still within the limit, so the fifth
  // is added whole; at 5005 the text is past it and the other five are dropped.
  for (int i = 0; i < 10; ++i) many.push_back(std::string(1000, 'y') + "\n");
  EXPECT_EQ(read_lines(many).reading.failure->size(), 5 * 1001u);
}

TEST(ProbeReader, StandardErrorIsTrimmedAtCharacterBoundaries) {
  StderrLog log;
  // Eight pieces make exactly 8192 bytes, which is still kept whole; the cut comes once the log is
  // longer than that.
  for (int i = 0; i < 8; ++i) append_stderr(log, std::string(1024, 'a'));
  EXPECT_EQ(stderr_text(log).size(), 8192u);
  append_stderr(log, std::string(1024, 'b'));  // 9216: cut to the last 4096
  EXPECT_EQ(stderr_text(log).size(), 4096u);
  // After a cut the log grows again from what was left: 4096 + 784 = 4880.
  append_stderr(log, std::string(784, 'c'));
  EXPECT_EQ(stderr_text(log).size(), 4880u);

  StderrLog wide;
  std::string euros;
  for (int i = 0; i < 2800; ++i) euros += "\u20ac";  // 8400 bytes, 3 a character
  // Keeping the last 4096 of 8400 bytes would start at byte 4304, the third byte of a character (3
  // * 1434 + 2). The start moves on to 4305, which leaves 4095 bytes, or 1365 whole characters.
  append_stderr(wide, euros);
  std::string kept = stderr_text(wide);
  EXPECT_EQ(kept.size(), 4095u);  // the cut moved past a split character
  EXPECT_TRUE(kept.starts_with("\u20ac"));

  StderrLog lines;
  // The blank lines at the end are skipped and the blanks around "two" trimmed.
  append_stderr(lines, "one\n  two  \n\n \n");
  EXPECT_EQ(last_stderr_line(lines), "two");
  StderrLog blank;
  EXPECT_FALSE(last_stderr_line(blank));
}

TEST(ProbeReader, TerminalLinesAreCleaned) {
  // A carriage return inside a line drops what stood before it, as a terminal would overwrite it;
  // one right before the newline belongs to the line end.
  EXPECT_EQ(clean_terminal_line("50%\r100% done\n"), "100% done");
  EXPECT_EQ(clean_terminal_line("\x1b[1;32mok\x1b[0m"), "ok");
  // A two-character escape and a lone escape at the end are both dropped. The literal is split
  // because 7 and b are hex digits and would otherwise be read as part of \x1b.
  EXPECT_EQ(clean_terminal_line("a\x1b"
                                "7b\x1b"),
            "ab");
  EXPECT_EQ(clean_terminal_line("x  \r\n"), "x");
  // An escape sequence cut off before its final letter is swallowed too.
  EXPECT_EQ(clean_terminal_line("\x1b[1"), "");
  // A byte that is not valid UTF-8 becomes the replacement character.
  EXPECT_EQ(clean_terminal_line("\xff ok"), "\ufffd ok");
}

// The fake ssh records its arguments and prints `out` on standard output
// and `err` on standard error, then waits when `hold`.
void ssh_says(FakeTools& fake, const std::string& out, const std::string& err = "",
              bool hold = false) {
  // The texts go through files and not into the script, so quotes in them need no escaping for the
  // shell.
  write_file(fake.dir() / "out.txt", out);
  write_file(fake.dir() / "err.txt", err);
  // A call that starts with -G gets a hostname and nothing more, so a configuration query does not
  // see the probe's lines. With hold, exec turns the script's own process into the sleep, so
  // ending that process leaves no child behind.
  fake.behave("ssh",
              "[ \"$1\" = -G ] && { echo hostname 127.0.0.1; exit 0; }\n"
              "cat '" +
                  (fake.dir() / "err.txt").string() +
                  "' >&2\n"
                  "cat '" +
                  (fake.dir() / "out.txt").string() + "'\n" + (hold ? "exec sleep 60\n" : ""));
}

// The control socket named in one recorded ssh call.
std::filesystem::path control_socket(const std::string& call) {
  // 13 is the length of "|ControlPath=". The path runs to the next "|", or to the end of the call
  // if none follows; a call without the option gives an empty path.
  const auto at = call.find("|ControlPath=");
  if (at == std::string::npos) return {};
  const auto from = at + 13;
  return call.substr(from, call.find('|', from) - from);
}

// Flattens a run into one string, so a table case can compare message, Fix and needs_user at once.
// A run that succeeds reads "token ...", which then shows up in the failed comparison.
std::string forward_failure(FakeTools& fake, const Target& target) {
  auto f = run(open_ssh_tunnel(target, nullptr, fake.tools));
  if (f) return "token " + f->token;
  std::string fix = f.error().fix ? " " + json::to_string(*f.error().fix) : "";
  return f.error().message + fix + (f.error().needs_user ? "" : " (transient)");
}

TEST(SshForwardRun, CommandLineAndOutcomes) {
  FakeTools fake;
  // A fixed local port lets the whole -L argument be compared.
  fake.tools.free_port = [] { return std::expected<uint16_t, std::string>(40001); };
  ssh_says(fake,
           "NOLM-SSH hello\nNOLM-SSH port 7400\nNOLM-SSH tunnel https://t.example\n"
           "NOLM-SSH boat bx_x\nNOLM-SSH token tok\n",
           "", true);
  auto forward = run(open_ssh_tunnel(Target{"me@box", 2222}, nullptr, fake.tools));
  ASSERT_TRUE(forward);
  EXPECT_EQ(forward->token, "tok");
  EXPECT_EQ(forward->local_port, 40001);
  EXPECT_EQ(forward->tunnel_url, "https://t.example");
  EXPECT_EQ(forward->boat, "bx_x");
  // The probe's ssh is its connection's master; the forward to the port the
  // far side named is asked of it through its control socket, which is gone
  // once the forward is set.
  auto calls = fake.calls("ssh");
  ASSERT_EQ(calls.size(), 2u);
  const auto socket = control_socket(calls[0]);
  ASSERT_FALSE(socket.empty()) << calls[0];
  EXPECT_EQ(socket.filename(), "c");
  EXPECT_TRUE(socket.parent_path().filename().string().starts_with("nolm-ssh-"));
  EXPECT_FALSE(std::filesystem::exists(socket.parent_path()));
  const std::string control = "ControlPath=" + socket.string();
  const std::string master =
      "-o|BatchMode=yes|-o|ConnectTimeout=10|-o|ServerAliveInterval=15|-o|ServerAliveCountMax=3|"
      "-o|ControlMaster=yes|-o|" +
      control + "|-o|ControlPersist=no|";
  // The script travels as one argument inside single quotes. A single quote in kProbeScript would
  // end the quoting early, and a newline would split the recorded call in two and upset the counts
  // here.
  const std::string remote = "|sh -c '" + std::string(kProbeScript) + "'";
  EXPECT_EQ(calls[0], master + "-p|2222|--|me@box" + remote);
  // The request names the same control socket but ControlMaster=no, so it speaks to the running
  // master. Its -L joins the local port picked above to 7400, the port the probe's output named.
  EXPECT_EQ(calls[1], "-o|BatchMode=yes|-o|ControlMaster=no|-o|" + control +
                          "|-O|forward|-L|127.0.0.1:40001:127.0.0.1:7400|-p|2222|--|me@box");
  forward = std::unexpected(failure(""));  // drops the process
  // A far side that names no port: the usual one.
  ssh_says(fake, "NOLM-SSH token tok\n", "", true);
  ASSERT_TRUE(run(open_ssh_tunnel(Target{"box", {}}, nullptr, fake.tools)));
  calls = fake.calls("ssh");
  // Two calls of the first run and two of this one.
  ASSERT_EQ(calls.size(), 4u);
  const std::string second = "ControlPath=" + control_socket(calls[2]).string();
  // The second run has a control folder of its own.
  EXPECT_NE(second, control);
  EXPECT_TRUE(calls[2].ends_with("|" + second + "|-o|ControlPersist=no|--|box" + remote));
  EXPECT_EQ(calls[3], "-o|BatchMode=yes|-o|ControlMaster=no|-o|" + second +
                          "|-O|forward|-L|127.0.0.1:40001:127.0.0.1:7317|--|box");

  // Messages name the host without the user, while the ssh-copy-id command keeps me@box. A token
  // line with no value reads like "notoken", and when ssh ends without a verdict its standard
  // error decides the message.
  struct Case {
    std::string out, err, text;
  } cases[] = {
      {"NOLM-SSH hello\nNOLM-SSH missing\n", "",
       R"(Nolm isn't installed on box. {"kind":"install"})"},
      {"NOLM-SSH hello\nNOLM-SSH token \n", "",
       R"(Nolm is on box but its server has never run there. {"kind":"copy","command":"nolm service start"})"},
      {"NOLM-SSH notoken\n", "",
       R"(Nolm is on box but its server has never run there. {"kind":"copy","command":"nolm service start"})"},
      {"NOLM-SSH hello\nNOLM-SSH stopped\n", "",
       R"(Nolm's server is not running on box. Start it there, then try again: {"kind":"copy","command":"nolm server start"} (transient))"},
      {"NOLM-SSH hello\nNOLM-SSH starting\nNOLM-SSH failed\n  no systemd here  \n", "",
       "Could not start the server on box: no systemd here"},
      {"NOLM-SSH hello\n" + std::string(5000, 'z'), "",
       "box answered with something that is not Nolm."},
      {"", "me@box: Permission denied (publickey).\n",
       R"(box wants a password. Set up a key first, then try again: {"kind":"copy","command":"ssh-copy-id me@box"})"},
      {"banner\n", "ssh: connect to host box port 22: Connection refused\n",
       "Could not reach box: ssh: connect to host box port 22: Connection refused (transient)"},
  };
  for (const auto& c : cases) {
    ssh_says(fake, c.out, c.err);
    EXPECT_EQ(forward_failure(fake, Target{"me@box", {}}), c.text) << c.out;
    // No forward asked for, and the control folder gone.
    calls = fake.calls("ssh");
    // The calls of earlier cases are still in the list, so the search runs from the end to find
    // this case's master.
    auto master = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& call) {
      return call.find("|ControlMaster=yes|") != std::string::npos;
    });
    ASSERT_NE(master, calls.rend());
    EXPECT_EQ(calls.back().find("|-O|"), std::string::npos) << c.out;
    EXPECT_FALSE(std::filesystem::exists(control_socket(*master).parent_path())) << c.out;
  }
  // The destination is refused for its single quote; the missing "(transient)" says that the user
  // has to act.
  EXPECT_EQ(forward_failure(fake, Target{"box'x", {}}), "box'x is not an address");
}

// The probe itself, run by a stand-in of ssh that hands the remote command
// to a shell here: the far server's data directory is NOLM_HOME where the
// login sets it, else ~/.nolm, and its server is the live pid that holds
// serve.lock.
TEST(SshForwardRun, TheProbeReadsTheFarDataDirectory) {
  FakeTools fake;
  const auto far = fake.dir() / "far";
  std::filesystem::create_directories(far / ".local/bin");
  write_file(far / ".local/bin/nolm", "#!/bin/sh\nexit 0\n");
  // No user service manager to start anything with.
  write_file(far / ".local/bin/systemctl", "#!/bin/sh\nexit 1\n");
  for (const char* program : {"nolm", "systemctl"})
    std::filesystem::permissions(far / ".local/bin" / program, std::filesystem::perms(0755));
  // This test holds the lock, as a server holds its own.
  auto serve_in = [&](const std::filesystem::path& data, const std::string& token) {
    // Lays out a data directory as the probe reads it: the token, the port on the first line of
    // serve-port and the pid on its third. The lock lasts as long as the returned descriptor stays
    // open, so both are closed after the last case. O_CLOEXEC keeps programs started by the test
    // from inheriting it.
    std::filesystem::create_directories(data);
    write_file(data / "serve-token", token + "\n");
    write_file(data / "serve-port", "7555\nstamp\n" + std::to_string(::getpid()) + "\n");
    const int fd = ::open((data / "serve.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  };
  // Both directories look like running servers and differ in their token, so the token in the
  // result tells which one was read.
  const int usual = serve_in(far / ".nolm", "usual");
  const int elsewhere = serve_in(far / "data", "elsewhere");
  // "-u NOLM_HOME" makes env remove the variable, so a value set where the tests run cannot leak
  // in. Set but empty counts as not set.
  struct Case {
    const char* what;
    std::string env;
    std::string outcome;
  } cases[] = {
      {"NOLM_HOME set", "NOLM_HOME='" + (far / "data").string() + "'", "token elsewhere"},
      {"NOLM_HOME empty", "NOLM_HOME=", "token usual"},
      {"no NOLM_HOME", "-u NOLM_HOME", "token usual"},
  };
  for (const auto& c : cases) {
    // The remote command is ssh's last argument, so the loop leaves it in last and a shell with
    // far as its home runs it. The forward request does not get here: the fake answers "-O
    // forward" before it reads this body.
    fake.behave("ssh",
                "[ \"$1\" = -G ] && { echo hostname 127.0.0.1; exit 0; }\n"
                "for a; do last=$a; done\n"
                "exec env " +
                    c.env + " HOME='" + far.string() + "' PATH=/usr/bin:/bin sh -c \"$last\"\n");
    auto forward = run(open_ssh_tunnel(Target{"me@box", {}}, nullptr, fake.tools));
    EXPECT_EQ(forward ? "token " + forward->token : forward.error().message, c.outcome) << c.what;
    if (forward) {
      // The last call is the forward request, and 7555 can have come only from serve-port.
      const auto calls = fake.calls("ssh");
      EXPECT_TRUE(calls.back().find("127.0.0.1:7555") != std::string::npos) << calls.back();
    }
  }
  ::close(usual);
  ::close(elsewhere);
}

TEST(SshForwardRun, SilentFarSideRunsOutOfTimeAndSshIsKilled) {
  FakeTools fake;
  fake.tools.probe_limit = std::chrono::milliseconds(300);
  write_file(fake.dir() / "pid", "");
  // exec keeps the process id, so the pid written here is that of the sleep. Neither "hello" nor
  // the unknown word ends the wait, so the run goes on to the 300 ms limit.
  fake.behave("ssh", "echo $$ > '" + (fake.dir() / "pid").string() +
                         "'\necho NOLM-SSH hello\necho 'NOLM-SSH x'\nexec sleep 60\n");
  EXPECT_EQ(forward_failure(fake, Target{"me@box", {}}), "box did not answer in time (transient)");
  const int pid = std::stoi(nolm::testing::read_file(fake.dir() / "pid"));
  // Signal 0 only asks whether the process exists. It would still succeed for one that has ended
  // but was not waited for, so a failure shows both.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

TEST(SshForwardRun, ATakenLocalPortIsTriedOnceMoreOnAFreshOne) {
  FakeTools fake;
  int picks = 0;
  // The picks are counted through the reference: the first gives 40001, the second 40002. Setting
  // picks back to 0 starts the ports over as well.
  fake.tools.free_port = [&picks] {
    return std::expected<uint16_t, std::string>(static_cast<uint16_t>(40000 + ++picks));
  };
  fake.behave("ssh", "echo 'NOLM-SSH token t'\nexec sleep 60\n");
  // The request is refused for 40001 alone, so the second one, for 40002, goes through on the same
  // master.
  fake.behave_forward(
      "case \"$*\" in *127.0.0.1:40001:*)\n"
      "  echo 'bind [127.0.0.1]:40001: Address already in use' >&2\n"
      "  echo 'mux_client_forward: forwarding request failed: Port forwarding failed' >&2\n"
      "  exit 255;;\n"
      "esac\n");
  auto forward = run(open_ssh_tunnel(Target{"box", {}}, nullptr, fake.tools));
  ASSERT_TRUE(forward);
  EXPECT_EQ(forward->local_port, 40002);
  EXPECT_EQ(picks, 2);
  EXPECT_EQ(fake.calls("ssh").size(), 3u) << "one master, two requests";
  forward = std::unexpected(failure(""));
  // Taken twice: the second's answer stands, and ssh is ended.
  picks = 0;
  // There is no "Address already in use" line this time, and a second port is still tried: the
  // failed forwarding request is enough for that.
  fake.behave_forward(
      "echo 'mux_client_forward: forwarding request failed: Port forwarding failed' >&2\n"
      "exit 255\n");
  EXPECT_EQ(forward_failure(fake, Target{"box", {}}),
            "Could not forward port 7317 from box: mux_client_forward: forwarding request failed: "
            "Port forwarding failed (transient)");
  EXPECT_EQ(picks, 2);
  // A request that never ends is cut off at the tools' run limit, once: it
  // never came to the bind, so a fresh port would fare no better.
  picks = 0;
  // This limit holds for the forward request; the message gives it back as 200 ms.
  fake.tools.run_limit = std::chrono::milliseconds(200);
  fake.behave_forward("exec sleep 60\n");
  EXPECT_EQ(forward_failure(fake, Target{"box", {}}),
            "Could not forward port 7317 from box: did not finish within 200 ms (transient)");
  EXPECT_EQ(picks, 1);
}

TEST(SshForwardRun, StagesGoOutAsServerAdding) {
  FakeTools fake;
  ssh_says(fake, "NOLM-SSH hello\nNOLM-SSH starting\nNOLM-SSH token t\n", "", true);
  events::EventSink sink;
  // The capture has to be in place before the run for its events to be seen.
  events::EventCapture capture(sink);
  ASSERT_TRUE(run(open_ssh_tunnel(Target{"box", {}}, server_adding_reporter(sink), fake.tools)));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "server_adding");
  EXPECT_EQ(events[0].payload, "\"finding\"");
  EXPECT_EQ(events[1].payload, "\"starting\"");
  // The token is searched for with its quotes, as the bare letter t is also in "starting".
  for (const auto& e : events) EXPECT_EQ(e.payload.find("\"t\""), std::string::npos);
}

TEST(RemoteScript, LinesAfterHelloExitAndDeadline) {
  FakeTools fake;
  std::vector<std::string> lines;
  auto collect = [&lines](const std::string& l) { lines.push_back(l); };
  // Lines up to and including "hello" are not passed on, and those after it arrive cleaned. Exit
  // code 3 still gives a result, with exit_ok false, because the script had said hello.
  fake.behave("ssh",
              "echo 'Welcome to box'\necho 'NOLM-SSH hello'\necho '\033[1mone\033[0m'\n"
              "printf 'half\\rtwo\\n'\nexit 3\n");
  auto ran = run(run_remote_script(Target{"me@box", 22}, "echo x", std::chrono::seconds(20),
                                   collect, fake.tools));
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->hello);
  EXPECT_FALSE(ran->exit_ok);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
  // No forward is wanted here, so the control socket options are absent. Port 22 is passed on
  // since the target names it.
  EXPECT_EQ(fake.calls("ssh").at(0),
            "-o|BatchMode=yes|-o|ConnectTimeout=10|-o|ServerAliveInterval=15|-o|"
            "ServerAliveCountMax=3|-p|22|--|me@box|sh -c 'echo x'");

  fake.behave("ssh", "echo 'NOLM-SSH hello'\nexit 0\n");
  ran =
      run(run_remote_script(Target{"box", {}}, "s", std::chrono::seconds(20), collect, fake.tools));
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->exit_ok);

  // Without a "hello" the failure is ssh's own, and it is explained from standard error as it is
  // for the tunnel.
  fake.behave("ssh", "echo 'Permission denied (publickey).' >&2\nexit 255\n");
  ran =
      run(run_remote_script(Target{"box", {}}, "s", std::chrono::seconds(20), collect, fake.tools));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "box wants a password. Set up a key first, then try again:");

  // Having said hello does not help a script that overruns its limit: the result is an error, and
  // one the user need not act on.
  fake.behave("ssh", "echo 'NOLM-SSH hello'\nexec sleep 60\n");
  ran = run(run_remote_script(Target{"box", {}}, "s", std::chrono::milliseconds(300), collect,
                              fake.tools));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "box did not finish in time");
  EXPECT_FALSE(ran.error().needs_user);

  // A 5000-byte line is passed on in pieces of at most 4096 bytes.
  lines.clear();
  fake.behave("ssh", "echo 'NOLM-SSH hello'\nhead -c 5000 /dev/zero | tr '\\0' q; echo\n");
  ASSERT_TRUE(run(
      run_remote_script(Target{"box", {}}, "s", std::chrono::seconds(20), collect, fake.tools)));
  // 5000 = 4096 + 904, and the "hello" line is not counted.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 4096u);
  EXPECT_EQ(lines[1].size(), 904u);
}

}  // namespace
}  // namespace nolm::ssh
