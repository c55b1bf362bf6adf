#include "orchestration/permission_modes.h"

#include <algorithm>
#include <array>
#include <vector>

#include "json/error.h"

namespace nolm::orchestration {

namespace {

using Kind = HarnessKind::Kind;

struct ModeRow {
  std::string_view mode;
  std::string_view becomes;
};

struct HarnessModes {
  Kind harness;
  std::array<ModeRow, 5> modes;
};

// The one table of what each agent runs for a recorded mode, by the mode's
// name. pi has no middle modes; Codex, fx and Grok have no plan mode.
constexpr std::array<HarnessModes, 7> kHarnessModes = {{
    {Kind::ClaudeCode,
     {{{"plan", "plan"},
       {"manual", "manual"},
       {"auto", "auto"},
       {"dontAsk", "dontAsk"},
       {"bypassPermissions", "bypassPermissions"}}}},
    {Kind::Codex,
     {{{"plan", "manual"},
       {"manual", "manual"},
       {"auto", "auto"},
       {"dontAsk", "auto"},
       {"bypassPermissions", "bypassPermissions"}}}},
    {Kind::Pi,
     {{{"plan", "plan"},
       {"manual", "bypassPermissions"},
       {"auto", "bypassPermissions"},
       {"dontAsk", "bypassPermissions"},
       {"bypassPermissions", "bypassPermissions"}}}},
    {Kind::Fx,
     {{{"plan", "manual"},
       {"manual", "manual"},
       {"auto", "auto"},
       {"dontAsk", "auto"},
       {"bypassPermissions", "bypassPermissions"}}}},
    {Kind::Grok,
     {{{"plan", "manual"},
       {"manual", "manual"},
       {"auto", "auto"},
       {"dontAsk", "bypassPermissions"},
       {"bypassPermissions", "bypassPermissions"}}}},
    {Kind::OpenCode,
     {{{"plan", "plan"},
       {"manual", "manual"},
       {"auto", "auto"},
       {"dontAsk", "auto"},
       {"bypassPermissions", "bypassPermissions"}}}},
    // An agent named by text that this build does not know.
    {Kind::Unknown,
     {{{"plan", "plan"},
       {"manual", "manual"},
       {"auto", "auto"},
       {"dontAsk", "dontAsk"},
       {"bypassPermissions", "bypassPermissions"}}}},
}};

const HarnessModes& modes_of(const HarnessKind& harness) {
  return *std::ranges::find(kHarnessModes, harness.kind(), &HarnessModes::harness);
}

ApprovalPolicy named_or_same(std::string_view name, ApprovalPolicy fallback) {
  return mode_named(name).value_or(fallback);
}

// The modes the harness runs, in the table's order.
std::vector<ApprovalPolicy> offered_modes(const HarnessKind& harness) {
  std::vector<ApprovalPolicy> out;
  for (const auto& row : modes_of(harness).modes) {
    auto mode = named_or_same(row.becomes, ApprovalPolicy::Plan);
    if (std::ranges::find(out, mode) == out.end()) out.push_back(mode);
  }
  return out;
}

// The loosest mode the harness runs that is not looser than `limit`; the
// harness's strictest when even that is looser (plan on Codex is manual).
ApprovalPolicy loosest_within(const HarnessKind& harness, ApprovalPolicy limit) {
  const auto offered = offered_modes(harness);
  if (std::ranges::find(offered, limit) != offered.end()) return limit;
  std::optional<ApprovalPolicy> best;
  for (auto mode : offered) {
    if (looseness(mode) > looseness(limit)) continue;
    if (!best || looseness(mode) > looseness(*best)) best = mode;
  }
  return best.value_or(permission_mode_for_harness(harness, ApprovalPolicy::Plan));
}

ApprovalPolicy stricter(ApprovalPolicy a, ApprovalPolicy b) {
  return looseness(b) < looseness(a) ? b : a;
}

ApprovalPolicy looser(ApprovalPolicy a, ApprovalPolicy b) {
  return looseness(b) > looseness(a) ? b : a;
}

std::string unknown_mode(std::string_view name) {
  std::string out = "unknown permission mode ";
  json::append_debug_quoted(out, name);
  out += " \u2014 try auto, manual, plan or bypassPermissions";
  return out;
}

std::string lowered_note(std::string_view asked, ApprovalPolicy got) {
  return "Asked for " + std::string(asked) + ", got " + std::string(mode_display_name(got)) +
         ": a task cannot run looser than the session that starts it.";
}

}  // namespace

int looseness(ApprovalPolicy mode) {
  switch (mode) {
    case ApprovalPolicy::Plan:
      return 0;
    case ApprovalPolicy::Manual:
      return 1;
    case ApprovalPolicy::Auto:
    case ApprovalPolicy::DontAsk:
      return 2;
    case ApprovalPolicy::BypassPermissions:
      return 3;
  }
  return 3;
}

std::string_view mode_display_name(ApprovalPolicy mode) {
  switch (mode) {
    case ApprovalPolicy::Plan:
      return "plan";
    case ApprovalPolicy::Manual:
      return "manual";
    case ApprovalPolicy::Auto:
      return "auto";
    case ApprovalPolicy::DontAsk:
      return "dontAsk";
    case ApprovalPolicy::BypassPermissions:
      return "bypassPermissions";
  }
  return "auto";
}

std::optional<ApprovalPolicy> mode_named(std::string_view name) {
  if (name == "plan") return ApprovalPolicy::Plan;
  if (name == "manual") return ApprovalPolicy::Manual;
  if (name == "auto" || name == "acceptEdits") return ApprovalPolicy::Auto;
  if (name == "dontAsk") return ApprovalPolicy::DontAsk;
  if (name == "bypassPermissions") return ApprovalPolicy::BypassPermissions;
  return std::nullopt;
}

ApprovalPolicy permission_mode_for_harness(const HarnessKind& harness, ApprovalPolicy mode) {
  const std::string_view name = mode_display_name(mode);
  for (const auto& row : modes_of(harness).modes) {
    if (row.mode == name) return named_or_same(row.becomes, mode);
  }
  return mode;
}

Result<TaskMode> task_permission_mode(const TaskModeAsk& ask) {
  // Every session above the request counts, and the strictest of them sets
  // the limit; a requester held at the strictest mode counts as a plan
  // session of its own.
  std::optional<StartingSession> starter;
  auto add = [&](StartingSession s) {
    if (!starter) {
      starter = s;
      return;
    }
    starter->mode = stricter(starter->mode, s.mode);
    starter->for_bot = starter->for_bot && s.for_bot;
  };
  if (ask.strictest) add({ApprovalPolicy::Plan, false});
  if (ask.proven) add(*ask.proven);
  if (ask.named) add(*ask.named);

  const bool for_bot = starter && starter->for_bot;
  if (!ask.requested) {
    // The harness's own choice is left to it: no mapping here.
    if (for_bot) {
      return TaskMode{
          ask.harness.kind() == Kind::Pi ? ApprovalPolicy::BypassPermissions : ApprovalPolicy::Auto,
          std::nullopt};
    }
    return TaskMode{starter ? starter->mode : ApprovalPolicy::Auto, std::nullopt};
  }
  auto asked = mode_named(*ask.requested);
  if (!asked) return std::unexpected(unknown_mode(*ask.requested));
  if (!starter) return TaskMode{permission_mode_for_harness(ask.harness, *asked), std::nullopt};

  // A bot's tasks may always run at auto.
  const ApprovalPolicy limit =
      for_bot ? looser(starter->mode, ApprovalPolicy::Auto) : starter->mode;
  const ApprovalPolicy capped = looseness(*asked) > looseness(limit) ? limit : *asked;
  ApprovalPolicy got = permission_mode_for_harness(ask.harness, capped);
  // The harness's form of a mode may be looser than the mode itself.
  if (looseness(got) > looseness(limit)) got = loosest_within(ask.harness, limit);
  TaskMode out{got, std::nullopt};
  if (looseness(got) < looseness(permission_mode_for_harness(ask.harness, *asked))) {
    out.note = lowered_note(mode_display_name(*asked), got);
  }
  return out;
}

}  // namespace nolm::orchestration
