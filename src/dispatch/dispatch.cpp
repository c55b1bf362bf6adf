#include "dispatch/dispatch.h"

#include <mutex>
#include <typeinfo>
#include <unordered_map>

#include "app_link/app_link.h"
#include "dispatch/args.h"
#include "dispatch/args_reader.h"
#include "dispatch/bodies.h"
#include "dispatch/stand_ins.h"
#include "events/event_sink.h"
#include "json/writer.h"

namespace nolm::dispatch {

namespace {

enum class Route {
  Table,             // reads its record and runs its body
  RemoteAccess,      // the local server's remote-access handler
  RestartWhenIdle,   // the local server's restart handler
  ForwardDictation,  // the desktop app, "Open Nolm to dictate." without one
  ForwardWindow,     // the desktop app, "Nolm's window is closed." without one
  BoatAlerts,        // re-emitted as an event
};

using Runner = asio::awaitable<Answer> (*)(std::string_view, json::Value, events::EventSink&);

struct Command {
  Route route;
  Runner run = nullptr;
  const std::type_info* args = nullptr;
};

// Where the commands that carry a secret hold it: the key and the place in
// the array form.
struct SecretField {
  std::string_view command;
  std::size_t position;
};
constexpr SecretField kSecretFields[] = {
    {"answer_secret_request", 2}, {"save_secret", 1}, {"secret_deliver", 2}};

// The texts under which the reader's message could quote the secret.
std::vector<std::string> secret_texts(std::string_view command, const json::Value& args) {
  const json::Value* value = nullptr;
  for (const SecretField& f : kSecretFields) {
    if (f.command != command) continue;
    if (args.kind() == json::Value::Kind::Object) {
      for (const auto& [key, member] : args.members())
        if (key == "value") value = &member;
    } else if (args.kind() == json::Value::Kind::Array && args.items().size() > f.position) {
      value = &args.items()[f.position];
    }
  }
  if (value == nullptr) return {};
  switch (value->kind()) {
    case json::Value::Kind::Null:
    case json::Value::Kind::Array:
    case json::Value::Kind::Object:
      return {};
    case json::Value::Kind::String:
      return {value->as_string(), value->to_json().dump()};
    default:
      return {value->to_json().dump()};
  }
}

// A reader's message quotes the value it refused: a secret's never leaves.
std::string without_secret(std::string message, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = message.find(secret); at != std::string::npos; at = message.find(secret, at))
      message.replace(at, secret.size(), "\u2026");
  }
  return message;
}

template <class A>
asio::awaitable<Answer> run_table(std::string_view command, json::Value args,
                                  events::EventSink& sink) {
  std::vector<std::string> secrets = secret_texts(command, args);
  auto decoded = decode_command_args<A>(command, std::move(args));
  if (!decoded) co_return Answer::failure_message(without_secret(decoded.error(), secrets));
  auto body = std::static_pointer_cast<const Body<A>>(detail::find_body(command));
  if (!body) co_return stand_in_answer(command);
  co_return co_await (*body)(std::move(*decoded), sink);
}

template <class A>
Command table() {
  return Command{Route::Table, &run_table<A>, &typeid(A)};
}

Command special(Route route) { return Command{route}; }

