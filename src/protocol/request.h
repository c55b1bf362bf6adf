#pragma once
// The request union of the command-line protocol: 60 commands tagged by
// "cmd", each with the payload record it carries or with none. The records
// check only the JSON shape; every judgement of a value (a known harness, a
// session that exists) belongs to the handlers in orchestration.
//
// A request's keys stand in one object beside "cmd" (and beside "v" on a
// request line, see envelope.h). Commands that share a payload record are
// distinct types derived from it, so the command, not the payload, says
// what is meant: StopSession and DetachSession both carry a SessionRef.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "browser/browser_action.h"
#include "json/codec.h"
#include "protocol/boxed.h"

namespace nolm::protocol {

// ------------------------------------------------------------ sessions

struct CreateSession {
  std::string prompt;
  std::optional<std::string> project_path;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> harness;
  std::optional<std::string> parent_session_id;
  // Also read from "from"; always written as "base".
  std::optional<std::string> base;
  // Set by a machine that passes the request on: `base` goes on as given.
  bool base_as_branch = false;
  std::optional<std::string> title;
  std::vector<std::string> issues;
  std::optional<bool> fast;
  bool hidden = false;
  bool no_worktree = false;
  std::optional<std::string> permission_mode;
  bool operator==(const CreateSession&) const = default;
};
NOLM_JSON_RECORD(CreateSession, "CreateSession", field("prompt", &CreateSession::prompt),
                 field("projectPath", &CreateSession::project_path, kDefault),
                 field("model", &CreateSession::model, kDefault),
                 field("effort", &CreateSession::effort, kDefault),
                 field("harness", &CreateSession::harness, kDefault),
                 field("parentSessionId", &CreateSession::parent_session_id, kDefault),
                 field("base", &CreateSession::base, kDefault).also_read_from("from"),
                 field("baseAsBranch", &CreateSession::base_as_branch, kDefault | kOmitFalse),
                 field("title", &CreateSession::title, kDefault),
                 field("issues", &CreateSession::issues, kDefault),
                 field("fast", &CreateSession::fast, kDefault),
                 field("hidden", &CreateSession::hidden, kDefault),
                 field("noWorktree", &CreateSession::no_worktree, kDefault),
                 field("permissionMode", &CreateSession::permission_mode, kDefault))

// What "list_sessions", "list_drafts" and "list_shares" list.
struct ListSessions {
  bool all = false;
  std::optional<std::string> project_path;
  std::optional<std::string> parent_session_id;
  bool operator==(const ListSessions&) const = default;
};
NOLM_JSON_RECORD(ListSessions, "ListSessions", field("all", &ListSessions::all, kDefault),
                 field("projectPath", &ListSessions::project_path, kDefault),
                 field("parentSessionId", &ListSessions::parent_session_id, kDefault))

struct SendMessage {
  std::string session_id;
  std::string prompt;
  std::optional<std::string> from_session_id;
  bool operator==(const SendMessage&) const = default;
};
NOLM_JSON_RECORD(SendMessage, "SendMessage", field("sessionId", &SendMessage::session_id),
                 field("prompt", &SendMessage::prompt),
                 field("fromSessionId", &SendMessage::from_session_id, kDefault))

struct RenameSession {
  std::string session_id;
  std::string title;
  bool operator==(const RenameSession&) const = default;
};
NOLM_JSON_RECORD(RenameSession, "RenameSession", field("sessionId", &RenameSession::session_id),
                 field("title", &RenameSession::title))

struct SessionRef {
  std::string session_id;
  bool operator==(const SessionRef&) const = default;
};
NOLM_JSON_RECORD(SessionRef, "SessionRef", field("sessionId", &SessionRef::session_id))

struct SettleSession {
  std::string session_id;
  bool settled = false;
  bool delete_worktree = false;
  bool operator==(const SettleSession&) const = default;
};
NOLM_JSON_RECORD(SettleSession, "SettleSession", field("sessionId", &SettleSession::session_id),
                 field("settled", &SettleSession::settled),
                 field("deleteWorktree", &SettleSession::delete_worktree, kDefault))

struct SetAside {
  std::string session_id;
  bool aside = false;
  bool operator==(const SetAside&) const = default;
};
NOLM_JSON_RECORD(SetAside, "SetAside", field("sessionId", &SetAside::session_id),
                 field("aside", &SetAside::aside))

struct SetModel {
  std::string session_id;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  bool operator==(const SetModel&) const = default;
};
NOLM_JSON_RECORD(SetModel, "SetModel", field("sessionId", &SetModel::session_id),
                 field("model", &SetModel::model, kDefault),
                 field("effort", &SetModel::effort, kDefault))

struct AttachSession {
  std::string session_id;
  std::string bot;
  bool operator==(const AttachSession&) const = default;
};
NOLM_JSON_RECORD(AttachSession, "AttachSession", field("sessionId", &AttachSession::session_id),
                 field("bot", &AttachSession::bot))

// ------------------------------------------------------------ cards, media, browser, share

struct IssueInput {
  std::string identifier;
  std::optional<std::string> title;
  std::optional<std::string> url;
  bool operator==(const IssueInput&) const = default;
};
NOLM_JSON_RECORD(IssueInput, "IssueInput", field("identifier", &IssueInput::identifier),
                 field("title", &IssueInput::title, kDefault),
                 field("url", &IssueInput::url, kDefault))

struct LinkIssues {
  std::string session_id;
  std::vector<IssueInput> issues;
  bool unlink = false;
  bool operator==(const LinkIssues&) const = default;
};
NOLM_JSON_RECORD(LinkIssues, "LinkIssues", field("sessionId", &LinkIssues::session_id),
                 field("issues", &LinkIssues::issues),
                 field("unlink", &LinkIssues::unlink, kDefault))

struct React {
  std::string session_id;
  std::string emoji;
  bool operator==(const React&) const = default;
};
NOLM_JSON_RECORD(React, "React", field("sessionId", &React::session_id),
                 field("emoji", &React::emoji))

struct MergeCard {
  std::string session_id;
  std::string task_session_id;
  bool operator==(const MergeCard&) const = default;
};
NOLM_JSON_RECORD(MergeCard, "MergeCard", field("sessionId", &MergeCard::session_id),
                 field("taskSessionId", &MergeCard::task_session_id))

// A need empty once trimmed clears the task's need (the handler trims).
struct SetNeed {
  std::string session_id;
  std::string need;
  bool operator==(const SetNeed&) const = default;
};
NOLM_JSON_RECORD(SetNeed, "SetNeed", field("sessionId", &SetNeed::session_id),
                 field("need", &SetNeed::need))

struct IssueCard {
  std::string session_id;
  std::string repo;  // owner/name
  std::vector<uint64_t> numbers;
  std::optional<std::string> title;
  bool operator==(const IssueCard&) const = default;
};
NOLM_JSON_RECORD(IssueCard, "IssueCard", field("sessionId", &IssueCard::session_id),
                 field("repo", &IssueCard::repo), field("numbers", &IssueCard::numbers),
                 field("title", &IssueCard::title, kDefault | kOmitNone))

// A video for "add_video", a PNG or JPEG for "add_image".
struct AddVideo {
  std::string session_id;
  std::string path;
  std::optional<std::string> name;
  bool operator==(const AddVideo&) const = default;
};
NOLM_JSON_RECORD(AddVideo, "AddVideo", field("sessionId", &AddVideo::session_id),
                 field("path", &AddVideo::path),
                 field("name", &AddVideo::name, kDefault | kOmitNone))

struct BrowserRequest {
  std::string session_id;
  browser::BrowserAction action;
  bool operator==(const BrowserRequest&) const = default;
};
NOLM_JSON_RECORD(BrowserRequest, "BrowserRequest", field("sessionId", &BrowserRequest::session_id),
                 field("action", &BrowserRequest::action))

namespace share {
struct Start {
  uint16_t port = 0;
  bool operator==(const Start&) const = default;
};
NOLM_JSON_RECORD(Start, "Start", field("port", &Start::port))
struct Stop {
  uint16_t port = 0;
  bool operator==(const Stop&) const = default;
};
NOLM_JSON_RECORD(Stop, "Stop", field("port", &Stop::port))
struct List {
  bool operator==(const List&) const = default;
};
NOLM_JSON_RECORD(List, "List")
}  // namespace share

// Publish a development server's port as a public link, take it down, or
// list the live links. Tagged by "verb".
using ShareAction = std::variant<share::Start, share::Stop, share::List>;

namespace share {
NOLM_JSON_UNION(ShareAction, (UnionDesc<ShareAction, 3>{.name = "ShareAction",
                                                        .tag_key = "verb",
                                                        .tags = {"start", "stop", "list"},
                                                        .variant_names = {"Start", "Stop", "List"},
                                                        .index_tags = true}))
}  // namespace share

struct ShareRequest {
  std::string session_id;
  ShareAction action;
  bool operator==(const ShareRequest&) const = default;
};
NOLM_JSON_RECORD(ShareRequest, "ShareRequest", field("sessionId", &ShareRequest::session_id),
                 field("action", &ShareRequest::action))

// ------------------------------------------------------------ drafts

struct CreateDraft {
  std::string prompt;
  std::optional<std::string> project_path;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> harness;
  std::optional<std::string> parent_session_id;
  std::optional<bool> fast;
  std::optional<std::string> base;
  bool base_as_branch = false;
  std::optional<std::string> permission_mode;
  bool operator==(const CreateDraft&) const = default;
};
NOLM_JSON_RECORD(CreateDraft, "CreateDraft", field("prompt", &CreateDraft::prompt),
                 field("projectPath", &CreateDraft::project_path, kDefault),
                 field("model", &CreateDraft::model, kDefault),
                 field("effort", &CreateDraft::effort, kDefault),
                 field("harness", &CreateDraft::harness, kDefault),
                 field("parentSessionId", &CreateDraft::parent_session_id, kDefault),
                 field("fast", &CreateDraft::fast, kDefault),
                 field("base", &CreateDraft::base, kDefault),
                 field("baseAsBranch", &CreateDraft::base_as_branch, kDefault | kOmitFalse),
                 field("permissionMode", &CreateDraft::permission_mode, kDefault))

struct DraftId {
  std::string id;
  bool operator==(const DraftId&) const = default;
};
NOLM_JSON_RECORD(DraftId, "DraftId", field("id", &DraftId::id))

struct StartDraft {
  std::string id;
  std::optional<std::string> parent_session_id;
  bool operator==(const StartDraft&) const = default;
};
NOLM_JSON_RECORD(StartDraft, "StartDraft", field("id", &StartDraft::id),
                 field("parentSessionId", &StartDraft::parent_session_id, kDefault))

// ------------------------------------------------------------ machines, servers, assistants

struct AddServer {
  std::string name;
  std::string address;  // an SSH destination, or a ws:// or wss:// address
  std::optional<std::string> token;
  bool operator==(const AddServer&) const = default;
};
NOLM_JSON_RECORD(AddServer, "AddServer", field("name", &AddServer::name),
                 field("address", &AddServer::address), field("token", &AddServer::token, kDefault))

struct ServerRef {
  std::string name;
  bool operator==(const ServerRef&) const = default;
};
NOLM_JSON_RECORD(ServerRef, "ServerRef", field("name", &ServerRef::name))

struct RenameServer {
  std::string name;
  std::string new_name;
  bool operator==(const RenameServer&) const = default;
};
NOLM_JSON_RECORD(RenameServer, "RenameServer", field("name", &RenameServer::name),
                 field("newName", &RenameServer::new_name))

struct SetServerOn {
  std::string name;
  bool on = false;
  bool operator==(const SetServerOn&) const = default;
};
NOLM_JSON_RECORD(SetServerOn, "SetServerOn", field("name", &SetServerOn::name),
                 field("on", &SetServerOn::on))

struct SetRemoteAccess {
  bool on = false;
  std::optional<bool> tailscale;  // none keeps the current choice
  bool operator==(const SetRemoteAccess&) const = default;
};
NOLM_JSON_RECORD(SetRemoteAccess, "SetRemoteAccess", field("on", &SetRemoteAccess::on),
                 field("tailscale", &SetRemoteAccess::tailscale, kDefault | kOmitNone))

struct ShareMachines {
  bool on = false;
  bool operator==(const ShareMachines&) const = default;
};
NOLM_JSON_RECORD(ShareMachines, "ShareMachines", field("on", &ShareMachines::on))

struct PairAssistant {
  bool read_only = false;
  bool operator==(const PairAssistant&) const = default;
};
NOLM_JSON_RECORD(PairAssistant, "PairAssistant",
                 field("readOnly", &PairAssistant::read_only, kDefault))

struct AssistantRef {
  std::string id;
  bool operator==(const AssistantRef&) const = default;
};
NOLM_JSON_RECORD(AssistantRef, "AssistantRef", field("id", &AssistantRef::id))

// ------------------------------------------------------------ bots

struct CreateBot {
  std::string name;
  std::optional<std::string> shape;
  std::optional<double> hue;  // written as null when not finite
  bool operator==(const CreateBot&) const = default;
};
NOLM_JSON_RECORD(CreateBot, "CreateBot", field("name", &CreateBot::name),
                 field("shape", &CreateBot::shape, kDefault),
                 field("hue", &CreateBot::hue, kDefault))

struct BotRef {
  std::string bot;
  bool operator==(const BotRef&) const = default;
};
NOLM_JSON_RECORD(BotRef, "BotRef", field("bot", &BotRef::bot))

struct RenameBot {
  std::string bot;
  std::string name;
  bool operator==(const RenameBot&) const = default;
};
NOLM_JSON_RECORD(RenameBot, "RenameBot", field("bot", &RenameBot::bot),
                 field("name", &RenameBot::name))

struct SendToBot {
  std::string bot;
  std::string prompt;
  std::optional<std::string> from_session_id;
  bool ask = false;  // the bot's answer goes back to from_session_id
  bool operator==(const SendToBot&) const = default;
};
NOLM_JSON_RECORD(SendToBot, "SendToBot", field("bot", &SendToBot::bot),
                 field("prompt", &SendToBot::prompt),
                 field("fromSessionId", &SendToBot::from_session_id, kDefault),
                 field("ask", &SendToBot::ask, kDefault | kOmitFalse))

// ------------------------------------------------------------ routines and library

// The schedule texts travel as the caller wrote them; the records never
// parse them.
struct AddRoutine {
  std::optional<std::string> bot;
  std::optional<std::string> from_session_id;
  std::string name;
  std::string prompt;
  std::optional<std::string> every;
  std::optional<std::string> at;
  std::optional<std::string> days;
  std::optional<std::string> check;
  bool operator==(const AddRoutine&) const = default;
};
NOLM_JSON_RECORD(AddRoutine, "AddRoutine", field("bot", &AddRoutine::bot, kDefault),
                 field("fromSessionId", &AddRoutine::from_session_id, kDefault),
                 field("name", &AddRoutine::name), field("prompt", &AddRoutine::prompt),
                 field("every", &AddRoutine::every, kDefault),
                 field("at", &AddRoutine::at, kDefault), field("days", &AddRoutine::days, kDefault),
                 field("check", &AddRoutine::check, kDefault))

// Whose routines ("list_routines") or library ("list_library") to list.
struct RoutineScope {
  std::optional<std::string> bot;
  std::optional<std::string> from_session_id;
  bool operator==(const RoutineScope&) const = default;
};
NOLM_JSON_RECORD(RoutineScope, "RoutineScope", field("bot", &RoutineScope::bot, kDefault),
                 field("fromSessionId", &RoutineScope::from_session_id, kDefault))

struct RoutineRef {
  std::string routine;
  std::optional<std::string> from_session_id;
  bool operator==(const RoutineRef&) const = default;
};
NOLM_JSON_RECORD(RoutineRef, "RoutineRef", field("routine", &RoutineRef::routine),
                 field("fromSessionId", &RoutineRef::from_session_id, kDefault))

struct SetRoutinePaused {
  std::string routine;
  bool paused = false;
  std::optional<std::string> from_session_id;
  bool operator==(const SetRoutinePaused&) const = default;
};
NOLM_JSON_RECORD(SetRoutinePaused, "SetRoutinePaused", field("routine", &SetRoutinePaused::routine),
                 field("paused", &SetRoutinePaused::paused),
                 field("fromSessionId", &SetRoutinePaused::from_session_id, kDefault))

struct AddLibraryItem {
  std::optional<std::string> bot;
  std::optional<std::string> from_session_id;
  std::string target;  // a web address or a file's path
  std::optional<std::string> title;
  bool operator==(const AddLibraryItem&) const = default;
};
NOLM_JSON_RECORD(AddLibraryItem, "AddLibraryItem", field("bot", &AddLibraryItem::bot, kDefault),
                 field("fromSessionId", &AddLibraryItem::from_session_id, kDefault),
                 field("target", &AddLibraryItem::target),
                 field("title", &AddLibraryItem::title, kDefault))

struct LibraryItemRef {
  std::string item;  // id, URL or path
  std::optional<std::string> bot;
  std::optional<std::string> from_session_id;
  bool operator==(const LibraryItemRef&) const = default;
};
NOLM_JSON_RECORD(LibraryItemRef, "LibraryItemRef", field("item", &LibraryItemRef::item),
                 field("bot", &LibraryItemRef::bot, kDefault),
                 field("fromSessionId", &LibraryItemRef::from_session_id, kDefault))

// ------------------------------------------------------------ secrets and speech models

struct RequestSecret {
  std::string session_id;
  std::string name;
  std::optional<std::string> label;
  std::string reason;
  std::optional<std::string> url;
  bool operator==(const RequestSecret&) const = default;
};
NOLM_JSON_RECORD(RequestSecret, "RequestSecret", field("sessionId", &RequestSecret::session_id),
                 field("name", &RequestSecret::name),
                 field("label", &RequestSecret::label, kDefault | kOmitNone),
                 field("reason", &RequestSecret::reason),
                 field("url", &RequestSecret::url, kDefault | kOmitNone))

struct SecretName {
  std::string name;
  bool operator==(const SecretName&) const = default;
};
NOLM_JSON_RECORD(SecretName, "SecretName", field("name", &SecretName::name))

struct CancelSecret {
  std::string session_id;
  std::string name;
  bool operator==(const CancelSecret&) const = default;
};
NOLM_JSON_RECORD(CancelSecret, "CancelSecret", field("sessionId", &CancelSecret::session_id),
                 field("name", &CancelSecret::name))

struct TranscriptionModelRef {
  std::string model;
  bool operator==(const TranscriptionModelRef&) const = default;
};
NOLM_JSON_RECORD(TranscriptionModelRef, "TranscriptionModelRef",
                 field("model", &TranscriptionModelRef::model))

// ------------------------------------------------------------ commands

// Commands without a payload: any keys beside "cmd" are read and dropped.
#define NOLM_PROTOCOL_BARE_COMMAND(Name)          \
  struct Name {                                   \
    bool operator==(const Name&) const = default; \
  };                                              \
  NOLM_JSON_RECORD(Name, #Name)

NOLM_PROTOCOL_BARE_COMMAND(ListServers)
NOLM_PROTOCOL_BARE_COMMAND(ListAssistants)
NOLM_PROTOCOL_BARE_COMMAND(Login)
NOLM_PROTOCOL_BARE_COMMAND(LinkStatus)
NOLM_PROTOCOL_BARE_COMMAND(Logout)
NOLM_PROTOCOL_BARE_COMMAND(ListBots)
NOLM_PROTOCOL_BARE_COMMAND(ListSecrets)
NOLM_PROTOCOL_BARE_COMMAND(ListTranscription)
#undef NOLM_PROTOCOL_BARE_COMMAND

// Commands whose payload record has another name (or serves several
// commands): the record's reader and writer apply, the type names the
// command.
struct ListDrafts : ListSessions {};
struct RemoveDraft : DraftId {};
struct Browser : BrowserRequest {};
struct Share : ShareRequest {};
struct RemoveServer : ServerRef {};
struct StopSession : SessionRef {};
struct ListShares : ListSessions {};
struct RevokeAssistant : AssistantRef {};
struct RemoveBot : BotRef {};
struct AddImage : AddVideo {};
struct ListRoutines : RoutineScope {};
struct RemoveRoutine : RoutineRef {};
struct RunRoutine : RoutineRef {};
struct DetachSession : SessionRef {};
struct SecretPath : SecretName {};
struct DownloadTranscription : TranscriptionModelRef {};
struct CancelTranscriptionDownload : TranscriptionModelRef {};
struct DeleteTranscription : TranscriptionModelRef {};
struct SelectTranscription : TranscriptionModelRef {};
struct ListLibrary : RoutineScope {};
struct RemoveLibraryItem : LibraryItemRef {};

struct OnMachine;

using Request = std::variant<
    CreateSession, ListSessions, SendMessage, LinkIssues, Browser, AddVideo, CreateDraft,
    ListDrafts, RemoveDraft, StartDraft, Share, AddServer, ListServers, RemoveServer, RenameServer,
    SetServerOn, RenameSession, StopSession, SettleSession, SetAside, ListShares, SetRemoteAccess,
    OnMachine, ShareMachines, PairAssistant, ListAssistants, RevokeAssistant, Login, LinkStatus,
    Logout, CreateBot, ListBots, RenameBot, RemoveBot, SendToBot, MergeCard, SetNeed, React,
    AddImage, SetModel, AddRoutine, ListRoutines, SetRoutinePaused, RemoveRoutine, RunRoutine,
    DetachSession, AttachSession, IssueCard, RequestSecret, SecretPath, ListSecrets, CancelSecret,
    ListTranscription, DownloadTranscription, CancelTranscriptionDownload, DeleteTranscription,
    SelectTranscription, AddLibraryItem, ListLibrary, RemoveLibraryItem>;

inline constexpr size_t kRequestCommands = 60;

namespace detail {
// A request object may hold "cmd" once: a second one fails before anything
// else of the request is looked at, whatever either value holds.
json::Status single_cmd(const json::Value& request);

// The nested request of "on_machine", buffered whole before it is read, as
// a request is.
// (Templates over the boxed type, since Request is not complete here.)
struct NestedRequestCodec {
  template <class S, class T>
  static json::Status read(S& s, Boxed<T>& out) {
    json::Value held;
    if (auto st = s.read_value(held); !st) return st;
    if (auto st = single_cmd(held); !st) return st;
    json::ValueReader reader(held);
    return json::Codec<T>::read(reader, *out);
  }
  template <class W, class T>
  static void write(W& w, const Boxed<T>& v) {
    json::Codec<T>::write(w, *v);
  }
};
}  // namespace detail

// A request another machine of the machine list is to carry out. The nested
// request is written without "v"; a "v" inside it is skipped on reading.
struct OnMachine {
  std::string machine;
  Boxed<Request> request;
  bool operator==(const OnMachine&) const = default;
};
NOLM_JSON_RECORD(OnMachine, "OnMachine", field("machine", &OnMachine::machine),
                 field<detail::NestedRequestCodec>("request", &OnMachine::request))

inline constexpr std::array<std::string_view, kRequestCommands> kRequestTags = {
    "create_session",
    "list_sessions",
    "send_message",
    "link_issues",
    "browser",
    "add_video",
    "create_draft",
    "list_drafts",
    "remove_draft",
    "start_draft",
    "share",
    "add_server",
    "list_servers",
    "remove_server",
    "rename_server",
    "set_server_on",
    "rename_session",
    "stop_session",
    "settle_session",
    "set_aside",
    "list_shares",
    "set_remote_access",
    "on_machine",
    "share_machines",
    "pair_assistant",
    "list_assistants",
    "revoke_assistant",
    "login",
    "link_status",
    "logout",
    "create_bot",
    "list_bots",
    "rename_bot",
    "remove_bot",
    "send_to_bot",
    "merge_card",
    "set_need",
    "react",
    "add_image",
    "set_model",
    "add_routine",
    "list_routines",
    "set_routine_paused",
    "remove_routine",
    "run_routine",
    "detach_session",
    "attach_session",
    "issue_card",
    "request_secret",
    "secret_path",
    "list_secrets",
    "cancel_secret",
    "list_transcription",
    "download_transcription",
    "cancel_transcription_download",
    "delete_transcription",
    "select_transcription",
    "add_library_item",
    "list_library",
    "remove_library_item",
};
static_assert(std::variant_size_v<Request> == kRequestCommands);
// A tag left out would be an empty word, not a failed build.
static_assert([] {
  for (auto tag : kRequestTags)
    if (tag.empty()) return false;
  return true;
}());

// A command's position may stand in place of its tag word.
NOLM_JSON_UNION(Request,
                (UnionDesc<Request, kRequestCommands>{
                    .name = "Request", .tag_key = "cmd", .tags = kRequestTags, .index_tags = true}))

// The "cmd" word of a request.
std::string_view request_tag(const Request& request);

// A request given as one JSON value: an object ("cmd" and the payload's
// keys; anything else beside them skipped), or an array with the tag first.
Result<Request> read_nested_request(const json::Value& value);

namespace detail {
// The request line's reader and writer build on these, so that the union's
// reader and writer are compiled once.
json::Status read_request_body(const json::Value& entries, Request& out);
void write_request_fields(json::TextWriter& out, const Request& request);
}  // namespace detail

// The request as an object inside JSON text being written: "cmd", then the
// payload's keys in their declared order.
void write_nested_request(json::TextWriter& out, const Request& request);

// The same object as an in-memory value; its keys are sorted by bytes.
nlohmann::json request_to_value(const Request& request);

}  // namespace nolm::protocol
