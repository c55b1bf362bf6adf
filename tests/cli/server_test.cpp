// `nolm server` with the real nolm-serve: the background start (its own
// session, the autostart entry that a desktop session runs), finding and
// stopping it, the foreground run, status, the tunnel against the fake app,
// and the desktop app's install record.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/unicode.h"
#include "cli/server.h"
#include "fake_app_fixture.h"
#include "shared/process_alive.h"
#include "shared/process_table.h"
#include "shared/processes.h"
#include "support/eventually.h"
#include "support/source_paths.h"
#include "tmux.h"

namespace nolm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The grey bar, as its fixed bytes, into a pipe too.
const std::string kBarBytes = "\x1b[90m\u2502\x1b[0m";
const std::string kStarted = "The server is running in the background.\nnolm server status\n" +
                             kBarBytes + "  It starts again each time you sign in.\n";
// A start beside a server that runs already: the same lines and the note.
const std::string kAlready =
    kStarted + kBarBytes +
    "  It was already running. A newer nolm-serve takes over on restart, which stops running "
    "agents: nolm server stop; nolm server start\n";
const std::string kRefused = "nolm: the Nolm app runs this machine's server\n";

// The pid on the third line of "serve-port", or 0.
uint32_t served_pid(const fs::path& data) {
  std::string text = slurp(data / "serve-port");
  size_t first = text.find('\n');
  if (first == std::string::npos) return 0;
  size_t second = text.find('\n', first + 1);
  if (second == std::string::npos) return 0;
  try {
    return static_cast<uint32_t>(std::stoul(text.substr(second + 1)));
  } catch (...) {
    return 0;
  }
}

class ServerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    bin_ = fs::path(program_path("nolm")).parent_path();
  }
  // Every server this test started ends by its pid, with its children.
  void TearDown() override {
    for (uint32_t pid : started_) {
      if (shared::process_alive(pid)) shared::kill_process_tree(pid);
    }
  }
  std::map<std::string, std::optional<std::string>> env() {
    return {{"HOME", home_.string()},
            {"NOLM_HOME", data_.string()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_DATA_HOME", std::nullopt},
            {"NOLM_ENDPOINT", std::nullopt},
            {"NOLM_SESSION_ID", std::nullopt},
            {"TMPDIR", scratch_.path().string()}};
  }
  NolmRun nolm(const std::vector<std::string>& args, const std::string& program = "nolm") {
    return nolm_with(args, env(), program);
  }
  NolmRun nolm_with(const std::vector<std::string>& args,
                    std::map<std::string, std::optional<std::string>> env,
                    const std::string& program = "nolm") {
    return run_program(program, args, {.env = env, .cwd = scratch_.path()});
  }
  // The server that "serve-port" names, noted for the tear-down.
  uint32_t note_server() { return note_server_in(data_); }
  uint32_t note_server_in(const fs::path& data) {
    uint32_t pid = 0;
    eventually([&] { return (pid = served_pid(data)) != 0 && shared::process_alive(pid); });
    if (pid != 0) started_.push_back(pid);
    return pid;
  }
  fs::path entry() const { return home_ / ".config/autostart/Nolm server.desktop"; }
  // A copy of nolm, and of nolm-serve unless left out, in a folder of its own.
  fs::path copied_programs(bool with_serve) {
    fs::path dir = scratch_ / "bin";
    fs::create_directories(dir);
    fs::copy_file(bin_ / "nolm", dir / "nolm", fs::copy_options::overwrite_existing);
    if (with_serve)
      fs::copy_file(bin_ / "nolm-serve", dir / "nolm-serve", fs::copy_options::overwrite_existing);
    return dir;
  }

  TempDir scratch_;
  fs::path home_ = scratch_ / "home";
  // Every character a shell or a desktop entry would read specially.
  fs::path data_ = scratch_ / "data dir \"q\" 'x' $HOME \\b";
  fs::path bin_;
  std::vector<uint32_t> started_;
};

