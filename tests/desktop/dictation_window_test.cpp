// Dictation as a user does it with the desktop app running on the test's X
// display: the page in Chromium and the app's overlay each record through
// the app's own recorder, from a private PulseAudio whose microphone the
// test speaks into, and the words land where each puts them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/app_window.h"
#include "desktop/devtools_client.h"
#include "private_pulse.h"
#include "speech_samples.h"
#include "support/loopback_ports.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
// Xlib's macros last.
#include "support/source_paths.h"
#include "support/x_input.h"

namespace nolm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nolm::testing::environment_with;
using nolm::testing::eventually;
using nolm::testing::Program;
using nolm::testing::programs_on;
using nolm::testing::shell_call;
using nolm::testing::slurp;

// A microphone that, while open, hisses faintly as a real one does and says
// what it is given: 50 ms pieces into the pipe source, at the pace a device
// hands them over. The hiss tells "recording, all quiet" (a level above
// zero) from "not recording" (zero). Each speech raises the hiss a step: a
// level of the new hiss alone tells that all of the speech before it
// reached the recorder, however the page's own level asks share the
// readings out. Closed, it writes nothing, so no old hiss waits in the pipe
// ahead of the next recording.
class Microphone {
 public:
  explicit Microphone(fs::path pipe) : thread_([this, pipe] { run(pipe); }) {}
  ~Microphone() {
    stop_ = true;
    thread_.join();
  }
  Microphone(const Microphone&) = delete;
  Microphone& operator=(const Microphone&) = delete;

  void open(bool on) { open_ = on; }

  // The level of the hiss that follows the speech.
  float say(const std::vector<float>& speech) {
    std::lock_guard lock(lock_);
    // Half a second of quiet around it, as a speaker pauses.
    queued_.assign(8000, 0.0f);
    queued_.insert(queued_.end(), speech.begin(), speech.end());
    queued_.resize(queued_.size() + 8000, 0.0f);
    return ++step_ * kHiss;
  }

  static constexpr float kHiss = 0.0003f;

 private:
  // The pipe is not read while nothing records: hiss that finds it full is
  // dropped, as a device drops what no one takes; speech is written whole.
  void run(const fs::path& pipe) {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    std::uint32_t seed = 1;
    for (; !stop_; std::this_thread::sleep_for(50ms)) {
      if (!open_) continue;
      std::vector<float> piece;
      float hiss = 0;
      {
        std::lock_guard lock(lock_);
        piece = std::exchange(queued_, {});
        hiss = step_ * kHiss;
      }
      const bool speech = !piece.empty();
      for (int i = 0; i < 800; ++i) {
        seed = seed * 1664525u + 1013904223u;
        piece.push_back((static_cast<float>(seed >> 8) / float(1u << 24) - 0.5f) * 2 * hiss);
      }
      std::string bytes(piece.size() * 2, '\0');
      for (size_t i = 0; i < piece.size(); ++i) {
        auto v = static_cast<int16_t>(std::lround(std::clamp(piece[i], -1.0f, 1.0f) * 32767));
        std::memcpy(bytes.data() + 2 * i, &v, 2);
      }
      for (size_t at = 0; at < bytes.size() && !stop_;) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n > 0) {
          at += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN && (speech || at > 0)) {
          pollfd out{fd, POLLOUT, 0};
          ::poll(&out, 1, 50);
        } else if (n < 0 && errno != EAGAIN) {
          ::close(fd);
          return;
        } else {
          break;
        }
      }
    }
    ::close(fd);
  }

  std::mutex lock_;
  std::vector<float> queued_;  // under lock_
  int step_ = 1;               // under lock_
  std::atomic<bool> stop_{false};
  std::atomic<bool> open_{false};
  std::thread thread_;
};

// Whether the process `pid` has a thread named `name`.
bool has_thread(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    if (slurp(task.path() / "comm") == name + "\n") return true;
  return false;
}