const std::unordered_map<std::string_view, Command>& commands() {
  static const std::unordered_map<std::string_view, Command> all = {
      {"account_reachable", table<EmptyArgs>()},
      {"account_sign_in_cancel", table<EmptyArgs>()},
      {"account_sign_in_start", table<AccountSignInStartArgs>()},
      {"account_sign_out", table<EmptyArgs>()},
      {"account_state", table<EmptyArgs>()},
      {"add_agent_account", table<AddAgentAccountArgs>()},
      {"add_project", table<PathArgs>()},
      {"agent_accounts", table<CwdArgs>()},
      {"agent_auth_options", table<HarnessProviderArgs>()},
      {"agent_availability", table<EmptyArgs>()},
      {"analytics_identity", table<EmptyArgs>()},
      {"analytics_setting", table<EmptyArgs>()},
      {"answer_questions", table<AnswerQuestionsArgs>()},
      {"answer_secret_request", table<AnswerSecretRequestArgs>()},
      {"approve_issue", table<ApproveIssueArgs>()},
      {"attach_session", table<AttachSessionArgs>()},
      {"auto_merge_card", table<AutoMergeCardArgs>()},
      {"boat_alerts", special(Route::BoatAlerts)},
      {"bot_answers", table<BotAnswersArgs>()},
      {"bot_learned_diff", table<LearnedArgs>()},
      {"bot_previews", table<SessionIdsArgs>()},
      {"bot_stalls", table<EmptyArgs>()},
      {"bot_task_reply", table<SessionTaskArgs>()},
      {"bot_undo_learned", table<LearnedArgs>()},
      {"cancel_queued", table<SessionIdArgs>()},
      {"cancel_transcription", special(Route::ForwardDictation)},
      {"cancel_transcription_download", table<ModelIdArgs>()},
      {"changes_since", table<ChangesSinceArgs>()},
      {"check_agent_updates", table<EmptyArgs>()},
      {"checkout_branch", table<CheckoutBranchArgs>()},
      {"clone_github_repo", table<CloneGithubRepoArgs>()},
      {"connect_linear", table<ConnectLinearArgs>()},
      {"create_bot", table<CreateBotArgs>()},
      {"create_draft", table<DraftArgs>()},
      {"cut_transcription", special(Route::ForwardDictation)},
      {"delete_bot", table<IdArgs>()},
      {"delete_branch", table<PrNumberArgs>()},
      {"delete_draft", table<IdArgs>()},
      {"delete_routine", table<IdArgs>()},
      {"delete_secret", table<NameArgs>()},
      {"delete_session", table<SessionIdArgs>()},
      {"delete_transcription_model", table<ModelIdArgs>()},
      {"detach_session", table<SessionIdArgs>()},
      {"devaze_opened", table<EmptyArgs>()},
      {"disconnect_linear", table<EmptyArgs>()},
      {"download_transcription_model", table<ModelIdArgs>()},
      {"edit_bot", table<EditBotArgs>()},
      {"extend_boat", special(Route::ForwardWindow)},
      {"fetch_issue_asset", table<FetchIssueAssetArgs>()},
      {"file_change", table<FileChangeArgs>()},
      {"flush_held_flags", table<MachineArgs>()},
      {"fork_session", table<ForkSessionArgs>()},
      {"fx_subagent_events", table<FxSubagentEventsArgs>()},
      {"get_integrations", table<EmptyArgs>()},
      {"get_issue", table<GetIssueArgs>()},
      {"get_remote_access", special(Route::RemoteAccess)},
      {"get_session_by_id", table<GetSessionByIdArgs>()},
      {"get_session_calls", table<GetSessionCallsArgs>()},
      {"get_session_page", table<GetSessionPageArgs>()},
      {"get_session_since", table<GetSessionSinceArgs>()},
      {"github_repo", table<CwdArgs>()},
      {"github_repos", table<EmptyArgs>()},
      {"head_tree", table<CwdArgs>()},
      {"held_session_flags", table<EmptyArgs>()},
      {"hold_session_flags", table<HoldSessionFlagsArgs>()},
      {"hold_session_settle", table<HoldSessionSettleArgs>()},
      {"install_agent", table<HarnessArgs>()},
      {"install_gh", table<EmptyArgs>()},
      {"interrupt_session", table<SessionIdArgs>()},
      {"list_attachments", table<ListAttachmentsArgs>()},
      {"list_bots", table<EmptyArgs>()},
      {"list_branches", table<CwdArgs>()},
      {"list_dir", table<ListDirArgs>()},
      {"list_drafts", table<EmptyArgs>()},
      {"list_issue_filters", table<ListIssueFiltersArgs>()},
      {"list_issues", table<ListIssuesArgs>()},
      {"list_library", table<BotIdArgs>()},
      {"list_local_servers", table<SessionIdArgs>()},
      {"list_models", table<ListModelsArgs>()},
      {"list_projects", table<EmptyArgs>()},
      {"list_routines", table<BotIdArgs>()},
      {"list_secrets", table<EmptyArgs>()},
      {"list_session_index_items", table<ListSessionIndexItemsArgs>()},
      {"list_slash_commands", table<ListSlashCommandsArgs>()},
      {"list_subagents", table<ListSubagentsArgs>()},
      {"live_state", table<EmptyArgs>()},
      {"log_branch_commits", table<LogCommitsArgs>()},
      {"log_commits", table<LogCommitsArgs>()},
      {"mark_pr_ready", table<PrNumberArgs>()},
      {"mark_session_read", table<MarkSessionReadArgs>()},
      {"merge_access", table<CwdArgs>()},
      {"merge_pr", table<MergePrArgs>()},
      {"move_project", table<MoveProjectArgs>()},
      {"nudge_bot", table<NudgeBotArgs>()},
      {"orchestrate", table<OrchestrateArgs>()},
      {"org_link_cancel", table<EmptyArgs>()},
      {"org_link_start", table<EmptyArgs>()},
      {"org_link_state", table<EmptyArgs>()},
      {"org_unlink", table<EmptyArgs>()},
      {"parent_reports", table<ParentReportsArgs>()},
      {"pr_detail", table<PrNumberArgs>()},
      {"pr_marks", table<PrMarksArgs>()},
      {"pr_search", table<PrSearchArgs>()},
      {"prs_for_branch", table<PrsForBranchArgs>()},
      {"push_register", table<PushRegisterArgs>()},
      {"push_unregister", table<HandleArgs>()},
      {"reachable_sessions", table<EmptyArgs>()},
      {"react_to_message", table<ReactToMessageArgs>()},
      {"read_attachments", table<PathsArgs>()},
      {"read_doc", table<PathArgs>()},
      {"read_file", table<PathArgs>()},
      {"recheck_agent", table<HarnessArgs>()},
      {"recheck_gh", table<EmptyArgs>()},
      {"refresh_models", table<EmptyArgs>()},
      {"release_held_flag", table<ReleaseHeldFlagArgs>()},
      {"remote_access_fix", special(Route::RemoteAccess)},
      {"remote_access_qr", special(Route::RemoteAccess)},
      {"remote_access_token", special(Route::RemoteAccess)},
      {"remove_library_item", table<RemoveLibraryItemArgs>()},
      {"remove_project", table<PathArgs>()},
      {"remove_session_worktree", table<SessionIdArgs>()},
      {"rename_session", table<RenameSessionArgs>()},
      {"reopen_pr", table<PrNumberArgs>()},
      {"repo_checkouts", table<RepoCheckoutsArgs>()},
      {"respond_permission", table<RespondPermissionArgs>()},
      {"restart_when_idle", special(Route::RestartWhenIdle)},
      {"retag_space", table<RetagSpaceArgs>()},
      {"retry_transcription", special(Route::ForwardDictation)},
      {"save_doc", table<SaveDocArgs>()},
      {"save_draft", table<DraftArgs>()},
      {"save_secret", table<SaveSecretArgs>()},
      {"search_files", table<SearchFilesArgs>()},
      {"secret_deliver", table<SecretDeliverArgs>()},
      {"select_transcription_model", table<SelectTranscriptionModelArgs>()},
      {"selected_session", special(Route::ForwardWindow)},
      {"send_issue_to_bot", table<SendIssueToBotArgs>()},
      {"send_msg", table<SendMsgArgs>()},
      {"session_index_item", table<SessionIdArgs>()},
      {"session_keeps_children", table<SessionIdArgs>()},
      {"set_analytics_enabled", table<OnArgs>()},
      {"set_auto_continue", table<SetAutoContinueArgs>()},
      {"set_bot_auto_merge", table<IdOnArgs>()},
      {"set_bot_order", table<SetBotOrderArgs>()},
      {"set_fx_provider", table<SetFxProviderArgs>()},
      {"set_last_selected_project", table<PathArgs>()},
      {"set_library_pinned", table<SetLibraryPinnedArgs>()},
      {"set_project_space", table<SetProjectSpaceArgs>()},
      {"set_remote_access", special(Route::RemoteAccess)},
      {"set_routine_paused", table<SetRoutinePausedArgs>()},
      {"set_secret_always", table<SetSecretAlwaysArgs>()},
      {"set_session_flags", table<SetSessionFlagsArgs>()},
      {"set_share_machines", table<OnArgs>()},
      {"share_machines", table<EmptyArgs>()},
      {"share_port", table<SharePortArgs>()},
      {"share_ready", table<EmptyArgs>()},
      {"show_session", special(Route::ForwardWindow)},
      {"sign_out_agent", table<HarnessProviderArgs>()},
      {"start_bot", table<StartBotArgs>()},
      {"start_pr_session", table<StartPrSessionArgs>()},
      {"start_transcription", special(Route::ForwardDictation)},
      {"stop_share", table<SharePortArgs>()},
      {"stop_task", table<SessionTaskArgs>()},
      {"stop_transcription", special(Route::ForwardDictation)},
      {"switch_agent", table<SwitchAgentArgs>()},
      {"track_active_day", table<EmptyArgs>()},
      {"track_feature", table<TrackFeatureArgs>()},
      {"track_render_error", table<TrackRenderErrorArgs>()},
      {"track_sign_in_gate", table<TrackSignInGateArgs>()},
      {"transcribe_upload", table<TranscribeUploadArgs>()},
      {"transcription_level", special(Route::ForwardDictation)},
      {"transcription_status", table<EmptyArgs>()},
      {"unhold_session_flags", table<SessionIdArgs>()},
      {"unlink_issue", table<UnlinkIssueArgs>()},
      {"update_agent", table<HarnessArgs>()},
      {"update_issue", table<UpdateIssueArgs>()},
      {"update_routine", table<UpdateRoutineArgs>()},
      {"warm_file_index", table<CwdArgs>()},
      {"watch_docs", table<WatchDocsArgs>()},
      {"work_status", table<CwdArgs>()},
      {"worktree_disposition", table<SessionIdArgs>()},
  };
  return all;
}

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string_view, std::shared_ptr<const void>> bodies;
  ServerHandler remote_access;
  ServerHandler restart_when_idle;
  ServerHandler page_add_server;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: calls may outlive main
  return *r;
}