TEST_F(ServerCommands, StartsInASessionOfItsOwnAtSignInAndStops) {
  NolmRun start = nolm({"server", "start"});
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, kStarted);
  const uint32_t pid = note_server();
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(::getsid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid)) << "a session of its own";
  // The entry names the server, its log and the folder, each quoted.
  auto line = slurp(entry());
  EXPECT_NE(line.find("Exec="), std::string::npos) << line;

  NolmRun again = nolm({"server", "start"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, kAlready);
  EXPECT_EQ(served_pid(data_), pid) << "no second server";
  // Its hidden twin prints the same, with no colour into the pipe either.
  EXPECT_EQ(nolm({"service", "start"}).out, again.out);

  NolmRun status = nolm({"server", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "The server is running, pid " + std::to_string(pid) +
                            ". Log: " + (data_ / "server.log").string() + "\n");

  // A desktop session runs the entry: the server starts on the same folder.
  shared::kill_process_tree(pid);
  ASSERT_TRUE(eventually([&] { return !shared::process_alive(pid); }));
  Program dex = start_program_at("/usr/bin/dex", {entry().string()}, environment_with(env()),
                                 scratch_ / "dex.err");
  EXPECT_EQ(dex.wait(), 0) << dex.stderr_text();
  uint32_t from_entry = 0;
  ASSERT_TRUE(eventually([&] {
    from_entry = served_pid(data_);
    return from_entry != pid && from_entry != 0 && shared::process_alive(from_entry) &&
           nolm({"server", "status"}).status == 0;
  })) << slurp(data_ / "server.log");
  started_.push_back(from_entry);
  const auto below = shared::process_tree(from_entry);

  NolmRun stop = nolm({"server", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Removed the background server.\n");
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(eventually([&] {
    for (uint32_t member : below)
      if (shared::process_alive(member)) return false;
    return true;
  })) << "the server and its children are gone";
  EXPECT_EQ(nolm({"server", "stop"}).out, "No background server is installed.\n");
  EXPECT_EQ(nolm({"server", "status"}).err, "nolm: the server is not running\n");
}

TEST_F(ServerCommands, StopsAServerWithoutAnEntry) {
  ASSERT_EQ(nolm({"server", "start"}).status, 0);
  const uint32_t pid = note_server();
  ASSERT_NE(pid, 0u);
  fs::remove(entry());
  NolmRun stop = nolm({"service", "uninstall"});
  EXPECT_EQ(stop.out, "Stopped the background server.\n");
  EXPECT_TRUE(eventually([&] { return !shared::process_alive(pid); }));
}

TEST_F(ServerCommands, ServePortNamesNoServer) {
  fs::create_directories(data_);
  const std::string self = std::to_string(::getpid());
  // A program called nolm-serve that does not hold "serve.lock" is no
  // server of this folder, whatever its name.
  fs::create_directories(scratch_ / "named");
  fs::copy_file("/bin/sleep", scratch_ / "named/nolm-serve");
  Program named = start_program_at((scratch_ / "named/nolm-serve").string(), {"60"},
                                   environment_with(env()), scratch_ / "named.err");
  ASSERT_GT(named.pid(), 0);
  const std::pair<const char*, std::string> cases[] = {
      {"two lines", "4000\nstamp\n"},
      {"no number", "4000\nstamp\nabc\n"},
      {"another program", "4000\nstamp\n" + self + "\n"},
      {"a nolm-serve without the lock", "4000\nstamp\n" + std::to_string(named.pid()) + "\n"},
  };
  for (const auto& [what, text] : cases) {
    write_file(data_ / "serve-port", text);
    NolmRun status = nolm({"server", "status"});
    EXPECT_EQ(status.status, 1) << what;
    EXPECT_EQ(status.err, "nolm: the server is not running\n") << what;
    EXPECT_EQ(nolm({"server", "stop"}).out, "No background server is installed.\n") << what;
  }
}

// The server is the process that holds "serve.lock" and wrote "serve-port",
// whatever its program is called: the window's own `nolm-app --serve` is one.
TEST_F(ServerCommands, AServerUnderAnotherNameIsTheServer) {
  fs::create_directories(scratch_ / "app");
  const fs::path app = scratch_ / "app/nolm-app";
  fs::copy_file(bin_ / "nolm-serve", app);
  Program server =
      start_program_at(app.string(), {}, environment_with(env()), scratch_ / "app.err");
  ASSERT_TRUE(eventually([&] { return served_pid(data_) == static_cast<uint32_t>(server.pid()); }))
      << server.stderr_text();
  started_.push_back(static_cast<uint32_t>(server.pid()));
  const std::string pid = std::to_string(server.pid());

  NolmRun status = nolm({"server", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  // Started with no --log, its log is where its standard error goes.
  EXPECT_EQ(status.out, "The server is running, pid " + pid +
                            ". Log: " + (scratch_ / "app.err").string() + "\n");

  // Beside it nothing starts, no second server to quit on the lock; the
  // sign-in entry is written all the same, for the next sign-in.
  NolmRun start = nolm({"server", "start"});
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, kAlready);
  EXPECT_EQ(served_pid(data_), static_cast<uint32_t>(server.pid()));
  EXPECT_TRUE(fs::exists(entry()));

  NolmRun stop = nolm({"server", "stop"});
  EXPECT_EQ(stop.out, "Removed the background server.\n");
  EXPECT_FALSE(fs::exists(entry()));
  // Killed, not asked: a forced stop of the server and all below it.
  EXPECT_EQ(server.wait(), 128 + SIGKILL) << server.stderr_text();
}

// Stop forces the server at once; one that ignores Ctrl+C and SIGTERM ends
// all the same, and is gone when stop returns.
TEST_F(ServerCommands, StopForcesAServerThatIgnoresTheAsk) {
  fs::create_directories(data_);
  const std::string holder =
      "import fcntl, os, signal, sys, time\n"
      "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
      "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
      "lock = open(sys.argv[1] + '/serve.lock', 'w')\n"
      "fcntl.flock(lock, fcntl.LOCK_EX)\n"
      "open(sys.argv[1] + '/serve-port', 'w').write('4000\\nstamp\\n%d\\n' % os.getpid())\n"
      "time.sleep(600)\n";
  Program server = start_program_at("/usr/bin/python3", {"-c", holder, data_.string()},
                                    environment_with(env()), scratch_ / "holder.err");
  ASSERT_TRUE(eventually([&] { return served_pid(data_) == static_cast<uint32_t>(server.pid()); }))
      << server.stderr_text();
  started_.push_back(static_cast<uint32_t>(server.pid()));
  NolmRun stop = nolm({"server", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Stopped the background server.\n");
  EXPECT_EQ(nolm({"server", "status"}).err, "nolm: the server is not running\n");
  EXPECT_EQ(server.wait(), 128 + SIGKILL);
}

TEST_F(ServerCommands, FindsAndStopsAServerWhoseProgramWasReplaced) {
  fs::path bin = copied_programs(true);
  NolmRun start = nolm({"server", "start"}, (bin / "nolm").string());
  ASSERT_EQ(start.status, 0) << start.err;
  const uint32_t pid = note_server();
  ASSERT_NE(pid, 0u);
  // An update writes the new file beside the old and renames it over.
  fs::copy_file(bin_ / "nolm-serve", bin / "nolm-serve.new");
  fs::rename(bin / "nolm-serve.new", bin / "nolm-serve");
  NolmRun status = nolm({"server", "status"}, (bin / "nolm").string());
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("pid " + std::to_string(pid)), std::string::npos);
  NolmRun again = nolm({"server", "start"}, (bin / "nolm").string());
  EXPECT_EQ(again.out, kAlready);
  EXPECT_EQ(served_pid(data_), pid);
  EXPECT_EQ(nolm({"server", "stop"}, (bin / "nolm").string()).out,
            "Removed the background server.\n");
  EXPECT_TRUE(eventually([&] { return !shared::process_alive(pid); }));
}

// The desktop app's install record names its program: with NOLM_HOME unset
// the app runs this machine's server, and start, status and run leave it
// to the app, whether its window runs or not.
// The window writes its record under $XDG_DATA_HOME when that is set.
TEST_F(ServerCommands, TheInstallRecordIsReadWhereTheWindowWroteIt) {
  const fs::path image = scratch_ / "Nolm.AppImage";
  write_file(image, "");
  const fs::path xdg = scratch_ / "xdg-data";
  fs::create_directories(xdg / "nolm");
  write_file(xdg / "nolm/appimage", image.string());
  auto with_xdg = env();
  with_xdg["NOLM_HOME"] = std::nullopt;
  with_xdg["XDG_DATA_HOME"] = xdg.string();
  NolmRun refused = nolm_with({"server", "start"}, with_xdg);
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(refused.err, kRefused);
  EXPECT_FALSE(fs::exists(entry())) << "nothing written";
}

TEST_F(ServerCommands, TheDesktopAppsInstallRecord) {
  fs::path image = scratch_ / "Nolm.AppImage";
  write_file(image, "");
  fs::create_directories(home_ / ".local/share/nolm");
  auto unset_home = env();
  unset_home["NOLM_HOME"] = std::nullopt;
  write_file(home_ / ".local/share/nolm/appimage", image.string());

  // No window runs and no server: the record alone refuses.
  for (const char* command : {"start", "status", "run"}) {
    NolmRun refused = nolm_with({"server", command}, unset_home);
    EXPECT_EQ(refused.status, 1) << command;
    EXPECT_EQ(refused.out, "") << command;
    EXPECT_EQ(refused.err, kRefused) << command;
  }
  EXPECT_FALSE(fs::exists(entry())) << "nothing written";
  EXPECT_FALSE(fs::exists(home_ / ".nolm")) << "no data directory made";
  // Any existing file that is neither a folder nor a link counts.
  ASSERT_EQ(::mkfifo((scratch_ / "fifo").c_str(), 0600), 0);
  write_file(home_ / ".local/share/nolm/appimage", (scratch_ / "fifo").string());
  EXPECT_EQ(nolm_with({"server", "status"}, unset_home).err, kRefused);
  write_file(home_ / ".local/share/nolm/appimage", image.string());

  // What names no app image refuses nothing: a record that ends with a line
  // feed (it is not trimmed), a link, a folder, a program that is gone.
  fs::create_symlink(image, scratch_ / "link");
  fs::create_directories(scratch_ / "folder");
  for (const std::string& record : {image.string() + "\n", (scratch_ / "link").string(),
                                    (scratch_ / "folder").string(), (scratch_ / "gone").string()}) {
    write_file(home_ / ".local/share/nolm/appimage", record);
    EXPECT_EQ(nolm_with({"server", "status"}, unset_home).err, "nolm: the server is not running\n")
        << record;
  }

  // With NOLM_HOME set the record does not count: the server starts.
  write_file(home_ / ".local/share/nolm/appimage", image.string());
  NolmRun start = nolm({"server", "start"});
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, kStarted);
  const uint32_t pid = note_server();
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(fs::exists(entry()));
  // Stop is never refused: without NOLM_HOME it removes the entry, and
  // finds no server in the home folder's data directory.
  EXPECT_EQ(nolm_with({"server", "stop"}, unset_home).out, "Removed the background server.\n");
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(shared::process_alive(pid));
  EXPECT_EQ(nolm({"server", "stop"}).out, "Stopped the background server.\n");
  EXPECT_FALSE(shared::process_alive(pid)) << "gone when stop returns";
}

// A client that can install a signed release says to; this build's, which
// holds no release key, says to build it again.
TEST_F(ServerCommands, AMissingServerProgramNamesTheSignedReinstall) {
  fs::path bin = copied_programs(false);
  const fs::path fed = scratch_ / "fed";
  fs::create_directories(fed);
  fs::copy_file(std::string(NOLM_BINARY_DIR) + "/tests/cli/update_client/nolm-update-client",
                fed / "nolm");
  auto fed_env = env();
  fed_env["NOLM_TEST_INSTALL_SITE"] = "https://127.0.0.1:9";
  for (const char* command : {"start", "run"}) {
    NolmRun run = nolm({"server", command}, (bin / "nolm").string());
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_EQ(run.err, "nolm: " + (bin / "nolm-serve").string() +
                           " is missing. Build it again beside nolm: the checkout's scripts/build "
                           "makes both\n")
        << command;
    NolmRun signed_run = nolm_with({"server", command}, fed_env, (fed / "nolm").string());
    EXPECT_EQ(signed_run.err, "nolm: " + (fed / "nolm-serve").string() +
                                  " is missing. Reinstall: nolm update --force\n")
        << command;
  }
}

TEST_F(ServerCommands, RunsInTheForegroundWithTheServersOwnStatus) {
  fs::path folder = scratch_ / "fg";
  fs::path log = scratch_ / "fg.log";
  auto e = env();
  e["NOLM_HOME"] = std::nullopt;
  Program run = start_program(
      "nolm", {"server", "run", "--log", log.string(), "--env", "NOLM_HOME=" + folder.string()},
      environment_with(e), scratch_ / "run.err");
  ASSERT_TRUE(eventually([&] { return served_pid(folder) != 0; })) << run.stderr_text();
  // The client became the server: the pid it writes is the run's own.
  EXPECT_EQ(served_pid(folder), static_cast<uint32_t>(run.pid()));
  // Its log is elsewhere, and the status names that one.
  auto in_folder = e;
  in_folder["NOLM_HOME"] = folder.string();
  EXPECT_FALSE(fs::exists(folder / "server.log"));
  EXPECT_EQ(
      nolm_with({"server", "status"}, in_folder).out,
      "The server is running, pid " + std::to_string(run.pid()) + ". Log: " + log.string() + "\n");
  NolmRun second = nolm_with({"server", "run", "--env", "NOLM_HOME=" + folder.string()}, e);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(
      (second.err + second.out).find("a Nolm server is already running on " + folder.string()),
      std::string::npos)
      << second.err << second.out;
  ::kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.wait(), 0) << run.stderr_text();

  // A server that exits with 3 ends the run with 3.
  fs::path bin = copied_programs(false);
  write_file(bin / "nolm-serve", "#!/bin/sh\n[ \"$1 $2\" = \"--port 9000\" ] && exit 3\nexit 5\n");
  fs::permissions(bin / "nolm-serve", fs::perms::owner_all);
  EXPECT_EQ(nolm({"server", "run", "--port", "9000"}, (bin / "nolm").string()).status, 3);
  EXPECT_EQ(nolm({"serve"}, (bin / "nolm").string()).status, 5);
}

TEST_F(ServerCommands, StatusShowsTheTunnel) {
  ASSERT_EQ(nolm({"server", "start"}).status, 0);
  const uint32_t pid = note_server();
  ASSERT_NE(pid, 0u);
  const std::string pid_line = "The server is running, pid " + std::to_string(pid) +
                               ". Log: " + (data_ / "server.log").string() + "\n";
  fs::remove(data_ / "tunnel-url");
  EXPECT_EQ(nolm({"server", "status"}).out, pid_line) << "no tunnel-url";
  for (const char* blank : {"", "  \n"}) {
    write_file(data_ / "tunnel-url", blank);
    EXPECT_EQ(nolm({"server", "status"}).out, pid_line);
  }
  write_file(data_ / "tunnel-url", " https://a.example/https://x\n");
  NolmRun piped = nolm({"server", "status"});
  EXPECT_EQ(piped.out, pid_line + "\nTunnel up: wss://a.example/wss://x\n");

  // At a terminal: the line to paste, address and token; without the token
  // the run fails although the server runs.
  const std::string token(trim_white_space(slurp(data_ / "serve-token")));
  ASSERT_FALSE(token.empty());
  auto shell = env();
  shell["PS1"] = "$ ";
  Terminal term(scratch_.path(), "/bin/sh", shell);
  term.type(program_path("nolm") + " server status; echo exit=$?");
  term.keys({"Enter"});
  ASSERT_TRUE(term.shows("exit=0")) << term.screen();
  const std::string screen = term.screen();
  const std::string block =
      "\nTunnel up: wss://a.example/wss://x\n\nIn the Nolm app, Settings, Servers, Add server, "
      "Use an address and token, and paste this into Address:\n\n   wss://a.example/wss://x " +
      token +
      "\n\nAnyone holding that line can use this server. The address stays the same "
      "across restarts.\n";
  EXPECT_NE(screen.find("pid " + std::to_string(pid) + ". Log: "), std::string::npos) << screen;
  EXPECT_NE(screen.find(block), std::string::npos) << screen;
  fs::remove(data_ / "serve-token");
  term.type(program_path("nolm") + " server status; echo exit=$?");
  term.keys({"Enter"});
  ASSERT_TRUE(term.shows("exit=1")) << term.screen();
  EXPECT_NE(term.screen().find(
                "nolm: the server has no token yet; start it first: nolm server start\nexit=1"),
            std::string::npos)
      << term.screen();
  EXPECT_EQ(nolm({"server", "stop"}).status, 0);
}

const std::string kRemoteOn = R"({"status":"remote_access","on":true})";

class Tunnel : public Cli {
 protected:
  std::map<std::string, std::optional<std::string>> env() {
    return {{"HOME", (dir_ / "home").string()},
            {"NOLM_HOME", std::nullopt},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"PATH", "/usr/bin:/bin"}};
  }
};

TEST_F(Tunnel, OffSendsNoRouteAndOnNeedsTheApp) {
  serve(kRemoteOn);
  auto off = nolm({"server", "tunnel", "off", "--via", "tailscale"}, env());
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "The tunnel is down.\n");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_TRUE(requests()[0].ends_with(R"("cmd":"set_remote_access","on":false})"
                                      "\n"))
      << requests()[0];
  EXPECT_EQ(requests()[0].find("tailscale"), std::string::npos);

  auto e = env();
  e["NOLM_HOME"] = (dir_ / "data").string();
  auto on = nolm({"server", "tunnel", "on"}, e);
  EXPECT_EQ(on.status, 1);
  EXPECT_EQ(on.err,
            "nolm: No systemd user session here, so nothing can keep the server running. Start "
            "it yourself under tmux or nohup: nolm server run\n");
  EXPECT_EQ(requests().size(), 1u) << "nothing sent";
  EXPECT_EQ(nolm({"server", "tunnel", "ON"}, e).status, 2);
  EXPECT_EQ(nolm({"server", "tunnel", "on", "--via", "boat"}, e).status, 2);
}

TEST_F(Tunnel, OnThroughTheDesktopAppWaitsForTheAddress) {
  serve(kRemoteOn);
  const fs::path home = dir_ / "home";
  fs::create_directories(home / ".local/share/nolm");
  write_file(dir_ / "Nolm.AppImage", "");
  write_file(home / ".local/share/nolm/appimage", (dir_ / "Nolm.AppImage").string());
  fs::create_directories(home / ".nolm");
  std::thread writer([&] {
    eventually([&] { return requests().size() == 1; });
    std::this_thread::sleep_for(700ms);
    write_file(home / ".nolm/tunnel-url", "https://t.example\n");
  });
  auto on = nolm({"server", "tunnel", "on", "--via", "relay"}, env());
  writer.join();
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "Tunnel up: wss://t.example\n");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_NE(requests()[0].find(R"("on":true,"tailscale":false)"), std::string::npos)
      << requests()[0];
}

