// The small operations kept with the Codex harness for other subsystems:
// draft summaries, grok's environment, image media types, pi's dialogs.

#include <gtest/gtest.h>

#include "engine/turn_start.h"
#include "harness/pi_dialogs.h"
#include "harness/tool_command.h"
#include "protocol/drafts.h"

namespace nolm {
namespace {

using nlohmann::json;

TEST(DraftSummaries, CarryTheDraftsTextsAndEffortWord) {
  protocol::StoredDraft draft{.id = "d1",
                              .prompt = "fix it",
                              .project_path = "/p",
                              .harness = records::HarnessKind::Kind::Codex,
                              .model = "gpt-6.2-sol",
                              .effort = records::Effort::Xhigh,
                              .use_worktree = true,
                              .created = "2026-12-19T10:00:00.000Z",
                              .base = "main",
                              .fast = true,
                              .permission_mode = records::ApprovalPolicy::Plan};
  auto summary = protocol::draft_summary(draft);
  EXPECT_EQ(json::parse(nolm::json::to_string(summary)),
            (json{{"id", "d1"},
                  {"prompt", "fix it"},
                  {"projectPath", "/p"},
                  {"harness", "codex"},
                  {"model", "gpt-6.2-sol"},
                  {"effort", "xhigh"},
                  {"useWorktree", true},
                  {"created", "2026-12-19T10:00:00.000Z"}}));
  draft.effort.reset();
  draft.harness = records::HarnessKind::from_id("someday");
  summary = protocol::draft_summary(draft);
  EXPECT_FALSE(summary.effort);
  EXPECT_EQ(summary.harness, "someday");
}

TEST(GrokCommands, NeverSelfUpdateAndTakeTheirPath) {
  runtime::Command command;
  command.env.set("PATH", "/mine");
  command.env.set("OTHER", "kept");
  harness::grok_command_env(command, "/opt/grok/bin/grok");
  EXPECT_EQ(command.env.get("GROK_DISABLE_AUTOUPDATER"), "1");
  EXPECT_EQ(command.env.get("PATH"), harness::set_child_path("/opt/grok/bin/grok"));
  EXPECT_EQ(command.env.get("OTHER"), "kept");
}

TEST(ImageMediaTypes, ByTheFileNamesExtension) {
  struct Case {
    const char* path;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {"/a/b.PNG", "image/png"},       {"x.JpEg", "image/jpeg"}, {"x.jpg", "image/jpeg"},
      {"x.gif", "image/gif"},          {"x.webp", "image/webp"}, {"x.svg", std::nullopt},
      {"x.bmp", std::nullopt},         {"x.tiff", std::nullopt}, {"/d/.png", std::nullopt},
      {"a.png.zip", std::nullopt},     {"a.", std::nullopt},     {"noext", std::nullopt},
      {"/dir.png/file", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::image_media_type(c.path), c.type) << c.path;
}

TEST(PiDialogs, AnswersByMethod) {
  EXPECT_EQ(harness::pi_dialog_answer("confirm", "q1", {{"Sure?", "Yes"}}),
            (json{{"type", "extension_ui_response"}, {"id", "q1"}, {"confirmed", true}}));
  for (const char* no : {"yes", "No", " Yes"}) {
    EXPECT_EQ(harness::pi_dialog_answer("confirm", "q1", {{"Sure?", no}})["confirmed"], false)
        << no;
  }
  EXPECT_EQ(harness::pi_dialog_answer("input", "q2", {{"Name?", ""}}),
            (json{{"type", "extension_ui_response"}, {"id", "q2"}, {"value", ""}}));
  EXPECT_EQ(harness::pi_dialog_answer("confirm", "q3", {}),
            (json{{"type", "extension_ui_response"}, {"id", "q3"}, {"cancelled", true}}));
  EXPECT_EQ(harness::pi_dialog_answer("select", "q4", {}).dump(),
            R"({"cancelled":true,"id":"q4","type":"extension_ui_response"})");
}

}  // namespace
}  // namespace nolm
