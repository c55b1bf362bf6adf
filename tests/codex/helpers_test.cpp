// The small operations kept with the Codex harness for other subsystems:
// draft summaries, grok's environment and tool calls, image media types,
// pi's dialogs, microphones and idle browser tabs.

#include <gtest/gtest.h>

#include "attachments/media.h"
#include "embedded_browser/idle_tabs.h"
#include "engine/turn_start.h"
#include "harness/acp_tools.h"
#include "harness/pi_dialogs.h"
#include "harness/tool_command.h"
#include "protocol/drafts.h"
#include "recording/input_devices.h"

namespace nolm {
namespace {

using nlohmann::json;

// The whole summary is compared, so it also proves that base, fast and permission_mode are not
// carried over. Both sides are parsed JSON, which makes the order of members irrelevant.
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
  // An unset effort stays unset instead of getting a default, and a harness id that isn't known
  // keeps its own text.
  draft.effort.reset();
  draft.harness = records::HarnessKind::from_id("someday");
  summary = protocol::draft_summary(draft);
  EXPECT_FALSE(summary.effort);
  EXPECT_EQ(summary.harness, "someday");
}

// PATH is set beforehand to show that it is replaced by the value computed for the program's path,
// while variables the function doesn't deal with survive.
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
  // Only the last extension of the file name counts, in any case. So "a.png.zip" has no type, the
  // dot in "/dir.png/file" belongs to the folder, and "/d/.png" is a name that starts with a dot,
  // not an extension.
  const Case cases[] = {
      {"/a/b.PNG", "image/png"},       {"x.JpEg", "image/jpeg"}, {"x.jpg", "image/jpeg"},
      {"x.gif", "image/gif"},          {"x.webp", "image/webp"}, {"x.svg", std::nullopt},
      {"x.bmp", std::nullopt},         {"x.tiff", std::nullopt}, {"/d/.png", std::nullopt},
      {"a.png.zip", std::nullopt},     {"a.", std::nullopt},     {"noext", std::nullopt},
      {"/dir.png/file", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(attachments::image_media_type(c.path), c.type) << c.path;
}

TEST(PiDialogs, AnswersByMethod) {
  // Answers come as pairs of question and reply. Only the exact text "Yes" confirms; the loop
  // below shows that "yes" and " Yes" count as a refusal, not as an error.
  EXPECT_EQ(harness::pi_dialog_answer("confirm", "q1", {{"Sure?", "Yes"}}),
            (json{{"type", "extension_ui_response"}, {"id", "q1"}, {"confirmed", true}}));
  for (const char* no : {"yes", "No", " Yes"}) {
    EXPECT_EQ(harness::pi_dialog_answer("confirm", "q1", {{"Sure?", no}})["confirmed"], false)
        << no;
  }
  // An empty reply is still an answer and is sent as a value. Only a dialog with no answers at all
  // is cancelled, whatever its method.
  EXPECT_EQ(harness::pi_dialog_answer("input", "q2", {{"Name?", ""}}),
            (json{{"type", "extension_ui_response"}, {"id", "q2"}, {"value", ""}}));
  EXPECT_EQ(harness::pi_dialog_answer("confirm", "q3", {}),
            (json{{"type", "extension_ui_response"}, {"id", "q3"}, {"cancelled", true}}));
  EXPECT_EQ(harness::pi_dialog_answer("select", "q4", {}).dump(),
            R"({"cancelled":true,"id":"q4","type":"extension_ui_response"})");
}

// The input always ends up an object. Absent or null input becomes an empty one, and any other
// non-object is kept as its JSON text under "_unparsed", which is why the string below still has
// its quotes. The member "variant" is removed at the top level only.
TEST(GrokToolCalls, InputAndToolType) {
  using harness::grok_tool_input;
  EXPECT_EQ(grok_tool_input(std::nullopt), json::object());
  EXPECT_EQ(grok_tool_input(json(nullptr)), json::object());
  EXPECT_EQ(grok_tool_input(json{{"variant", "x"}}), json::object());
  EXPECT_EQ(grok_tool_input(json("ls -la")), (json{{"_unparsed", "\"ls -la\""}}));
  EXPECT_EQ(grok_tool_input(json::array({1, 2})), (json{{"_unparsed", "[1,2]"}}));
  EXPECT_EQ(grok_tool_input(json{{"a", {{"variant", 1}}}, {"variant", 2}}),
            (json{{"a", {{"variant", 1}}}}));

  using records::ToolType;
  using K = harness::ToolKind;
  struct Case {
    std::optional<std::string_view> kind;
    std::string_view name;
    K fallback;
    ToolType type;
  };
  // The kind word is tried first, then the tool's name, then the fallback. "write" beats the name
  // read_file in the first row; "bogus" is not a known kind in the second, so read_file decides
  // and the Execute fallback is ignored.
  const Case cases[] = {
      {"write", "read_file", K::Read, ToolType::FileEdit},
      {"bogus", "read_file", K::Execute, ToolType::FileRead},
      {std::nullopt, "think_hard", K::Think, ToolType::Other},
      {"Read", "nothing", K::Read, ToolType::FileRead},
      {"execute", "", K::Other, ToolType::Shell},
      {"task", "", K::Other, ToolType::SubagentSpawn},
      {"fetch", "", K::Other, ToolType::Web},
      {std::nullopt, "search_replace", K::Other, ToolType::FileEdit},
      {std::nullopt, "spawn_subagent", K::Other, ToolType::SubagentSpawn},
      {std::nullopt, "run_terminal_command", K::Other, ToolType::Shell},
      {std::nullopt, "x", K::Move, ToolType::FileEdit},
      {std::nullopt, "x", K::Delete, ToolType::FileEdit},
      {std::nullopt, "x", K::Search, ToolType::Search},
      {std::nullopt, "x", K::Fetch, ToolType::Web},
      {std::nullopt, "x", K::SwitchMode, ToolType::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(harness::grok_tool_type(c.kind, c.name, c.fallback), c.type)
        << c.kind.value_or("(none)") << " " << c.name;
  }
}

TEST(InputDevices, OnlyNamedRecordersThatAreNoMonitors) {
  using recording::HostDevice;
  // The first, second and fourth entries must be skipped: one can't record, one is a monitor and
  // one has no name. A missing id is no obstacle, as the third entry shows.
  const HostDevice devices[] = {
      {.can_record = false, .id = "out", .name = "Speakers"},
      {.can_record = true, .id = "alsa.monitor", .name = "Monitor of Speakers"},
      {.can_record = true, .id = std::nullopt, .name = "USB Mic"},
      {.can_record = true, .id = "x", .name = std::nullopt},
      {.can_record = true, .id = "y", .name = "USB Mic"},
      {.can_record = true, .id = "z", .name = "Headset"},
  };
  // The position is the caller's cursor. Each call moves it past the device it returns, so the
  // loop ends once the list is used up.
  size_t position = 0;
  std::vector<std::pair<std::string, bool>> listed;
  while (auto device = recording::next_input_device(devices, position, std::string("USB Mic")))
    listed.emplace_back(device->name, device->is_default);
  // The default is matched by name, so two devices that share the name are both marked as default.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, bool>>{
                        {"USB Mic", true}, {"USB Mic", true}, {"Headset", false}}));
  // The cursor has to go back to the start, or the used-up list would give no device to look at.
  // With no default name known, nothing is marked.
  position = 0;
  EXPECT_FALSE(recording::next_input_device(devices, position, std::nullopt)->is_default);
}

