// The usage event of a merge over the server's WebSocket link, served in
// process so that the capture sees what the sender would send, with Debian's
// gh against the fake GitHub host: one "pr_merged" for a merge, none for a
// refusal, one for a refusal of a pull request that reads as merged.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "analytics/feature_usage.h"
#include "dispatch/bodies.h"
#include "harness/binpath.h"
#include "link_support.h"
#include "orchestration/pr_commands.h"
#include "store/data_dir.h"
#include "support/fake_github.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::server {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::Client;
using testing::LinkServer;

class MergeUsageOverTheLink : public ::testing::Test {
 protected:
  MergeUsageOverTheLink() {
    std::filesystem::create_directories(scratch_ / "user");
    store::forget_data_dir_for_tests();
    harness::forget_gh();
    orchestration::bind_pr_commands();
    nolm::testing::init_repo(project_);
    nolm::testing::git_in(project_, {"remote", "add", "origin", "https://ghe.test/acme/app.git"});
  }
  ~MergeUsageOverTheLink() override {
    dispatch::unbind_bodies_for_tests();
    store::forget_data_dir_for_tests();
    harness::forget_gh();
    for (const std::string& c : host_.connects()) EXPECT_EQ(c, "ghe.test:443");
  }
  void pull(Json extra) {
    Json p = {{"number", 5}, {"state", "OPEN"}, {"headRefName", "feat"}, {"title", "t"}};
    p.update(extra);
    Json state = host_.state();
    state["repos"]["acme/app"] = {{"prs", Json::array({p})}};
    host_.set_state(state);
  }
  // The answer frame of one merge; gh may take a while on a loaded machine.
  Json merge(Client& client, int id) {
    client.send(Json({{"id", id},
                      {"cmd", "merge_pr"},
                      {"args", {{"cwd", project_.string()}, {"number", 5}, {"method", "merge"}}}})
                    .dump());
    for (;;) {
      auto frame = client.read(nullptr, 60s);
      if (!frame) return nullptr;
      Json parsed = Json::parse(*frame, nullptr, false);
      if (parsed.contains("id")) return parsed;
    }
  }
  static size_t merged(const analytics::UsageCapture& usage) {
    size_t n = 0;
    for (const auto& e : usage.events())
      n += e.name == "feature_used" && e.properties == R"({"feature":"pr_merged"})";
    return n;
  }

  nolm::testing::TempDir scratch_;
  nolm::testing::ScopedEnv data_{"NOLM_HOME", (scratch_ / "home").c_str()};
  nolm::testing::ScopedEnv home_{"HOME", (scratch_ / "user").c_str()};
  nolm::testing::FakeGithub host_{scratch_ / "github-host"};
  nolm::testing::GhAtFakeHost gh_{host_, scratch_.path()};
  std::filesystem::path project_ = scratch_ / "app";
  LinkServer server_;
};

TEST_F(MergeUsageOverTheLink, OnePrMergedForEachMergeAndNoneForARefusal) {
  Client client(server_.port());
  struct Case {
    const char* what;
    Json script;
    Json answer;  // the frame without its id
    size_t events;
  } cases[] = {
      {"merged", Json::object(), {{"ok", false}}, 1},
      {"refused",
       {{"mergeStateStatus", "BLOCKED"}},
       {{"err",
         "X Pull request #5 is not mergeable: the base branch policy prohibits the merge.\n"
         "To have the pull request merged after all the requirements have been met, add the "
         "`--auto` flag.\n"
         "To use administrator privileges to immediately merge the pull request, add the "
         "`--admin` flag."}},
       0},
      {"refused, yet merged",
       {{"mergeError", "Something went wrong"}, {"mergesAnyway", true}},
       {{"ok", false}},
       1},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pull(c.script);
    analytics::UsageCapture usage;
    Json answer = merge(client, ++id);
    ASSERT_TRUE(answer.is_object());
    answer.erase("id");
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(merged(usage), c.events);
  }
}

}  // namespace
}  // namespace nolm::server