ServerHandler server_handler(ServerHandler Registry::*which) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.*which;
}

asio::awaitable<Answer> forward(std::string_view command, json::Value args,
                                std::string_view no_app) {
  app_link::AppReply reply =
      co_await app_link::forward_to_app(std::string(command), args.to_json());
  if (auto* value = std::get_if<nlohmann::json>(&reply))
    co_return Answer::success(json::dump(*value));
  if (auto* error = std::get_if<std::string>(&reply)) co_return Answer::failure_message(*error);
  if (auto* failed = std::get_if<app_link::AppFailure>(&reply))
    co_return Answer::failure(failed->json_text);
  co_return Answer::failure_message(no_app);
}

asio::awaitable<Answer> to_server(ServerHandler handler, std::string_view what, std::string name,
                                  json::Value args, events::EventSink& sink) {
  if (!handler) {
    std::string message(what);
    message += " is not available in this build yet.";
    co_return Answer::failure_message(message);
  }
  co_return co_await handler(std::move(name), std::move(args), sink);
}

// The commands that answer a changed project list.
bool changes_projects(std::string_view name) {
  return name == "add_project" || name == "remove_project" || name == "move_project" ||
         name == "set_project_space" || name == "retag_space" || name == "clone_github_repo";
}

}  // namespace

