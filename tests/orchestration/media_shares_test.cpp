// Shares of a session's ports, media filed with the browser recordings, and
// routine summaries, through the request server with real sessions of the
// fake Claude Code.

#include <gtest/gtest.h>

#include "live_sessions_support.h"
#include "orchestration/routine_summary.h"
#include "relay_bridge/share_table.h"
#include "request_server_support.h"
#include "shared/processes.h"
#include "tunnel_client/tunnels.h"

namespace nolm::orchestration {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::read_file;
using testing::run;
using testing::write_file;

// The s suffix makes a std::string that keeps the embedded zero bytes; taken as a plain C string,
// the text would end at the first of them.
const std::string kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
// The literal is split before ftyp because a hex escape takes every hex digit after it: joined up,
// \x18 and the f would be read as one escape. The s on the last piece covers the whole
// concatenation, so the leading zeros are kept.
const std::string kMp4 =
    "\0\0\0\x18"
    "ftypisom\0\0\x02\0isomiso2"s;

class MediaSharesTest : public testing::LiveSessionsTest {
 protected:
  // Both arguments are taken by value and moved on, so a test can pass a braced JSON object
  // directly and gets the server's JSON answer back to compare.
  nlohmann::json ask(std::string cmd, nlohmann::json request) {
    return server_.ask(std::move(cmd), std::move(request));
  }
  fs::path recordings() const { return home() / "browser" / "recordings"; }

