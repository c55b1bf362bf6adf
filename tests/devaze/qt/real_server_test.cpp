// The link against the real server on a test data directory.
#include <gtest/gtest.h>

#include "devaze/qt/posted.h"
#include "records/session_index_item.h"
#include "server/link_qt.h"
#include "support/eventually.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;

TEST(DevazeRealServer, AcceptedListedAndRefusedForAWrongToken) {
  TempDir scratch;
  const fs::path data = scratch / "data";
  fs::create_directories(data / "sessions");
  // With replace the directory gets exactly the owner's three bits, so nothing the umask left for
  // group or others stays on it.
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(scratch / "user");
  records::SessionIndexItem item;
  item.session_id = "0f0e0d0c-0000-4000-8000-000000000001";
  item.cwd = (scratch / "work").string();
  item.project_path = item.cwd;
  item.title = "Seeded";
  item.created = "2026-12-01T00:00:00.000Z";
  item.modified = "2026-12-01T00:00:00.000Z";
  // The index is a JSON array of records, here with one. It is written before the server starts,
  // so the first list the link receives can already hold it.
  nolm::testing::write_file(data / "sessions" / "index.json",
                            "[" + records::write_session_index_item(item) + "]");
  Program server = nolm::testing::start_program(
      "nolm-serve", {},
      environment_with({{"NOLM_HOME", data.string()}, {"HOME", (scratch / "user").string()}}),
      scratch / "serve.err");
  // No link is made before the server says it listens. A failure here prints the server's stderr,
  // the best clue to why it did not come up.
  ASSERT_TRUE(server.wait_for_output("listening on")) << server.stderr_text();
  // The server got its NOLM_HOME through environment_with; this sets the same directory for the
  // test's own process, where the link runs. It stands outside the block so that it holds for both
  // links.
  ScopedEnv home("NOLM_HOME", data.c_str());

  {
    // The callback holds inbox by reference, so inbox is declared before link: locals are
    // destroyed in reverse order, and the link is gone before what it posts into. The block also
    // ends the first link before the token file changes.
    Posted inbox;
    auto link =
        std::make_unique<LinkThread>([&](AppEvent e) { inbox.push(std::move(e)); }, Timings{});
    auto sessions = inbox.wait<app::Sessions>();
    ASSERT_TRUE(sessions) << server.stderr_text();
    ASSERT_EQ(sessions->sessions.size(), 1u);
    EXPECT_EQ(sessions->sessions[0].sessionId, item.session_id);
    EXPECT_EQ(sessions->sessions[0].title, "Seeded");
    EXPECT_EQ(sessions->sessions[0].status, "idle");
    // The server's bot list reads as Bot records.
    auto bots = inbox.wait<app::Bots>();
    ASSERT_TRUE(bots);
    for (const auto& bot : bots->bots) EXPECT_FALSE(bot.id.empty());
    // The answer arrives on another thread, so the test polls until it has settled, for at most 60
    // s, and only then compares the outcome.
    auto opened = call_app_command(link->handle(), "devaze_opened", object());
    nolm::testing::eventually([&] { return opened->settled(); }, 60s);
    EXPECT_EQ(opened->peek(),
              std::optional<PendingAnswer::Outcome>(AppAnswer::success(json::Value::null())));
  }

  // Another token than the server's, in a file still private to us.
  const fs::path token = data / "serve-token";
  nolm::testing::write_file(token, std::string(64, '0'));
  fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  // Declared before its link for the same reason as inbox above.
  Posted refused;
  auto link =
      std::make_unique<LinkThread>([&](AppEvent e) { refused.push(std::move(e)); }, Timings{});
  auto why = refused.wait<app::Refused>();
  ASSERT_TRUE(why) << server.stderr_text();
  EXPECT_EQ(why->reason, "wrong token");
}

}  // namespace
}  // namespace nolm::devaze