namespace detail {

bool bind_erased(std::string_view command, const std::type_info& args,
                 std::shared_ptr<const void> body) {
  auto it = commands().find(command);
  if (it == commands().end() || it->second.route != Route::Table) return false;
  if (*it->second.args != args) return false;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.bodies[it->first] = std::move(body);
  return true;
}

std::shared_ptr<const void> find_body(std::string_view command) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.bodies.find(command);
  return it == r.bodies.end() ? nullptr : it->second;
}

}  // namespace detail

void unbind_bodies_for_tests() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.bodies.clear();
}

void set_remote_access_handler(ServerHandler handler) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.remote_access = std::move(handler);
}

void set_restart_when_idle_handler(ServerHandler handler) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.restart_when_idle = std::move(handler);
}

void set_page_add_server_handler(ServerHandler handler) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.page_add_server = std::move(handler);
}

asio::awaitable<Answer> page_add_server(json::Value args, events::EventSink& sink) {
  ServerHandler handler = server_handler(&Registry::page_add_server);
  if (!handler) co_return Answer::failure_message(unknown_command_text("add_server"));
  co_return co_await handler("add_server", std::move(args), sink);
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  names.reserve(commands().size());
  for (const auto& [name, command] : commands()) names.push_back(name);
  return names;
}

asio::awaitable<Answer> dispatch_command(std::string name, json::Value args,
                                         events::EventSink& sink) {
  // Before any exact match: the MCP server's own commands never come here.
  if (name.starts_with("mcp_")) co_return Answer::failure_message(unknown_command_text(name));
  auto it = commands().find(name);
  if (it == commands().end()) co_return Answer::failure_message(unknown_command_text(name));
  const Command& command = it->second;
  switch (command.route) {
    case Route::RemoteAccess: {
      ServerHandler handler = server_handler(&Registry::remote_access);
      co_return co_await to_server(std::move(handler), "remote access", std::move(name),
                                   std::move(args), sink);
    }
    case Route::RestartWhenIdle: {
      ServerHandler handler = server_handler(&Registry::restart_when_idle);
      co_return co_await to_server(std::move(handler), "restarting when idle", std::move(name),
                                   std::move(args), sink);
    }
    case Route::ForwardDictation:
      co_return co_await forward(name, std::move(args), "Open Nolm to dictate.");
    case Route::ForwardWindow:
      co_return co_await forward(name, std::move(args), "Nolm's window is closed.");
    case Route::BoatAlerts:
      sink.emit("boat_alerts", args.to_json());
      co_return Answer::success("null");
    case Route::Table:
      break;
  }
  Answer answer = co_await command.run(name, std::move(args), sink);
  // "save_draft" runs the same body and tells nobody.
  if (answer.ok && name == "create_draft") sink.emit("drafts_changed", nullptr);
  // Every open page reads the list again, whichever client changed it.
  if (answer.ok && changes_projects(name)) sink.emit("projects_changed", nullptr);
  co_return answer;
}

}  // namespace nolm::dispatch