  // Built from the base fixture's home() and sink(), which are ready because a base is constructed
  // before its derived class's members. It is destroyed before the base for the same reason.
  testing::RequestServer server_{home(), sink()};
};

TEST_F(MediaSharesTest, VideosAndImagesAreFiledUnderUniqueNamesInTheSessionsRecordings) {
  add_session("s1");
  write_file(home() / "clip.mp4", kMp4);
  write_file(home() / "shot.png", kPng);
  write_file(home() / "notes.txt", "plain text");
  const fs::path folder = recordings() / "s1";

  auto video =
      ask("add_video",
          {{"sessionId", "s1"}, {"path", (home() / "clip.mp4").string()}, {"name", "demo"}});
  EXPECT_EQ(video, (nlohmann::json{{"status", "video"}, {"path", (folder / "demo.mp4").string()}}));
  // The same request sent twice must not overwrite the first file: demo.mp4 is taken, so the copy
  // becomes demo-2.mp4.
  auto again =
      ask("add_video",
          {{"sessionId", "s1"}, {"path", (home() / "clip.mp4").string()}, {"name", "demo"}});
  EXPECT_EQ(again["path"], (folder / "demo-2.mp4").string());
  EXPECT_EQ(read_file(folder / "demo-2.mp4"), kMp4);

  // An image answers with the video variant too; a video request takes one.
  auto image = ask("add_image", {{"sessionId", "s1"}, {"path", (home() / "shot.png").string()}});
  // The request gave no name, so the source's own name is used: shot.png stays shot.png.
  EXPECT_EQ(image, (nlohmann::json{{"status", "video"}, {"path", (folder / "shot.png").string()}}));
  auto as_video = ask("add_video", {{"sessionId", "s1"}, {"path", (home() / "shot.png").string()}});
  // This number depends on the image request just above, which already took shot.png in the same
  // folder.
  EXPECT_EQ(as_video["path"], (folder / "shot-2.png").string());
  // A real video is refused by add_image just as plain text is, although add_video accepts an
  // image. The message quotes the full source path, not the requested name.
  for (const char* source : {"clip.mp4", "notes.txt"}) {
    auto not_image = ask(
        "add_image", {{"sessionId", "s1"}, {"path", (home() / source).string()}, {"name", "x"}});
    EXPECT_EQ(not_image["status"], "error");
    EXPECT_EQ(not_image["message"], (home() / source).string() + " is not a PNG or JPEG");
  }

  // Hostile, hidden and empty names stay in the folder, cleaned.
  for (std::string name :
       {"../../escape", "/tmp/escape", "a/../escape", ".bashrc", "../.hidden", "..", ""}) {
    auto filed =
        ask("add_image",
            {{"sessionId", "s1"}, {"path", (home() / "shot.png").string()}, {"name", name}});
    // An assertion that ends the test, since the next check reads a path that an error answer
    // would not carry.
    ASSERT_EQ(filed["status"], "video") << name << ": " << filed.dump();
    // The parent is compared as text, so a ".." left in the answer fails here even if it would
    // resolve inside the folder. An absolute name matters too: joining "/tmp/escape" to a folder
    // with the path operator would discard the folder.
    EXPECT_EQ(fs::path(filed["path"].get<std::string>()).parent_path(), folder) << name;
  }
  EXPECT_FALSE(fs::exists(home() / "escape.png"));
  // Leading dots are stripped and the image's extension is added: ".bashrc" gives bashrc.png, and
  // "../.hidden" gives hidden.png.
  EXPECT_TRUE(fs::exists(folder / "bashrc.png"));
  EXPECT_TRUE(fs::exists(folder / "hidden.png"));
  for (const auto& file : fs::directory_iterator(folder))
    EXPECT_NE(file.path().filename().string().front(), '.') << file.path();

  // An unknown session copies nothing.
  const auto before = std::distance(fs::directory_iterator(folder), {});
  auto unknown =
      ask("add_video",
          {{"sessionId", "nope"}, {"path", (home() / "clip.mp4").string()}, {"name", "n"}});
  EXPECT_EQ(unknown, (nlohmann::json{{"status", "error"}, {"message", "no session nope"}}));
  // The default-constructed iterator is the end, so the distance is the number of entries. A fresh
  // iterator is needed for each count because directory iterators are single-pass.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), before);
  // The refusal comes before a folder is made for the unknown id.
  EXPECT_FALSE(fs::exists(recordings() / "nope"));
}

TEST_F(MediaSharesTest, OnlyAPortTheSessionServesCanBeShared) {
  auto agent = started("web");
  // Read now because the agent is moved into its slot below, while the pid is still needed for the
  // cleanup at the end.
  const auto pid = static_cast<uint32_t>(agent.child->pid());
  const uint16_t port = serve(agent);
  put_in_slot("web", std::move(agent));
  // A neighbouring port that differs from the served one. The top of the range steps down, since
  // 65535 + 1 would wrap to 0 in 16 bits.
  const uint16_t other = port == 65535 ? port - 1 : port + 1;

  auto refused =
      ask("share", {{"sessionId", "web"}, {"action", {{"verb", "start"}, {"port", other}}}});
  EXPECT_EQ(refused, (nlohmann::json{{"status", "error"},
                                     {"message", "nothing in this session is serving port " +
                                                     std::to_string(other) +
                                                     ". Only the session's own dev servers can "
                                                     "be shared."}}));
  // A served port gets as far as the tunnel, whose relay (nothing listens
  // there) issues no certificate within the scaled limit.
  tunnel_client::TunnelSettings tunnels_here;
  tunnels_here.service = "wss://127.0.0.1:1";
  // The limit reappears in the expected message in minutes: 300 ms / 60000 = 0.005. Changing one
  // means changing the other.
  tunnels_here.provision = std::chrono::milliseconds(300);
  tunnel_client::configure_tunnels(tunnels_here);
  auto served =
      ask("share", {{"sessionId", "web"}, {"action", {{"verb", "start"}, {"port", port}}}});
  // The settings are set through a free function and not tied to the fixture, so default ones are
  // put back as soon as the answer is in.
  tunnel_client::configure_tunnels({});
  EXPECT_EQ(served, (nlohmann::json{{"status", "error"},
                                    {"message",
                                     "the relay did not issue the tunnel's certificate in 0.005 "
                                     "minutes; try again"}}));
  // A start that fails must leave no entry behind, or the next start would be answered as already
  // shared.
  EXPECT_TRUE(relay_bridge::session_shares("web").empty());

  // A share already made is answered again; stopping another port changes
  // nothing and answers the list; stopping it takes it off the list.
  relay_bridge::insert_share("web", port, {"127.0.0.1:1", "https://share.test/web"});
  const nlohmann::json listed = {
      {"status", "shared"},
      {"shares", {{{"port", port}, {"url", "https://share.test/web"}, {"sessionId", "web"}}}}};
  EXPECT_EQ(ask("share", {{"sessionId", "web"}, {"action", {{"verb", "start"}, {"port", port}}}}),
            listed);
  EXPECT_EQ(ask("share", {{"sessionId", "web"}, {"action", {{"verb", "stop"}, {"port", other}}}}),
            listed);
  EXPECT_EQ(ask("share", {{"sessionId", "web"}, {"action", {{"verb", "list"}}}}), listed);
  EXPECT_EQ(ask("share", {{"sessionId", "web"}, {"action", {{"verb", "stop"}, {"port", port}}}}),
            (nlohmann::json{{"status", "shared"}, {"shares", nlohmann::json::array()}}));
  // Only the stop that named this port is counted for it; the earlier stop of the other port is
  // not.
  EXPECT_EQ(relay_bridge::share_stops("web", port), 1u);

  // Descendants are killed before the agent is closed: once a parent process is gone, its children
  // are reparented and can no longer be found through its pid.
  shared::kill_descendants(pid);
  run(engine::close_session_agent("web"));
}

TEST_F(MediaSharesTest, ListSharesKeepsTheScopesUnarchivedSessions) {
  add_session("here");
  auto archived = session("gone");
  archived.archived = true;
  add(archived);
  auto elsewhere = session("far");
  elsewhere.project_path = (home() / "other").string();
  add(elsewhere);
  // All three use port 3000, which is no clash because shares are held per session.
  for (const char* id : {"here", "gone", "far"})
    relay_bridge::insert_share(id, 3000, {"127.0.0.1:1", "https://share.test/"s + id});
  // Reduces an answer to its session ids in the order given, so the comparisons below check order
  // as well as membership.
  auto ids = [](const nlohmann::json& answer) {
    std::vector<std::string> out;
    for (const auto& share : answer["shares"]) out.push_back(share["sessionId"]);
    return out;
  };

  // Asking for all includes the archived session. The order is by id, not by insertion, which was
  // here, gone, far.
  EXPECT_EQ(ids(ask("list_shares", {{"all", true}})),
            (std::vector<std::string>{"far", "gone", "here"}));
  // The project scope drops "gone" because it is archived and "far" because its project path
  // differs.
  EXPECT_EQ(ids(ask("list_shares", {{"projectPath", project()}})),
            (std::vector<std::string>{"here"}));
  // A parent session stands for its project: "far" is the only session in the other one.
  EXPECT_EQ(ids(ask("list_shares", {{"parentSessionId", "far"}})),
            (std::vector<std::string>{"far"}));
  // With no scope given, the answer is the same as for all, archived session included.
  EXPECT_EQ(ids(ask("list_shares", nlohmann::json::object())),
            (std::vector<std::string>{"far", "gone", "here"}));
  EXPECT_EQ(ask("list_shares", {{"parentSessionId", "nobody"}}),
            (nlohmann::json{{"status", "error"}, {"message", "no session nobody"}}));
  // The shares were put straight into the table, so each is taken out again here for later tests.
  for (const char* id : {"here", "gone", "far"}) relay_bridge::stop_session_shares(id);
}

TEST_F(MediaSharesTest, RoutineSummariesNameTheBotAndFoldTheLastRun) {
  add_bot("b1", "Ada");
  // The next run is answered as stored, in UTC, whatever the local zone.
  nolm::testing::ScopedEnv zone("TZ", "Asia/Kolkata");
  routines::Routine routine{
      .id = "r1",
      .bot_id = "b1",
      .name = "Morning",
      .prompt = "check the build",
      .schedule = {.every_minutes = 1440},
      .check = "git status",
      .paused = true,
      .next_run = "2026-03-02T08:00:00+00:00",
      .last_result = routines::RunResult{
          .outcome = "replied", .text = "all green", .at = "2026-03-01T08:00:00+00:00"}};
  auto summary = run(summarize_routine(routine));
  // 1440 minutes is one whole day, hence "Every 1d". The last run's outcome and text are folded
  // into one string, "replied: all green", and its time becomes last_run.
  EXPECT_EQ(summary, (protocol::RoutineSummary{.id = "r1",
                                               .bot = "Ada",
                                               .name = "Morning",
                                               .prompt = "check the build",
                                               .schedule = "Every 1d",
                                               .check = "git status",
                                               .paused = true,
                                               .next_run = "2026-03-02T08:00:00+00:00",
                                               .last_result = "replied: all green",
                                               .last_run = "2026-03-01T08:00:00+00:00"}));

  // The interval is written in the largest unit that divides it: 120 minutes is "Every 2h", but 90
  // is not a whole number of hours and stays "Every 90m". Without a text, the outcome stands
  // alone, with no colon.
  struct Case {
    uint32_t minutes;
    std::optional<std::string> text;
    std::string bot, schedule;
    std::optional<std::string> last;
  } cases[] = {
      {120, std::nullopt, "b1", "Every 2h", "silent"},
      {90, "why", "removed-bot", "Every 90m", "silent: why"},
  };
  for (const auto& c : cases) {
    routines::Routine r{.id = "r2", .bot_id = c.bot, .name = "n", .prompt = "p"};
    r.schedule.every_minutes = c.minutes;
    r.last_result = routines::RunResult{.outcome = "silent", .text = c.text, .at = "t"};
    auto s = run(summarize_routine(r));
    EXPECT_EQ(s.schedule, c.schedule);
    // A bot id with no matching bot is shown as it is, so a routine that outlives its bot still
    // gets a summary.
    EXPECT_EQ(s.bot, c.bot == "b1" ? "Ada" : c.bot);
    EXPECT_EQ(s.last_result, c.last);
    // The run's time is passed through unparsed; even "t" comes back unchanged.
    EXPECT_EQ(s.last_run, "t");
  }
  // Unreadable bots fall back to the id; no last result, no last run.
  write_file(home() / "bots.json", "{not json");
  routines::Routine bare{.id = "r3", .bot_id = "b1", .name = "n", .prompt = "p"};
  // A time of day, with no interval set, selects the "Daily at" wording.
  bare.schedule.at = "09:00";
  auto s = run(summarize_routine(bare));
  EXPECT_EQ(s.bot, "b1");
  EXPECT_EQ(s.schedule, "Daily at 09:00");
  EXPECT_EQ(s.last_result, std::nullopt);
  EXPECT_EQ(s.last_run, std::nullopt);
}

}  // namespace
}  // namespace nolm::orchestration