TEST(IdleTabs, OnlyLiveQuietTabsUnseenForHalfAnHour) {
  using embedded_browser::BrowserEntry;
  // Read once and used both for the entries' ages and for the check, so 1799 and 1800 seconds stay
  // exact and the half-hour limit can be tested to the second.
  const auto now = std::chrono::steady_clock::now();
  auto tab = [&](int32_t id, std::chrono::seconds unseen) {
    return BrowserEntry{.has_browser = true,
                        .session_id = "s" + std::to_string(id),
                        .error = std::nullopt,
                        .opener = std::nullopt,
                        .last_seen = now - unseen,
                        .browser_id = id};
  };
  using std::chrono::seconds;
  std::vector<BrowserEntry> list = {tab(1, seconds(1799)), tab(2, seconds(1800))};
  // A popup is left alone while its opener is in the list, even though that opener is itself
  // discarded.
  auto popup = tab(3, seconds(4000));
  popup.opener = 9;  // its opener is listed (and itself discarded)
  list.push_back(popup);
  auto opener = tab(9, seconds(4000));
  opener.discarded = true;
  list.push_back(opener);
  // Old enough to be idle, but tab 5 below names it as its opener, and that keeps it.
  auto with_popup = tab(4, seconds(4000));
  list.push_back(with_popup);
  auto child = tab(5, seconds(10));
  child.opener = 4;
  list.push_back(child);
  auto orphan = tab(6, seconds(4000));
  orphan.opener = 77;  // its opener has left the list
  list.push_back(orphan);
  // Pointers to members let one loop set each flag alone, so every flag must be enough by itself
  // to rule the tab out.
  for (auto flag : {&BrowserEntry::loading, &BrowserEntry::closing, &BrowserEntry::discarded}) {
    auto busy = tab(20, seconds(4000));
    busy.*flag = true;
    list.push_back(busy);
  }
  auto failed = tab(21, seconds(4000));
  failed.error = "net::ERR";
  list.push_back(failed);
  auto dead = tab(22, seconds(4000));
  dead.has_browser = false;
  list.push_back(dead);

  // Both sets are gathered from the whole list before the search, because a tab's opener or popup
  // may stand later in the list than the tab itself.
  std::unordered_set<int32_t> ids, openers;
  for (const auto& e : list) {
    ids.insert(e.browser_id);
    if (e.opener) openers.insert(*e.opener);
  }
  size_t position = 0;
  std::vector<std::pair<int32_t, std::string>> found;
  while (auto next = embedded_browser::next_idle_tab(list, position, ids, openers, now))
    found.push_back(*next);
  // Tab 2 is exactly at the limit and tab 6 is an orphan; the rest each fail one condition.
  EXPECT_EQ(found, (std::vector<std::pair<int32_t, std::string>>{{2, "s2"}, {6, "s6"}}));
  // After the search comes back empty, the cursor stands at the end of the list.
  EXPECT_EQ(position, list.size());
}

}  // namespace
}  // namespace nolm
