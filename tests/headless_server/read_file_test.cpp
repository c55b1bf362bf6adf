// "read_file" over the WebSocket link of the real nolm-serve: the view of a
// path inside a project, and a video of a served folder served by /file once viewed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <map>

#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_plan.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nolm::testing::curl;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::slurp;
using nolm::testing::start_program;
using nolm::testing::TempDir;
using nolm::testing::write_file;

class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(start_program("nolm-serve", {},
                                  environment_with({{"NOLM_HOME", home_.string()}}),
                                  scratch_ / "server.err"));
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    port_ = *nolm::testing::announced_port(server_->stderr_text());
    token_ = slurp(home_ / "serve-token");
  }

  // Sends each call on one link and answers them by id.
  std::map<int, Json> calls(const std::vector<std::pair<std::string, Json>>& commands) {
    Json plan = Json::array({Json::array({"send", Json({{"v", 1}, {"token", token_}}).dump()}),
                             Json::array({"recv", 2})});
    int id = 0;
    for (const auto& [name, args] : commands) {
      plan.push_back(
          Json::array({"send", Json({{"id", ++id}, {"cmd", name}, {"args", args}}).dump()}));
    }
    plan.push_back(Json::array({"recv_for", 2}));
    std::map<int, Json> answers;
    for (const Json& frame : nolm::testing::text_frames(
             nolm::testing::run_ws_plan(port_, plan, scratch_ / "plan.json"))) {
      if (frame.contains("id")) answers[frame["id"].get<int>()] = frame;
    }
    return answers;
  }

  std::string file_reply(const fs::path& path, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "-i");
    extra.push_back("http://127.0.0.1:" + std::to_string(port_) + "/file?path=" + path.string() +
                    "&token=" + token_);
    return curl(extra, scratch_.path()).out;
  }

  TempDir scratch_;
  fs::path home_ = scratch_ / "home";
  fs::path project_ = scratch_ / "project";
  std::optional<Program> server_;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(ReadFile, AVideoOfTheServedFoldersIsServedWithRangesAndNothingOutsideIs) {
  fs::create_directories(project_);
  fs::create_directories(scratch_ / "outside");
  std::string video(1000, 'v');
  video.replace(0, 10, "0123456789");
  write_file(project_ / "Demo.MOV", video);
  write_file(project_ / "logo.SVG", "<svg/>");
  write_file(project_ / "big.txt", std::string(4194305, 'a'));
  write_file(project_ / "data.bin", std::string(10, '\0') + "\xff");
  write_file(scratch_ / "outside" / "clip.mp4", video);
  const fs::path demo = project_ / "Demo.MOV";
  const std::string refused = "HTTP/1.1 404 Not Found\r\n";

  // Not served while it lies outside every served folder.
  EXPECT_EQ(file_reply(demo).rfind(refused, 0), 0u);

  // Calls on one link run side by side: the project is added first.
  auto added = calls({{"add_project", {{"path", project_.string()}}}});
  ASSERT_TRUE(added[1].contains("ok")) << added[1].dump();
  // The route only reads the registered paths: before the file view names
  // the video, /file does not serve it.
  EXPECT_EQ(file_reply(demo).rfind(refused, 0), 0u);
  auto answers = calls({
      {"read_file", {{"path", demo.string()}}},
      {"read_file", {{"path", (scratch_ / "outside" / "clip.mp4").string()}}},
      {"read_file", {{"path", (project_ / "logo.SVG").string()}}},
      {"read_file", {{"path", (project_ / "big.txt").string()}}},
      {"read_file", {{"path", (project_ / "data.bin").string()}}},
      {"read_file", {{"path", (project_ / "missing.txt").string()}}},
      {"read_file", {{"path", project_.string()}}},
  });
  ASSERT_EQ(answers.size(), 7u) << server_->stderr_text();
  EXPECT_EQ(answers[1], Json({{"id", 1}, {"ok", {{"kind", "video"}, {"path", demo.string()}}}}));
  EXPECT_EQ(answers[2],
            Json({{"id", 2}, {"err", "That path is outside the folders Nolm serves."}}));
  EXPECT_EQ(answers[3]["ok"]["dataUrl"], "data:image/svg+xml;base64,PHN2Zy8+");
  EXPECT_EQ(answers[4]["err"], "File is too large to open here.");
  EXPECT_EQ(answers[5]["err"], "Not text — nothing to show.");
  EXPECT_EQ(answers[6]["err"], "No file at this path.");
  EXPECT_EQ(answers[7]["ok"]["kind"], "dir");
  EXPECT_EQ(answers[7]["ok"]["entries"].size(), 4u) << answers[7].dump();

  std::string whole = file_reply(demo);
  EXPECT_EQ(whole.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << whole;
  EXPECT_TRUE(whole.ends_with(video)) << whole.size();
  std::string partial = file_reply(demo, {"-H", "Range: bytes=2-5"});
  EXPECT_EQ(partial.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << partial;
  EXPECT_NE(partial.find("Content-Range: bytes 2-5/1000\r\n"), std::string::npos) << partial;
  EXPECT_TRUE(partial.ends_with("\r\n\r\n2345")) << partial;
  // The refused video never joined, nor did the other files of the project.
  EXPECT_EQ(file_reply(scratch_ / "outside" / "clip.mp4").rfind(refused, 0), 0u);
  EXPECT_EQ(file_reply(project_ / "logo.SVG").rfind(refused, 0), 0u);
}

}  // namespace
}  // namespace nolm::server
