#pragma once
// Sessions of the index and bots of "bots.json" made by the orchestration
// tests, in a data directory of their own, with real repositories around a
// bare origin and the fake Claude Code first on PATH.

#include <nlohmann/json.hpp>
#include <string>

#include "bots/bot_list.h"
#include "engine/fake_claude_support.h"
#include "store/session_index.h"
#include "store/session_updates.h"
#include "support/git_repo.h"

namespace nolm::orchestration::testing {

using nolm::testing::commit_file;
using nolm::testing::git_in;
using nolm::testing::OriginAndClone;
using nolm::testing::read_file;
using nolm::testing::run;
using nolm::testing::write_file;
using records::ApprovalPolicy;
using records::SessionIndexItem;

class OrchestrationTest : public engine::testing::FakeClaudeTest {
 protected:
  OrchestrationTest() : repos_(nolm::testing::make_origin_and_clone(home() / "repos")) {}

  const OriginAndClone& repos() const { return repos_; }
  std::string project() const { return repos_.project.string(); }

  // An index entry in the project; `parent` links it below another.
  SessionIndexItem session(const std::string& id, ApprovalPolicy mode = ApprovalPolicy::Auto,
                           std::optional<std::string> parent = std::nullopt,
                           std::optional<std::string> cwd = std::nullopt) {
    SessionIndexItem item;
    item.session_id = id;
    item.cwd = cwd.value_or(project());
    item.project_path = project();
    item.title = "session " + id;
    item.permission_mode = mode;
    item.parent_session_id = std::move(parent);
    item.created = "2026-01-02T03:04:05.678Z";
    item.modified = item.created;
    return item;
  }
  SessionIndexItem add(SessionIndexItem item) {
    auto added = run(store::add_session(item));
    EXPECT_TRUE(added) << added.error();
    return item;
  }
  SessionIndexItem add_session(const std::string& id, ApprovalPolicy mode = ApprovalPolicy::Auto,
                               std::optional<std::string> parent = std::nullopt,
                               std::optional<std::string> cwd = std::nullopt) {
    return add(session(id, mode, std::move(parent), std::move(cwd)));
  }

  // A bot registered in "bots.json" with its own folder; answers the folder.
  // The bots' one-time set-up counts as done, so no default bot joins them.
  std::string add_bot(const std::string& id, const std::string& name) {
    const auto folder = home() / "bots" / id;
    std::filesystem::create_directories(folder);
    write_file(home() / "bots" / ".nolm-bot-made", "");
    nlohmann::json list = nlohmann::json::array();
    const auto file = home() / "bots.json";
    if (std::filesystem::exists(file)) list = nlohmann::json::parse(read_file(file));
    list.push_back({{"id", id},
                    {"name", name},
                    {"path", folder.string()},
                    {"created", "2026-01-02T03:04:05.678+00:00"}});
    write_file(file, list.dump(2));
    return folder.string();
  }

 private:
  OriginAndClone repos_;
};

}  // namespace nolm::orchestration::testing
