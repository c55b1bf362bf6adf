// Files dragged onto nolm-app's window from another program on the test's
// X display, as a file manager drags them: the page attaches them by their
// paths, copied into this machine's uploads first, since the window's page
// may not reach the server's upload route.
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/app_window.h"
#include "desktop/devtools_client.h"
#include "support/eventually.h"
#include "support/loopback_ports.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
// Xlib's macros last.
#include "support/xdnd_source.h"

namespace nolm::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::slurp;

class FileDropWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(user_home_);
    nolm::testing::private_app_home(data_);
    xvfb_.emplace(scratch_.path());
    ASSERT_FALSE(xvfb_->display().empty()) << xvfb_->output();
    const auto env = nolm::testing::app_env(data_, user_home_);
    server_.emplace(nolm::testing::start_program("nolm-serve", {}, environment_with(env),
                                                 scratch_ / "serve.err"));
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    const auto opened = nolm::testing::open_app_window(
        app_, tools_, {.env = env, .display = xvfb_->display(), .scratch = scratch_.path()});
    ASSERT_TRUE(opened) << opened.error() << "\n" << app_->stderr_text();
  }
  void TearDown() override {
    app_.reset();
    server_.reset();
  }

  // The composer's chips as the page shows them: name, and the error when
  // it has one.
  json chips() {
    return tools_.evaluate(
        "[...document.querySelectorAll('.composer .cmp-chip-file')].map((c) => "
        "[c.querySelector('.cmp-chip-name')?.textContent ?? '', "
        "c.querySelector('.cmp-chip-error')?.textContent ?? null])");
  }

  // The root point of the middle of the page's element `selector` at the
  // page's zoom: the page's pixels are the window's times the zoom, past the
  // window's 4-pixel border.
  std::optional<std::pair<int, int>> middle_of(const std::string& selector,
                                               const nolm::testing::XdndSource::Target& window,
                                               double zoom = 1) {
    const json box =
        tools_.evaluate("(() => { const r = document.querySelector(" + json(selector).dump() +
                        ")?.getBoundingClientRect(); return r ? [r.x + r.width / 2, "
                        "r.y + r.height / 2] : null; })()");
    if (!box.is_array()) return std::nullopt;
    return std::pair{window.x + 4 + int(box[0].get<double>() * zoom),
                     window.y + 4 + int(box[1].get<double>() * zoom)};
  }

  nolm::testing::TempDir scratch_;
  fs::path data_ = scratch_ / "data";
  fs::path user_home_ = scratch_ / "user";
  nolm::testing::DevTools tools_{nolm::testing::free_loopback_port()};
  std::optional<nolm::testing::Xvfb> xvfb_;
  std::optional<Program> server_;
  std::optional<Program> app_;
};

// Dropped from a folder the server does not serve: each file becomes a chip
// read from its copy in the uploads; a folder among them keeps a chip that
// says why it was not copied; what is not a file of this machine is left out.
TEST_F(FileDropWindow, DroppedFilesAreCopiedIntoTheUploadsAndAttachedWithoutAnUpload) {
  const fs::path pictures = user_home_ / "Pictures";
  fs::create_directories(pictures / "album");
  nolm::testing::write_file(pictures / "notes.txt", "three words here");
  nolm::testing::write_file(pictures / "two words.md", "# two");
  nolm::testing::XdndSource source(xvfb_->display());
  ASSERT_TRUE(source.ok());
  auto window = source.target_at(100, 100);
  ASSERT_TRUE(window) << window.error();
  const auto at = middle_of(".composer .cmp-box", *window);
  ASSERT_TRUE(at) << tools_.evaluate("document.body.innerText");
  const auto dropped =
      source.drop(*window, at->first, at->second,
                  {"file://" + (pictures / "notes.txt").string(),
                   "file://" + (pictures / "two%20words.md").string(),
                   "file://" + (pictures / "album").string(), "https://example.invalid/page.html"},
                  std::chrono::seconds(60));
  ASSERT_TRUE(dropped) << dropped.error() << "\n" << app_->stderr_text();
  ASSERT_TRUE(
      nolm::testing::eventually([&] { return chips().size() == 3; }, std::chrono::seconds(60)))
      << chips() << "\n"
      << app_->stderr_text();
  const json shown = chips();
  EXPECT_EQ(shown[0], json({"notes.txt", nullptr}));
  EXPECT_EQ(shown[1], json({"two words.md", nullptr}));
  EXPECT_EQ(shown[2][0], "album");
  EXPECT_TRUE(shown[2][1].is_string()) << shown;
  std::vector<std::string> copies;
  for (const auto& e : fs::recursive_directory_iterator(data_ / "attachments"))
    if (e.is_regular_file()) copies.push_back(slurp(e.path()));
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(copies, (std::vector<std::string>{"# two", "three words here"}));
  // The drag is over: the composer no longer asks for a drop.
  EXPECT_EQ(tools_.evaluate("document.querySelector('.cmp-drop') === null"), json(true));

  // Zoomed in, the drop still lands on the composer it fell on.
  ASSERT_EQ(tools_.evaluate("(async () => { (await window.__nolmShell).setZoom(1.5); return true; "
                            "})()"),
            json(true));
  ASSERT_TRUE(nolm::testing::eventually(
      [&] { return tools_.evaluate("window.devicePixelRatio") == json(1.5); },
      std::chrono::seconds(60)));
  const auto zoomed = middle_of(".composer .cmp-box", *window, 1.5);
  ASSERT_TRUE(zoomed);
  nolm::testing::write_file(pictures / "later.txt", "later");
  const auto again =
      source.drop(*window, zoomed->first, zoomed->second,
                  {"file://" + (pictures / "later.txt").string()}, std::chrono::seconds(60));
  ASSERT_TRUE(again) << again.error() << "\n" << app_->stderr_text();
  ASSERT_TRUE(
      nolm::testing::eventually([&] { return chips().size() == 4; }, std::chrono::seconds(60)))
      << chips();
  EXPECT_EQ(chips()[3], json({"later.txt", nullptr}));
}

}  // namespace
}  // namespace nolm::desktop
