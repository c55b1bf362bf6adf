#include "cli/manage.h"

#include <utility>

#include "base/unicode.h"
#include "cli/output.h"
#include "cli/wire.h"
#include "protocol/request.h"

namespace nolm::cli {

namespace {

namespace p = protocol;

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

struct Built {
  p::Request request;
  std::string verb;
};

Built build_change(const ChangeArgs& a) {
  const std::string& id = a.session_id;
  switch (a.change) {
    case Change::Rename:
      return {p::RenameSession{id, a.title}, "Renamed it"};
    case Change::Stop:
      return {p::StopSession{{id}}, "Stopped"};
    case Change::Settle:
      return {p::SettleSession{id, true, a.delete_worktree},
              a.delete_worktree ? "Settled, worktree deleted:" : "Settled"};
    case Change::Unsettle:
      return {p::SettleSession{id, false, false}, "Unsettled"};
    case Change::SetAside:
      return {p::SetAside{id, true}, "Set aside"};
    case Change::UnsetAside:
      return {p::SetAside{id, false}, "Brought back"};
    case Change::Detach:
      return {p::DetachSession{{id}}, "Detached"};
    case Change::Attach:
      return {p::AttachSession{id, a.bot}, "Attached"};
    case Change::Need:
      // Sent as typed; only the verb reads it trimmed.
      return {p::SetNeed{id, a.need}, trim_white_space(a.need).empty() ? "Cleared the need line on"
                                                                       : "Set the need line on"};
  }
  return {p::StopSession{{id}}, "Stopped"};
}

}  // namespace

Result<void> run_session_model(const ModelArgs& args) {
  const bool switching = args.model || args.effort;
  auto answer = TRY(expect_answer<p::response::Model>(
      send_request(p::SetModel{args.session_id, args.model, args.effort})));
  std::string line = in_quotes(answer.session.title) + machine_suffix(answer.session);
  if (!switching) {
    line += " runs on ";
  } else if (answer.changed) {
    line += " moves to ";
  } else {
    line += " is already set to ";
  }
  line += answer.model;
  if (answer.effort) line += " at " + *answer.effort + " effort";
  line += switching && answer.changed ? " from its next turn.\n" : ".\n";
  err(line);
  return {};
}

Result<void> run_session_change(const ChangeArgs& args) {
  Built built = build_change(args);
  auto answer = TRY(expect_answer<p::response::Session>(send_request(std::move(built.request))));
  const p::SessionSummary& session = answer.session;
  if (session.held) {
    err(built.verb + " " + session.session_id + ". " +
        (session.machine ? *session.machine : std::string("its machine")) +
        " is not reachable, so it lands there once it is.\n");
  } else {
    err(built.verb + " " + in_quotes(session.title) + ".\n");
  }
  return {};
}

Result<void> run_merge_card(const std::string& task_session_id) {
  auto caller = default_session();
  if (!caller) {
    return std::unexpected(
        std::string("run this from inside a Nolm session: the card goes in its chat."));
  }
  auto card = TRY(
      expect_answer<p::response::MergeCard>(send_request(p::MergeCard{*caller, task_session_id})));
  err("Posted a merge card for #" + std::to_string(card.number) + " " + in_quotes(card.title) +
      ": " + card.url + "\n");
  return {};
}

Result<void> run_issue_card(const std::string& repo, const std::vector<uint64_t>& numbers) {
  auto caller = default_session();
  if (!caller) {
    return std::unexpected(
        std::string("run this from inside a Nolm session: the card goes in its chat."));
  }
  auto card = TRY(expect_answer<p::response::IssueCard>(
      send_request(p::IssueCard{*caller, repo, numbers, std::nullopt})));
  std::string lines = "Posted an issue card:\n";
  for (const auto& issue : card.issues) lines += "  " + issue + "\n";
  err(lines);
  return {};
}

Result<void> run_react(const std::string& emoji) {
  auto caller = default_session();
  if (!caller) {
    return std::unexpected(
        std::string("run this from inside a bot's chat: the reaction goes on its user's message."));
  }
  auto reacted = TRY(expect_answer<p::response::Reacted>(send_request(p::React{*caller, emoji})));
  err("Reacted " + reacted.emoji +
      " to the user's message. End your turn without writing anything.\n");
  return {};
}

}  // namespace nolm::cli