// Whether the process `pid` holds an established connection to `port`.
bool connected_to(pid_t pid, std::uint16_t port) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(fd.path(), link_ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::istringstream table(slurp("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const auto colon = remote.find(':');
    if (colon == std::string::npos || state != "01" || !inodes.contains(inode)) continue;
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) return true;
  }
  return false;
}

class DictationWithTheApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(eventually([&] { return pulse_.ready(); }, 60s))
        << slurp(scratch_ / "pulse" / "pulse.log");
    ASSERT_GT(hello_.size(), 8000u) << "espeak-ng gave no speech";
    fs::create_directories(user_home_);
    nolm::testing::private_app_home(data_);
    nolm::testing::app_project(data_, scratch_ / "work" / "app");
    xvfb_.emplace(scratch_.path());
    display_ = xvfb_->display();
    ASSERT_FALSE(display_.empty()) << xvfb_->output();
    server_.emplace(nolm::testing::start_program("nolm-serve", {}, environment_with(env()),
                                                 scratch_ / "serve.err"));
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    const auto port = nolm::testing::announced_port(server_->stderr_text());
    ASSERT_TRUE(port) << server_->stderr_text();
    port_ = *port;
    token_ = slurp(data_ / "serve-token");
    while (!token_.empty() && token_.back() == '\n') token_.pop_back();
  }

  void TearDown() override {
    page_.reset();
    chromium_.reset();
    app_.reset();
    // The overlay ends with the window; one that outlived it goes here.
    for (pid_t pid : programs_on(data_, "nolm-devaze")) ::kill(pid, SIGKILL);
    server_.reset();
  }

  std::map<std::string, std::optional<std::string>> env() const {
    auto env = nolm::testing::app_env(data_, user_home_);
    // The website too, on the release hosts' dead port.
    env["NOLM_SITE_URL"] = "http://127.0.0.1:9";
    return env;
  }

  // The window, its profile onboarded and past the sign-in.
  void open_window() {
    const auto opened = nolm::testing::open_app_window(
        app_, tools_, {.env = env(), .display = display_, .scratch = scratch_.path()});
    ASSERT_TRUE(opened) << opened.error() << "\n" << app_->stderr_text();
    const auto past = nolm::testing::past_first_run(tools_);
    ASSERT_TRUE(past) << past.error();
  }

  json app_call(const std::string& name, const json& args) {
    return tools_.evaluate(shell_call(name, args));
  }

  // The recorder's level since the last ask (zero while nothing records).
  double level() {
    const json got = app_call("transcription_level", json::object());
    return got.value("ok", false) && got["value"].is_number() ? got["value"].get<double>() : -1;
  }
  bool recording() {
    return eventually([&] { return level() > 0; }, 60s);
  }
  // Says "hello world" and waits until the recorder holds all of it.
  ::testing::AssertionResult say_hello() {
    const double after = mic_->say(hello_);
    std::vector<double> seen;
    const bool heard = eventually(
        [&] {
          const double l = level();
          if (l != 0 && (seen.empty() || seen.back() != l)) seen.push_back(l);
          return l > 0.9 * after && l < 1.05 * after;
        },
        60s);
    if (heard) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "levels: " << json(seen).dump();
  }

  // Debian's Chromium on the server's page, as the start command prints it.
  void open_page() {
    page_.emplace(0);
    const auto opened = nolm::testing::open_headless_chromium(chromium_, *page_,
                                                              {.profile = scratch_ / "chromium",
                                                               .home = user_home_,
                                                               .err = scratch_ / "chromium.err",
                                                               .window_size = "1200,860"});
    ASSERT_TRUE(opened) << opened.error();
    const std::string version =
        json::parse(slurp(fs::path(NOLM_SOURCE_DIR) / "web" / "package.json"))["version"];
    const std::string address = "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_ +
                                "&server=ws://127.0.0.1:" + std::to_string(port_);
    ASSERT_FALSE(page_->send("Runtime.enable").contains("error"));
    ASSERT_FALSE(page_->send("Network.enable").contains("error"));
    ASSERT_FALSE(page_->send("Page.navigate", {{"url", address}}).contains("error"));
    ASSERT_TRUE(page_until("location.origin === 'http://127.0.0.1:" + std::to_string(port_) +
                           "' && document.readyState === 'complete'"));
    // Through the onboarding and past the sign-in, as every page but a first run.
    ASSERT_EQ(page_->evaluate("localStorage.setItem('nolm.onboarded', '1');"
                              " localStorage.setItem('nolm.signInSkipped', '1');"
                              " localStorage.setItem('ulo.changelogSeen', " +
                              json(json(version).dump()).dump() + "); location.reload(); true"),
              json(true));
    ASSERT_TRUE(
        page_until("document.querySelector(\"[data-connection='open']\") !== null && "
                   "document.querySelector('.composer textarea.cmp-field') !== null"))
        << page_->evaluate("document.body?.innerText");
  }

  // What the page logged and the frames its socket took that name a
  // dictation call, for a failure's message.
  std::string page_story() {
    std::string out;
    bool stopped = false;
    for (const auto& e : page_->events()) {
      const std::string method = e.value("method", "");
      const std::string text = e["params"].dump();
      stopped = stopped || text.find("stop_transcription") != std::string::npos;
      if (method == "Runtime.consoleAPICalled" || method == "Runtime.exceptionThrown" ||
          (method.starts_with("Network.webSocketFrame") &&
           (stopped || text.find("transcription") != std::string::npos)))
        out += method + " " + text.substr(0, 600) + "\n";
    }
    return out;
  }

  bool page_until(const std::string& expression, std::chrono::milliseconds limit = 60s) {
    return eventually([&] { return page_->evaluate(expression) == json(true); }, limit);
  }

  // A Control tap as the keyboard sends it: press and release in one flush.
  void tap_control(Display* d) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Control_L), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Control_L), False, CurrentTime);
    XSync(d, False);
  }

  // The overlay's panel: its mapped 544-pixel-wide top-level window.
  static bool panel_shown(Display* d) {
    Window root = DefaultRootWindow(d), r, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, root, &r, &parent, &kids, &n)) return false;
    bool shown = false;
    for (unsigned i = 0; i < n && !shown; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
      XClassHint hint{};
      if (!XGetClassHint(d, kids[i], &hint)) continue;
      shown = std::string(hint.res_name) == "nolm-devaze" && a.width == 544;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    if (kids) XFree(kids);
    return shown;
  }

  // The page and the whole screen (the window and the overlay) as PNGs in
  // NOLM_SCREENSHOTS, when it is set.
  void keep_pictures(const std::string& name) {
    const char* shots = std::getenv("NOLM_SCREENSHOTS");
    if (!shots) return;
    fs::create_directories(shots);
    if (const auto png = nolm::testing::screenshot_png(*page_))
      nolm::testing::write_file(fs::path(shots) / (name + "-page.png"), *png);
    nolm::testing::run_text("ffmpeg -loglevel error -y -f x11grab -video_size 1600x1000 -i " +
                            display_ + " -frames:v 1 '" +
                            (fs::path(shots) / (name + "-screen.png")).string() + "'");
  }

  nolm::testing::TempDir scratch_;
  fs::path data_ = scratch_ / "data";
  fs::path user_home_ = scratch_ / "user";
  // PULSE_SERVER names it for every program the test starts.
  nolm::testing::PrivatePulse pulse_{scratch_ / "pulse"};
  std::vector<float> hello_ = transcription::spoken(scratch_.path(), "hello world");
  std::optional<nolm::testing::Xvfb> xvfb_;
  std::string display_;
  std::optional<Program> server_;
  std::uint16_t port_ = 0;
  std::string token_;
  nolm::testing::DevTools tools_{nolm::testing::free_loopback_port()};
  std::optional<Program> app_;
  std::optional<Program> chromium_;
  std::optional<nolm::testing::DevTools> page_;
  std::optional<Microphone> mic_;
};