// Without the desktop app nothing keeps the address up, even beside a
// server of this data directory that runs already: refused, nothing sent.
TEST_F(Tunnel, OnBesideARunningServerWithoutTheAppIsRefused) {
  serve(kRemoteOn);
  const fs::path data = dir_ / "home/.nolm";
  fs::create_directories(data);
  // This process stands for the server: it holds the lock serve-port names.
  const int lock = ::open((data / "serve.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  write_file(data / "serve-port", "4000\nstamp\n" + std::to_string(::getpid()) + "\n");
  auto on = nolm({"server", "tunnel", "on"}, env());
  ::close(lock);
  EXPECT_EQ(on.status, 1);
  EXPECT_EQ(on.err,
            "nolm: No systemd user session here, so nothing can keep the server running. Start "
            "it yourself under tmux or nohup: nolm server run\n");
  EXPECT_TRUE(requests().empty());
}

// The two-minute watch, shortened: its checks and their spacing are parameters.
TEST(TunnelWait, GivesUpAfterTheLastCheckWithTheMessageOfTheWayAsked) {
  TempDir data;
  ScopedEnv home("NOLM_HOME", data.path().c_str());
  const cli::TunnelWait quick{.checks = 4, .interval = 50ms};
  const std::string relay =
      "the server has no public address after 2 minutes. See why: nolm server status";
  const std::pair<std::optional<cli::TunnelVia>, std::string> cases[] = {
      {cli::TunnelVia::Tailscale,
       "Tailscale is not ready here after 2 minutes. Sign in (sudo tailscale set "
       "--operator=$USER && sudo tailscale up), turn on HTTPS certificates for your tailnet "
       "(https://login.tailscale.com/admin/dns), and run this again."},
      {cli::TunnelVia::Relay, relay},
      {std::nullopt, relay},
  };
  for (const auto& [via, message] : cases) {
    SCOPED_TRACE(message);
    write_file(data / "tunnel-url", " \n");  // blank: no address yet
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cli::await_tunnel_up(via, quick), std::unexpected(message));
    // The checks were spaced out, not run back to back.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * quick.interval);
  }
  // The command itself waits two minutes.
  EXPECT_EQ(cli::TunnelWait{}.checks * cli::TunnelWait{}.interval, std::chrono::minutes(2));

  // An address written during the watch ends it.
  fs::remove(data / "tunnel-url");
  write_file(data / "serve-token", "tok\n");  // read when the test's output is a terminal
  std::thread writer([&] {
    std::this_thread::sleep_for(120ms);
    write_file(data / "tunnel-url", "https://t.example\n");
  });
  auto up = cli::await_tunnel_up(cli::TunnelVia::Tailscale, {.checks = 400, .interval = 50ms});
  writer.join();
  ASSERT_TRUE(up) << up.error();
  EXPECT_TRUE(up->starts_with("Tunnel up: wss://t.example")) << *up;
}

TEST_F(Tunnel, RetiresTheOldUnitOnlyUnderAnAbsoluteConfigFolder) {
  serve(kRemoteOn);
  const fs::path absolute = dir_ / "config/systemd/user";
  fs::create_directories(absolute);
  write_file(absolute / "nolm-tunnel.service", "[Unit]\n");
  const fs::path relative = dir_ / "rel/systemd/user";
  fs::create_directories(relative);
  write_file(relative / "nolm-tunnel.service", "[Unit]\n");

  auto e = env();
  e["XDG_CONFIG_HOME"] = "rel";
  EXPECT_EQ(nolm({"server", "tunnel", "off"}, e).status, 0);
  EXPECT_TRUE(fs::exists(relative / "nolm-tunnel.service")) << "a relative folder is no folder";
  e["XDG_CONFIG_HOME"] = "";
  EXPECT_EQ(nolm({"server", "tunnel", "off"}, e).status, 0);
  EXPECT_TRUE(fs::exists(relative / "nolm-tunnel.service"));
  e["XDG_CONFIG_HOME"] = (dir_ / "config").string();
  EXPECT_EQ(nolm({"server", "tunnel", "off"}, e).status, 0);
  EXPECT_FALSE(fs::exists(absolute / "nolm-tunnel.service"));
}

}  // namespace
}  // namespace nolm::testing