TEST_F(DictationWithTheApp, ThePageInChromiumAndTheOverlayDictateThroughTheAppsRecorder) {
  ASSERT_NO_FATAL_FAILURE(open_window());
  ASSERT_EQ(app_call("select_transcription_model", {{"modelId", "pocketsphinx-en-us"}}),
            (json{{"ok", true}, {"value", nullptr}}));
  mic_.emplace(pulse_.pipe());
  EXPECT_EQ(level(), 0) << "nothing records yet";

  // The page in a browser: Dictate, speak, stop; the words go into its composer.
  ASSERT_NO_FATAL_FAILURE(open_page());
  // Its new task in the project, as the user sees it before dictating.
  ASSERT_TRUE(
      page_until("document.querySelector('.composer .cmp-project button')?.textContent === 'app'"))
      << page_->evaluate("document.querySelector('.composer')?.innerText");
  const std::string dictate = "document.querySelector('.composer button[aria-label=\"Dictate\"]')";
  ASSERT_TRUE(page_until(dictate + " !== null")) << page_story();
  ASSERT_EQ(page_->evaluate(dictate + ".click(); true"), json(true));
  ASSERT_TRUE(page_until("document.querySelector('.dict-meter') !== null"))
      << page_->evaluate("document.querySelector('.cmp-error')?.innerText");
  mic_->open(true);
  ASSERT_TRUE(recording());
  ASSERT_TRUE(say_hello());
  ASSERT_EQ(page_->evaluate("document.querySelector('button[aria-label=\"Stop and transcribe\"]')"
                            ".click(); true"),
            json(true));
  EXPECT_TRUE(
      page_until("document.querySelector('.composer textarea.cmp-field').value === "
                 "'hello world'"))
      << page_->evaluate(
             "[document.querySelector('.composer textarea.cmp-field').value,"
             " document.querySelector('.cmp-error')?.innerText]")
      << "\n"
      << page_story();
  keep_pictures("dictation-page");
  EXPECT_TRUE(eventually([&] { return level() == 0; }, 60s)) << "the recording ended";
  mic_->open(false);

  // The overlay that the window started: a Control tap opens its panel, the
  // next one dictates, Enter stops and sends the words as a new task.
  std::vector<pid_t> overlay;
  ASSERT_TRUE(eventually(
      [&] {
        overlay = programs_on(data_, "nolm-devaze");
        return overlay.size() == 1 && has_thread(overlay[0], "devaze-taps") &&
               connected_to(overlay[0], port_);
      },
      60s))
      << app_->stderr_text();
  nolm::testing::XInput input(display_);
  ASSERT_TRUE(input.ok());
  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_NE(d, nullptr);
  // The tap thread names itself just before it listens: a tap between the
  // two is not seen, and is sent again (a second tap while the panel opens
  // would dictate at once, so each one waits long for it).
  bool shown = false;
  for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
    tap_control(d);
    shown = eventually([&] { return panel_shown(d); }, 30s);
  }
  ASSERT_TRUE(shown) << app_->stderr_text();
  tap_control(d);
  mic_->open(true);
  ASSERT_TRUE(recording()) << app_->stderr_text();
  ASSERT_TRUE(say_hello());
  input.key(XK_Return);
  const std::string row =
      "[...document.querySelectorAll('.sb-row')].find((e) => "
      "e.textContent.includes('hello world'))";
  EXPECT_TRUE(page_until(row + " !== undefined"))
      << page_->evaluate("document.querySelector('.sidebar, nav')?.innerText") << "\n"
      << app_->stderr_text();
  ASSERT_EQ(page_->evaluate(row + "?.click(); true"), json(true));
  EXPECT_TRUE(
      page_until("[...document.querySelectorAll('.tl-text, .tl-final')].some((e) => "
                 "e.textContent.includes('echo: hello world'))"))
      << page_->evaluate("document.body.innerText");
  keep_pictures("dictation-overlay");
  XCloseDisplay(d);
}

}  // namespace
}  // namespace nolm::desktop
