/*
 * Gives the JSON arguments of the commands a typed C++ form. Each struct holds one shape of
 * arguments, and the NOLM_JSON_RECORD under it ties JSON keys to members, so a new member takes
 * part in reading only once it has an entry there. A std::optional member can tell none from
 * false, zero or an empty string, which a plain member can't. account_args.h and agent_args.h
 * define some of the same names in this namespace: a source file can't include this header
 * together with either, and the matching definitions must stay identical.
 */
#pragma once
// The argument record of every command the dispatcher reads into one:
// fields in declaration order (the order of the array form and of the
// missing-field check), JSON keys as the interface sends them. Each names
// itself "struct Args" in errors. Commands with the same fields share one;
// the rows (dispatch/rows.h) say which command reads which.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bots/bot_list.h"
#include "dispatch/arg_values.h"
#include "dispatch/nested_args.h"
#include "git/pr_head.h"
#include "json/codec.h"
#include "records/approval_policy.h"
#include "records/device.h"
#include "records/effort.h"
#include "records/empty_if_unknown.h"
#include "records/harness_kind.h"
#include "records/issue_ref.h"
#include "records/issue_tracker.h"
#include "records/message_events.h"
#include "session_actions/session_args.h"
#include "store/subagent_runs.h"

namespace nolm::dispatch {

// A type of its own even without members, because a command body takes a record as its first
// parameter whether or not the command has arguments. Two of these are equal whatever happens, as
// there is nothing to compare.
struct EmptyArgs {
  friend bool operator==(const EmptyArgs&, const EmptyArgs&) = default;
};
NOLM_JSON_RECORD(EmptyArgs, "Args")

struct SessionIdArgs {
  // Members are in snake case and keys in camel case, so session_id is sent as sessionId. Renaming
  // a member leaves the JSON alone; renaming a key breaks the senders.
  std::string session_id;
  friend bool operator==(const SessionIdArgs&, const SessionIdArgs&) = default;
};
NOLM_JSON_RECORD(SessionIdArgs, "Args", field("sessionId", &SessionIdArgs::session_id))

struct SessionTaskArgs {
  std::string session_id;
  // Two strings side by side: in the array form ["s1", "t1"] only their places tell session from
  // task, and a swapped pair would still read.
  std::string task_id;
  friend bool operator==(const SessionTaskArgs&, const SessionTaskArgs&) = default;
};
NOLM_JSON_RECORD(SessionTaskArgs, "Args", field("sessionId", &SessionTaskArgs::session_id),
                 field("taskId", &SessionTaskArgs::task_id))

struct SharePortArgs {
  std::string session_id;
  // Sixteen bits hold 0 to 65535, the whole range of TCP ports. The 0 is merely what a freshly
  // made record contains.
  uint16_t port = 0;
  friend bool operator==(const SharePortArgs&, const SharePortArgs&) = default;
};
NOLM_JSON_RECORD(SharePortArgs, "Args", field("sessionId", &SharePortArgs::session_id),
                 field("port", &SharePortArgs::port))

struct AutoMergeCardArgs {
  std::string session_id;
  std::string task_id;
  // As wide as the number in PrNumberArgs, MergePrArgs and ApproveIssueArgs, so one can be copied
  // to another without narrowing.
  uint64_t number = 0;
  std::string url;
  std::string branch;
  friend bool operator==(const AutoMergeCardArgs&, const AutoMergeCardArgs&) = default;
};
NOLM_JSON_RECORD(AutoMergeCardArgs, "Args", field("sessionId", &AutoMergeCardArgs::session_id),
                 field("taskId", &AutoMergeCardArgs::task_id),
                 field("number", &AutoMergeCardArgs::number), field("url", &AutoMergeCardArgs::url),
                 field("branch", &AutoMergeCardArgs::branch))

struct OnArgs {
  // IdOnArgs, SetAutoContinueArgs and SetSecretAlwaysArgs use the same key together with an id, a
  // session or a name.
  bool on = false;
  friend bool operator==(const OnArgs&, const OnArgs&) = default;
};
NOLM_JSON_RECORD(OnArgs, "Args", field("on", &OnArgs::on))

// What the local server's remote-access switch reads.
struct SetRemoteAccessArgs {
  // Has no none, so a request that is only about tailscale carries a value for this as well.
  bool on = false;
  std::optional<bool> tailscale;  // none keeps the stored choice
  friend bool operator==(const SetRemoteAccessArgs&, const SetRemoteAccessArgs&) = default;
};
NOLM_JSON_RECORD(SetRemoteAccessArgs, "Args", field("on", &SetRemoteAccessArgs::on),
                 field("tailscale", &SetRemoteAccessArgs::tailscale))

struct ModelIdArgs {
  // Can be empty but not none; SelectTranscriptionModelArgs reads the same key as an optional.
  std::string model_id;
  friend bool operator==(const ModelIdArgs&, const ModelIdArgs&) = default;
};
NOLM_JSON_RECORD(ModelIdArgs, "Args", field("modelId", &ModelIdArgs::model_id))

struct HarnessArgs {
  records::HarnessKind harness;
  friend bool operator==(const HarnessArgs&, const HarnessArgs&) = default;
};
NOLM_JSON_RECORD(HarnessArgs, "Args", field("harness", &HarnessArgs::harness))

struct HarnessProviderArgs {
  records::HarnessKind harness;
  // None is kept apart from an empty string, and the bodies in agent_bodies.cpp pass it on
  // unchanged.
  std::optional<std::string> provider;
  friend bool operator==(const HarnessProviderArgs&, const HarnessProviderArgs&) = default;
};
NOLM_JSON_RECORD(HarnessProviderArgs, "Args", field("harness", &HarnessProviderArgs::harness),
                 field("provider", &HarnessProviderArgs::provider))

struct AddAgentAccountArgs {
  records::HarnessKind harness;
  std::optional<std::string> provider;
  std::string auth;
  // Optional while auth is plain: the way of signing in is stated, but a key needn't come with it.
  std::optional<std::string> key;
  friend bool operator==(const AddAgentAccountArgs&, const AddAgentAccountArgs&) = default;
};
NOLM_JSON_RECORD(AddAgentAccountArgs, "Args", field("harness", &AddAgentAccountArgs::harness),
                 field("provider", &AddAgentAccountArgs::provider),
                 field("auth", &AddAgentAccountArgs::auth), field("key", &AddAgentAccountArgs::key))

struct CwdArgs {
  // PathArgs has the same shape under the key path, so the two records can't stand in for each
  // other.
  std::string cwd;
  friend bool operator==(const CwdArgs&, const CwdArgs&) = default;
};
NOLM_JSON_RECORD(CwdArgs, "Args", field("cwd", &CwdArgs::cwd))

struct CreateBotArgs {
  std::string name;
  // May be none when a bot is made. EditBotArgs holds a whole avatar instead, so an edit carries
  // one even if just the name changes.
  std::optional<bots::BotAvatar> avatar;
  friend bool operator==(const CreateBotArgs&, const CreateBotArgs&) = default;
};
NOLM_JSON_RECORD(CreateBotArgs, "Args", field("name", &CreateBotArgs::name),
                 field("avatar", &CreateBotArgs::avatar))

struct EditBotArgs {
  std::string id;
  std::string name;
  bots::BotAvatar avatar;
  // An edit may leave the policy as none, while StartBotArgs holds it as a plain member.
  std::optional<records::ApprovalPolicy> permission_mode;
  friend bool operator==(const EditBotArgs&, const EditBotArgs&) = default;
};
NOLM_JSON_RECORD(EditBotArgs, "Args", field("id", &EditBotArgs::id),
                 field("name", &EditBotArgs::name), field("avatar", &EditBotArgs::avatar),
                 field("permissionMode", &EditBotArgs::permission_mode))

struct StartBotArgs {
  // All fields after this one match those of SwitchAgentArgs in name, type and order, so a change
  // to how an agent is chosen belongs in both records.
  std::string id;
  records::HarnessKind harness;
  std::string model;
  // The one agent choice here that can be none; the model can at most be an empty string.
  std::optional<records::Effort> effort;
  records::ApprovalPolicy permission_mode;
  bool fast = false;
  friend bool operator==(const StartBotArgs&, const StartBotArgs&) = default;
};
// The model is read through records::EmptyIfUnknown and not through the string's own codec.
// Dropping that template argument would still compile, but would change how the model is read.
NOLM_JSON_RECORD(StartBotArgs, "Args", field("id", &StartBotArgs::id),
                 field("harness", &StartBotArgs::harness),
                 field<records::EmptyIfUnknown>("model", &StartBotArgs::model),
                 field("effort", &StartBotArgs::effort),
                 field("permissionMode", &StartBotArgs::permission_mode),
                 field("fast", &StartBotArgs::fast))

struct NudgeBotArgs {
  std::string session_id;
  // This and the next two are independent: the record allows any mix of them, all three none
  // included. For ready, zero and none are different values.
  std::optional<std::string> problem;
  std::optional<uint64_t> ready;
  std::optional<std::string> judged;
  friend bool operator==(const NudgeBotArgs&, const NudgeBotArgs&) = default;
};
NOLM_JSON_RECORD(NudgeBotArgs, "Args", field("sessionId", &NudgeBotArgs::session_id),
                 field("problem", &NudgeBotArgs::problem), field("ready", &NudgeBotArgs::ready),
                 field("judged", &NudgeBotArgs::judged))

struct IdArgs {
  // BotIdArgs has the same shape under the key botId; which of the two a command reads decides
  // which key its callers must send.
  std::string id;
  friend bool operator==(const IdArgs&, const IdArgs&) = default;
};
NOLM_JSON_RECORD(IdArgs, "Args", field("id", &IdArgs::id))

struct IdOnArgs {
  std::string id;
  bool on = false;
  friend bool operator==(const IdOnArgs&, const IdOnArgs&) = default;
};
NOLM_JSON_RECORD(IdOnArgs, "Args", field("id", &IdOnArgs::id), field("on", &IdOnArgs::on))

struct SetBotOrderArgs {
  // A std::map holds each key once and sorted, so the order in which the JSON object listed its
  // entries is lost and just the numbers remain: {"b": 0, "a": 1} is stored as a with 1, then b
  // with 0.
  std::map<std::string, int64_t> places;
  friend bool operator==(const SetBotOrderArgs&, const SetBotOrderArgs&) = default;
};
NOLM_JSON_RECORD(SetBotOrderArgs, "Args", field("places", &SetBotOrderArgs::places))

struct SessionIdsArgs {
  // Keeps the order and the repeats it was sent; nothing here removes duplicates.
  std::vector<std::string> session_ids;
  friend bool operator==(const SessionIdsArgs&, const SessionIdsArgs&) = default;
};
NOLM_JSON_RECORD(SessionIdsArgs, "Args", field("sessionIds", &SessionIdsArgs::session_ids))

struct LearnedArgs {
  // Three plain strings in a row, so a mistake in the order of session, commit and path passes
  // both the compiler and the array form.
  std::string session_id;
  std::string commit;
  std::string path;
  friend bool operator==(const LearnedArgs&, const LearnedArgs&) = default;
};
NOLM_JSON_RECORD(LearnedArgs, "Args", field("sessionId", &LearnedArgs::session_id),
                 field("commit", &LearnedArgs::commit), field("path", &LearnedArgs::path))

struct BotIdArgs {
  // SendIssueToBotArgs, RemoveLibraryItemArgs and SetLibraryPinnedArgs lead with the same botId
  // key.
  std::string bot_id;
  friend bool operator==(const BotIdArgs&, const BotIdArgs&) = default;
};
NOLM_JSON_RECORD(BotIdArgs, "Args", field("botId", &BotIdArgs::bot_id))

struct SetRoutinePausedArgs {
  std::string id;
  // Carries the wanted state and not a toggle, so sending the same command twice asks for the same
  // result.
  bool paused = false;
  friend bool operator==(const SetRoutinePausedArgs&, const SetRoutinePausedArgs&) = default;
};
NOLM_JSON_RECORD(SetRoutinePausedArgs, "Args", field("id", &SetRoutinePausedArgs::id),
                 field("paused", &SetRoutinePausedArgs::paused))

struct PathArgs {
  std::string path;
  friend bool operator==(const PathArgs&, const PathArgs&) = default;
};
NOLM_JSON_RECORD(PathArgs, "Args", field("path", &PathArgs::path))

struct SetProjectSpaceArgs {
  std::string path;
  // None and an empty string are different values here, as they are for the target in
  // RetagSpaceArgs.
  std::optional<std::string> space;
  friend bool operator==(const SetProjectSpaceArgs&, const SetProjectSpaceArgs&) = default;
};
NOLM_JSON_RECORD(SetProjectSpaceArgs, "Args", field("path", &SetProjectSpaceArgs::path),
                 field("space", &SetProjectSpaceArgs::space))

struct MoveProjectArgs {
  std::string path;
  // Signed, so steps in both directions fit, such as -1 and 1.
  int64_t delta = 0;
  friend bool operator==(const MoveProjectArgs&, const MoveProjectArgs&) = default;
};
// ISize reads into the same int64_t, but names "isize" as the type it expects. SetBotOrderArgs
// leaves its int64_t values to the default codec.
NOLM_JSON_RECORD(MoveProjectArgs, "Args", field("path", &MoveProjectArgs::path),
                 field<ISize>("delta", &MoveProjectArgs::delta))

struct RetagSpaceArgs {
  std::string from;
  // The old tag can't be none but the new one can, so the record can also describe a change that
  // ends with no tag.
  std::optional<std::string> to;
  friend bool operator==(const RetagSpaceArgs&, const RetagSpaceArgs&) = default;
};
NOLM_JSON_RECORD(RetagSpaceArgs, "Args", field("from", &RetagSpaceArgs::from),
                 field("to", &RetagSpaceArgs::to))

struct CloneGithubRepoArgs {
  // The slug stays one string; the record neither splits it nor checks its form.
  std::string slug;
  friend bool operator==(const CloneGithubRepoArgs&, const CloneGithubRepoArgs&) = default;
};
NOLM_JSON_RECORD(CloneGithubRepoArgs, "Args", field("slug", &CloneGithubRepoArgs::slug))

struct CheckoutBranchArgs {
  std::string cwd;
  std::string branch;
  // False in a fresh record, so stashing is something a caller asks for.
  bool stash = false;
  friend bool operator==(const CheckoutBranchArgs&, const CheckoutBranchArgs&) = default;
};
NOLM_JSON_RECORD(CheckoutBranchArgs, "Args", field("cwd", &CheckoutBranchArgs::cwd),
                 field("branch", &CheckoutBranchArgs::branch),
                 field("stash", &CheckoutBranchArgs::stash))

struct PathsArgs {
  // The list form of PathArgs, under the plural key paths. An empty list is a value the record can
  // hold.
  std::vector<std::string> paths;
  friend bool operator==(const PathsArgs&, const PathsArgs&) = default;
};
NOLM_JSON_RECORD(PathsArgs, "Args", field("paths", &PathsArgs::paths))

struct DraftArgs {
  // Any JSON value fits, since the record gives a draft no shape; code that reads it has to check
  // the fields itself. Held by value, it needs the full nlohmann/json.hpp above, because the
  // forward header leaves the type incomplete. A fresh record holds JSON null.
  nlohmann::json draft;
  friend bool operator==(const DraftArgs&, const DraftArgs&) = default;
};
NOLM_JSON_RECORD(DraftArgs, "Args", field("draft", &DraftArgs::draft))

struct TrackFeatureArgs {
  std::string feature;
  // Read from "localhost" or "site". When it is none, track_feature_body leaves the property out
  // of the event.
  std::optional<BrowserTarget> target;
  friend bool operator==(const TrackFeatureArgs&, const TrackFeatureArgs&) = default;
};
NOLM_JSON_RECORD(TrackFeatureArgs, "Args", field("feature", &TrackFeatureArgs::feature),
                 field("target", &TrackFeatureArgs::target))

struct TrackRenderErrorArgs {
  // None ends up as a null react_code in track_render_error_body, so it can't be mistaken for code
  // 0.
  std::optional<uint32_t> code;
  // Holds the frames as they were sent; kept_render_frames picks the ones that may go into an
  // event.
  std::vector<std::string> frames;
  friend bool operator==(const TrackRenderErrorArgs&, const TrackRenderErrorArgs&) = default;
};
NOLM_JSON_RECORD(TrackRenderErrorArgs, "Args", field("code", &TrackRenderErrorArgs::code),
                 field("frames", &TrackRenderErrorArgs::frames))

struct TrackSignInGateArgs {
  // Both types come from the account area through the using declarations in arg_values.h, so their
  // JSON names are set there and not here.
  GateStep step;
  GateReason reason;
  friend bool operator==(const TrackSignInGateArgs&, const TrackSignInGateArgs&) = default;
};
NOLM_JSON_RECORD(TrackSignInGateArgs, "Args", field("step", &TrackSignInGateArgs::step),
                 field("reason", &TrackSignInGateArgs::reason))

struct ChangesSinceArgs {
  std::string cwd;
  std::string baseline;
  // Optional here but plain in FileChangeArgs, so a list of changes can go without a head while
  // the change of one file names both ends. Note too that the other end is called baseline here
  // and base there.
  std::optional<std::string> head;
  friend bool operator==(const ChangesSinceArgs&, const ChangesSinceArgs&) = default;
};
NOLM_JSON_RECORD(ChangesSinceArgs, "Args", field("cwd", &ChangesSinceArgs::cwd),
                 field("baseline", &ChangesSinceArgs::baseline),
                 field("head", &ChangesSinceArgs::head))

struct FileChangeArgs {
  std::string cwd;
  std::string base;
  std::string head;
  std::string path;
  // Optional, so a file with a single path doesn't have to repeat it. Sent as oldPath.
  std::optional<std::string> old_path;
  friend bool operator==(const FileChangeArgs&, const FileChangeArgs&) = default;
};
NOLM_JSON_RECORD(FileChangeArgs, "Args", field("cwd", &FileChangeArgs::cwd),
                 field("base", &FileChangeArgs::base), field("head", &FileChangeArgs::head),
                 field("path", &FileChangeArgs::path), field("oldPath", &FileChangeArgs::old_path))

struct LogCommitsArgs {
  std::string cwd;
  // Next to skip and of the same type: in the array form ["/r", 50, 100] the limit is 50 and the
  // skip 100, and nothing would notice them swapped.
  uint32_t limit = 0;
  uint32_t skip = 0;
  friend bool operator==(const LogCommitsArgs&, const LogCommitsArgs&) = default;
};
NOLM_JSON_RECORD(LogCommitsArgs, "Args", field("cwd", &LogCommitsArgs::cwd),
                 field("limit", &LogCommitsArgs::limit), field("skip", &LogCommitsArgs::skip))

struct SearchFilesArgs {
  std::string cwd;
  std::string query;
  uint64_t limit = 0;
  friend bool operator==(const SearchFilesArgs&, const SearchFilesArgs&) = default;
};
// USize reads into the same uint64_t, but names "usize" as the type it expects. ListIssuesArgs
// does likewise, while the 32-bit limits of LogCommitsArgs, ListAttachmentsArgs and
// ListSubagentsArgs use the default codec.
NOLM_JSON_RECORD(SearchFilesArgs, "Args", field("cwd", &SearchFilesArgs::cwd),
                 field("query", &SearchFilesArgs::query),
                 field<USize>("limit", &SearchFilesArgs::limit))

struct ListDirArgs {
  std::string cwd;
  // Kept apart from cwd: the record doesn't join the two or say that one lies within the other.
  std::string dir;
  friend bool operator==(const ListDirArgs&, const ListDirArgs&) = default;
};
NOLM_JSON_RECORD(ListDirArgs, "Args", field("cwd", &ListDirArgs::cwd),
                 field("dir", &ListDirArgs::dir))

struct RepoCheckoutsArgs {
  std::vector<std::string> paths;
  // Two separate lists that may differ in length; no entry here is paired with one in paths.
  std::vector<std::string> repos;
  friend bool operator==(const RepoCheckoutsArgs&, const RepoCheckoutsArgs&) = default;
};
NOLM_JSON_RECORD(RepoCheckoutsArgs, "Args", field("paths", &RepoCheckoutsArgs::paths),
                 field("repos", &RepoCheckoutsArgs::repos))

struct SaveDocArgs {
  std::string path;
  std::string text;
  // None is told apart from an empty string, so expecting an empty text isn't confused with
  // expecting nothing in particular.
  std::optional<std::string> expect;
  friend bool operator==(const SaveDocArgs&, const SaveDocArgs&) = default;
};
NOLM_JSON_RECORD(SaveDocArgs, "Args", field("path", &SaveDocArgs::path),
                 field("text", &SaveDocArgs::text), field("expect", &SaveDocArgs::expect))

struct WatchDocsArgs {
  // One scope goes with the whole list of paths, not one with each path.
  std::string scope;
  std::vector<std::string> paths;
  friend bool operator==(const WatchDocsArgs&, const WatchDocsArgs&) = default;
};
NOLM_JSON_RECORD(WatchDocsArgs, "Args", field("scope", &WatchDocsArgs::scope),
                 field("paths", &WatchDocsArgs::paths))

struct PrsForBranchArgs {
  // The folder comes first here as in PrMarksArgs, PrNumberArgs and MergePrArgs, so the array
  // forms of these four start alike.
  std::string cwd;
  std::string branch;
  friend bool operator==(const PrsForBranchArgs&, const PrsForBranchArgs&) = default;
};
NOLM_JSON_RECORD(PrsForBranchArgs, "Args", field("cwd", &PrsForBranchArgs::cwd),
                 field("branch", &PrsForBranchArgs::branch))

struct PrMarksArgs {
  std::string cwd;
  // Has three states. None counts as false only if the reader says so, for example with
  // value_or(false).
  std::optional<bool> listing;
  friend bool operator==(const PrMarksArgs&, const PrMarksArgs&) = default;
};
NOLM_JSON_RECORD(PrMarksArgs, "Args", field("cwd", &PrMarksArgs::cwd),
                 field("listing", &PrMarksArgs::listing))

struct PrNumberArgs {
  std::string cwd;
  uint64_t number = 0;
  friend bool operator==(const PrNumberArgs&, const PrNumberArgs&) = default;
};
NOLM_JSON_RECORD(PrNumberArgs, "Args", field("cwd", &PrNumberArgs::cwd),
                 field("number", &PrNumberArgs::number))

struct MergePrArgs {
  std::string cwd;
  uint64_t number = 0;
  MergeMethod method;
  // A text and not a flag, and it may be none. The record starts like PrNumberArgs and adds the
  // method and this.
  std::optional<std::string> settle;
  friend bool operator==(const MergePrArgs&, const MergePrArgs&) = default;
};
NOLM_JSON_RECORD(MergePrArgs, "Args", field("cwd", &MergePrArgs::cwd),
                 field("number", &MergePrArgs::number), field("method", &MergePrArgs::method),
                 field("settle", &MergePrArgs::settle))

struct PrSearchArgs {
  // All three fields may be none, so a record can hold no narrowing at all. The filter is read
  // from "involves", "author" or "review_requested".
  std::optional<std::string> owner;
  std::optional<bool> org;
  std::optional<PrSearchFilter> filter;
  friend bool operator==(const PrSearchArgs&, const PrSearchArgs&) = default;
};
NOLM_JSON_RECORD(PrSearchArgs, "Args", field("owner", &PrSearchArgs::owner),
                 field("org", &PrSearchArgs::org), field("filter", &PrSearchArgs::filter))

struct GetIssueArgs {
  std::string identifier;
  // A lookup can carry the identifier alone, while UpdateIssueArgs has both as plain members.
  std::optional<std::string> id;
  friend bool operator==(const GetIssueArgs&, const GetIssueArgs&) = default;
};
NOLM_JSON_RECORD(GetIssueArgs, "Args", field("identifier", &GetIssueArgs::identifier),
                 field("id", &GetIssueArgs::id))

struct UpdateIssueArgs {
  std::string identifier;
  std::string id;
  // This and the priority are independent: either, both or neither may be set, and none keeps the
  // one that isn't given apart from a real value.
  std::optional<std::string> state_id;
  std::optional<IssuePriority> priority;
  friend bool operator==(const UpdateIssueArgs&, const UpdateIssueArgs&) = default;
};
NOLM_JSON_RECORD(UpdateIssueArgs, "Args", field("identifier", &UpdateIssueArgs::identifier),
                 field("id", &UpdateIssueArgs::id), field("stateId", &UpdateIssueArgs::state_id),
                 field("priority", &UpdateIssueArgs::priority))

struct UnlinkIssueArgs {
  std::string session_id;
  // The key named key recurs with other company: alone in ConnectLinearArgs, beside a bot in
  // SetLibraryPinnedArgs. A search for it finds all of these.
  std::string key;
  friend bool operator==(const UnlinkIssueArgs&, const UnlinkIssueArgs&) = default;
};
NOLM_JSON_RECORD(UnlinkIssueArgs, "Args", field("sessionId", &UnlinkIssueArgs::session_id),
                 field("key", &UnlinkIssueArgs::key))

struct FetchIssueAssetArgs {
  // Holds the string that was sent; the record doesn't parse it as a URL.
  std::string url;
  friend bool operator==(const FetchIssueAssetArgs&, const FetchIssueAssetArgs&) = default;
};
NOLM_JSON_RECORD(FetchIssueAssetArgs, "Args", field("url", &FetchIssueAssetArgs::url))

struct ListIssueFiltersArgs {
  records::IssueTracker tracker;
  // May be none, so filters can be asked for by tracker alone.
  std::optional<std::string> repo;
  friend bool operator==(const ListIssueFiltersArgs&, const ListIssueFiltersArgs&) = default;
};
NOLM_JSON_RECORD(ListIssueFiltersArgs, "Args", field("tracker", &ListIssueFiltersArgs::tracker),
                 field("repo", &ListIssueFiltersArgs::repo))

struct ConnectLinearArgs {
  std::string key;
  friend bool operator==(const ConnectLinearArgs&, const ConnectLinearArgs&) = default;
};
NOLM_JSON_RECORD(ConnectLinearArgs, "Args", field("key", &ConnectLinearArgs::key))

struct ListIssuesArgs {
  IssueQuery query;
  // Stands beside the query and not within it, as in {"query": ..., "limit": 50}.
  uint64_t limit = 0;
  friend bool operator==(const ListIssuesArgs&, const ListIssuesArgs&) = default;
};
NOLM_JSON_RECORD(ListIssuesArgs, "Args", field("query", &ListIssuesArgs::query),
                 field<USize>("limit", &ListIssuesArgs::limit))

// Sending and a pull request's session: declared with the command layer,
// whose functions take them.
using session_actions::SendMsgArgs;
using session_actions::StartPrSessionArgs;

struct SwitchAgentArgs {
  // The counterpart of StartBotArgs for a session: just the first field differs, sessionId here
  // and id there.
  std::string session_id;
  records::HarnessKind harness;
  std::string model;
  std::optional<records::Effort> effort;
  records::ApprovalPolicy permission_mode;
  bool fast = false;
  friend bool operator==(const SwitchAgentArgs&, const SwitchAgentArgs&) = default;
};
// Keep the model on records::EmptyIfUnknown as in StartBotArgs, or the same model name could be
// read in two ways depending on the command.
NOLM_JSON_RECORD(SwitchAgentArgs, "Args", field("sessionId", &SwitchAgentArgs::session_id),
                 field("harness", &SwitchAgentArgs::harness),
                 field<records::EmptyIfUnknown>("model", &SwitchAgentArgs::model),
                 field("effort", &SwitchAgentArgs::effort),
                 field("permissionMode", &SwitchAgentArgs::permission_mode),
                 field("fast", &SwitchAgentArgs::fast))

struct FxSubagentEventsArgs {
  std::string session_id;
  std::string agent;
  friend bool operator==(const FxSubagentEventsArgs&, const FxSubagentEventsArgs&) = default;
};
NOLM_JSON_RECORD(FxSubagentEventsArgs, "Args",
                 field("sessionId", &FxSubagentEventsArgs::session_id),
                 field("agent", &FxSubagentEventsArgs::agent))

struct SecretDeliverArgs {
  std::string session_id;
  std::string request_id;
  // None differs from an empty string, so a request can be answered without giving a value.
  // AnswerSecretRequestArgs opens with these same three fields.
  std::optional<std::string> value;
  friend bool operator==(const SecretDeliverArgs&, const SecretDeliverArgs&) = default;
};
NOLM_JSON_RECORD(SecretDeliverArgs, "Args", field("sessionId", &SecretDeliverArgs::session_id),
                 field("requestId", &SecretDeliverArgs::request_id),
                 field("value", &SecretDeliverArgs::value))

struct SelectTranscriptionModelArgs {
  // Unlike in ModelIdArgs, none is possible, so a selection can also name no model.
  std::optional<std::string> model_id;
  friend bool operator==(const SelectTranscriptionModelArgs&,
                         const SelectTranscriptionModelArgs&) = default;
};
NOLM_JSON_RECORD(SelectTranscriptionModelArgs, "Args",
                 field("modelId", &SelectTranscriptionModelArgs::model_id))

struct UpdateRoutineArgs {
  std::string id;
  // Name and prompt are both plain members, so an update carries the two together and not just the
  // one that changed.
  std::string name;
  std::string prompt;
  friend bool operator==(const UpdateRoutineArgs&, const UpdateRoutineArgs&) = default;
};
NOLM_JSON_RECORD(UpdateRoutineArgs, "Args", field("id", &UpdateRoutineArgs::id),
                 field("name", &UpdateRoutineArgs::name),
                 field("prompt", &UpdateRoutineArgs::prompt))

struct RemoveLibraryItemArgs {
  std::string bot_id;
  // Two ids under two keys: botId for the bot and id for the item. SetLibraryPinnedArgs points to
  // its entry by key instead.
  std::string id;
  friend bool operator==(const RemoveLibraryItemArgs&, const RemoveLibraryItemArgs&) = default;
};
NOLM_JSON_RECORD(RemoveLibraryItemArgs, "Args", field("botId", &RemoveLibraryItemArgs::bot_id),
                 field("id", &RemoveLibraryItemArgs::id))

struct SetLibraryPinnedArgs {
  std::string bot_id;
  std::string key;
  bool pinned = false;
  friend bool operator==(const SetLibraryPinnedArgs&, const SetLibraryPinnedArgs&) = default;
};
NOLM_JSON_RECORD(SetLibraryPinnedArgs, "Args", field("botId", &SetLibraryPinnedArgs::bot_id),
                 field("key", &SetLibraryPinnedArgs::key),
                 field("pinned", &SetLibraryPinnedArgs::pinned))

struct AccountSignInStartArgs {
  SignInMethod method;
  friend bool operator==(const AccountSignInStartArgs&, const AccountSignInStartArgs&) = default;
};
NOLM_JSON_RECORD(AccountSignInStartArgs, "Args", field("method", &AccountSignInStartArgs::method))

struct OrchestrateArgs {
  std::string line;
  // This and the three fields after it may each be none whatever the others hold; the line is the
  // one member that can't be.
  std::optional<std::string> origin;
  std::optional<Caller> caller;
  std::optional<records::MessageSender> sender;
  std::optional<std::string> ask;
  friend bool operator==(const OrchestrateArgs&, const OrchestrateArgs&) = default;
};
NOLM_JSON_RECORD(OrchestrateArgs, "Args", field("line", &OrchestrateArgs::line),
                 field("origin", &OrchestrateArgs::origin),
                 field("caller", &OrchestrateArgs::caller),
                 field("sender", &OrchestrateArgs::sender), field("ask", &OrchestrateArgs::ask))

struct ParentReportsArgs {
  std::vector<std::string> children;
  std::vector<std::string> ack;
  // An optional around a list gives two kinds of nothing: none and an empty list. children and ack
  // can only be empty.
  std::optional<std::vector<std::string>> forget;
  friend bool operator==(const ParentReportsArgs&, const ParentReportsArgs&) = default;
};
NOLM_JSON_RECORD(ParentReportsArgs, "Args", field("children", &ParentReportsArgs::children),
                 field("ack", &ParentReportsArgs::ack), field("forget", &ParentReportsArgs::forget))

struct BotAnswersArgs {
  // Three lists of strings of independent lengths; their entries are not matched up by position.
  std::vector<std::string> asks;
  std::vector<std::string> ack;
  std::vector<std::string> undelivered;
  friend bool operator==(const BotAnswersArgs&, const BotAnswersArgs&) = default;
};
NOLM_JSON_RECORD(BotAnswersArgs, "Args", field("asks", &BotAnswersArgs::asks),
                 field("ack", &BotAnswersArgs::ack),
                 field("undelivered", &BotAnswersArgs::undelivered))

struct AnswerQuestionsArgs {
  std::string session_id;
  std::string request_id;
  // Holds one text for each key, sorted by key, so the order in which the answers were sent can't
  // be recovered from it.
  std::map<std::string, std::string> answers;
  friend bool operator==(const AnswerQuestionsArgs&, const AnswerQuestionsArgs&) = default;
};
NOLM_JSON_RECORD(AnswerQuestionsArgs, "Args", field("sessionId", &AnswerQuestionsArgs::session_id),
                 field("requestId", &AnswerQuestionsArgs::request_id),
                 field("answers", &AnswerQuestionsArgs::answers))

struct AnswerSecretRequestArgs {
  std::string session_id;
  std::string request_id;
  std::optional<std::string> value;
  // A plain yes or no, while use_saved and always have none as a third state. The record doesn't
  // weigh the fields against each other, so it can hold a value and use_saved together.
  bool keep = false;
  std::optional<bool> use_saved;
  std::optional<bool> always;
  std::optional<std::string> from;
  friend bool operator==(const AnswerSecretRequestArgs&, const AnswerSecretRequestArgs&) = default;
};
NOLM_JSON_RECORD(AnswerSecretRequestArgs, "Args",
                 field("sessionId", &AnswerSecretRequestArgs::session_id),
                 field("requestId", &AnswerSecretRequestArgs::request_id),
                 field("value", &AnswerSecretRequestArgs::value),
                 field("keep", &AnswerSecretRequestArgs::keep),
                 field("useSaved", &AnswerSecretRequestArgs::use_saved),
                 field("always", &AnswerSecretRequestArgs::always),
                 field("from", &AnswerSecretRequestArgs::from))

struct ApproveIssueArgs {
  std::string session_id;
  std::string card_id;
  // A number after two strings, as in ["s1", "c1", 7].
  uint64_t number = 0;
  friend bool operator==(const ApproveIssueArgs&, const ApproveIssueArgs&) = default;
};
NOLM_JSON_RECORD(ApproveIssueArgs, "Args", field("sessionId", &ApproveIssueArgs::session_id),
                 field("cardId", &ApproveIssueArgs::card_id),
                 field("number", &ApproveIssueArgs::number))

struct AttachSessionArgs {
  std::string session_id;
  // The key is bot and not botId, and it holds a string. In GetSessionByIdArgs and
  // GetSessionPageArgs the same key is a flag.
  std::string bot;
  friend bool operator==(const AttachSessionArgs&, const AttachSessionArgs&) = default;
};
NOLM_JSON_RECORD(AttachSessionArgs, "Args", field("sessionId", &AttachSessionArgs::session_id),
                 field("bot", &AttachSessionArgs::bot))

struct NameArgs {
  std::string name;
  friend bool operator==(const NameArgs&, const NameArgs&) = default;
};
NOLM_JSON_RECORD(NameArgs, "Args", field("name", &NameArgs::name))

struct MachineArgs {
  // HoldSessionFlagsArgs and HoldSessionSettleArgs open with the same key, ahead of the session.
  std::string machine;
  friend bool operator==(const MachineArgs&, const MachineArgs&) = default;
};
NOLM_JSON_RECORD(MachineArgs, "Args", field("machine", &MachineArgs::machine))

struct ForkSessionArgs {
  std::string session_id;
  // Comes in with the request, so the sender knows the fork's id without waiting for an answer.
  std::string fork_id;
  bool worktree = false;
  friend bool operator==(const ForkSessionArgs&, const ForkSessionArgs&) = default;
};
NOLM_JSON_RECORD(ForkSessionArgs, "Args", field("sessionId", &ForkSessionArgs::session_id),
                 field("forkId", &ForkSessionArgs::fork_id),
                 field("worktree", &ForkSessionArgs::worktree))

struct GetSessionByIdArgs {
  std::string session_id;
  // Optional here but plain in GetSessionPageArgs, where a page states its size.
  std::optional<uint32_t> turns;
  std::optional<bool> lite;
  std::optional<bool> bot;
  friend bool operator==(const GetSessionByIdArgs&, const GetSessionByIdArgs&) = default;
};
// lite comes before bot here and after it in GetSessionPageArgs. Both are flags, so a mix-up in
// the array form still reads: ["s1", 20, true, false] gives lite as true and bot as false.
NOLM_JSON_RECORD(GetSessionByIdArgs, "Args", field("sessionId", &GetSessionByIdArgs::session_id),
                 field("turns", &GetSessionByIdArgs::turns),
                 field("lite", &GetSessionByIdArgs::lite), field("bot", &GetSessionByIdArgs::bot))

struct GetSessionCallsArgs {
  std::string session_id;
  // One session goes with the whole list, so calls of two sessions take two requests.
  std::vector<std::string> call_ids;
  friend bool operator==(const GetSessionCallsArgs&, const GetSessionCallsArgs&) = default;
};
NOLM_JSON_RECORD(GetSessionCallsArgs, "Args", field("sessionId", &GetSessionCallsArgs::session_id),
                 field("callIds", &GetSessionCallsArgs::call_ids))

struct GetSessionPageArgs {
  std::string session_id;
  uint64_t before = 0;
  uint32_t turns = 0;
  std::optional<bool> bot;
  std::optional<bool> lite;
  friend bool operator==(const GetSessionPageArgs&, const GetSessionPageArgs&) = default;
};
// The array ["s1", 900, 20, true, false] gives before as 900, turns as 20, bot as true and lite as
// false. before has 64 bits and turns 32.
NOLM_JSON_RECORD(GetSessionPageArgs, "Args", field("sessionId", &GetSessionPageArgs::session_id),
                 field("before", &GetSessionPageArgs::before),
                 field("turns", &GetSessionPageArgs::turns), field("bot", &GetSessionPageArgs::bot),
                 field("lite", &GetSessionPageArgs::lite))

struct GetSessionSinceArgs {
  std::string session_id;
  // A list of strings, unlike the numeric before of GetSessionPageArgs and ListAttachmentsArgs, so
  // a position from one can't be used in the other.
  std::vector<std::string> after;
  friend bool operator==(const GetSessionSinceArgs&, const GetSessionSinceArgs&) = default;
};
NOLM_JSON_RECORD(GetSessionSinceArgs, "Args", field("sessionId", &GetSessionSinceArgs::session_id),
                 field("after", &GetSessionSinceArgs::after))

struct HoldSessionFlagsArgs {
  std::string machine;
  std::string session_id;
  // Can't be none, while pinned can: a held change states this flag and may leave the other open.
  // SetSessionFlagsArgs has both as optionals.
  bool aside = false;
  std::optional<bool> pinned;
  friend bool operator==(const HoldSessionFlagsArgs&, const HoldSessionFlagsArgs&) = default;
};
NOLM_JSON_RECORD(HoldSessionFlagsArgs, "Args", field("machine", &HoldSessionFlagsArgs::machine),
                 field("sessionId", &HoldSessionFlagsArgs::session_id),
                 field("aside", &HoldSessionFlagsArgs::aside),
                 field("pinned", &HoldSessionFlagsArgs::pinned))

struct HoldSessionSettleArgs {
  std::string machine;
  std::string session_id;
  // False in a fresh record, so removing the worktree has to be asked for. Sent as removeWorktree.
  bool remove_worktree = false;
  friend bool operator==(const HoldSessionSettleArgs&, const HoldSessionSettleArgs&) = default;
};
NOLM_JSON_RECORD(HoldSessionSettleArgs, "Args", field("machine", &HoldSessionSettleArgs::machine),
                 field("sessionId", &HoldSessionSettleArgs::session_id),
                 field("removeWorktree", &HoldSessionSettleArgs::remove_worktree))

struct ListAttachmentsArgs {
  std::string session_id;
  // As wide as in GetSessionPageArgs, with a 32-bit limit after it: ["s1", 900, 50] gives before
  // as 900 and limit as 50.
  uint64_t before = 0;
  uint32_t limit = 0;
  friend bool operator==(const ListAttachmentsArgs&, const ListAttachmentsArgs&) = default;
};
NOLM_JSON_RECORD(ListAttachmentsArgs, "Args", field("sessionId", &ListAttachmentsArgs::session_id),
                 field("before", &ListAttachmentsArgs::before),
                 field("limit", &ListAttachmentsArgs::limit))

struct ListModelsArgs {
  // None makes list_models_body fall back to Claude Code.
  std::optional<records::HarnessKind> harness;
  friend bool operator==(const ListModelsArgs&, const ListModelsArgs&) = default;
};
NOLM_JSON_RECORD(ListModelsArgs, "Args", field("harness", &ListModelsArgs::harness))

struct ListSessionIndexItemsArgs {
  // Two states and no none, so the record has no way to ask for both kinds at once.
  bool archived = false;
  friend bool operator==(const ListSessionIndexItemsArgs&,
                         const ListSessionIndexItemsArgs&) = default;
};
NOLM_JSON_RECORD(ListSessionIndexItemsArgs, "Args",
                 field("archived", &ListSessionIndexItemsArgs::archived))

struct ListSlashCommandsArgs {
  // The folder precedes the harness, which matters for the array form.
  std::string cwd;
  records::HarnessKind harness;
  friend bool operator==(const ListSlashCommandsArgs&, const ListSlashCommandsArgs&) = default;
};
NOLM_JSON_RECORD(ListSlashCommandsArgs, "Args", field("cwd", &ListSlashCommandsArgs::cwd),
                 field("harness", &ListSlashCommandsArgs::harness))

struct ListSubagentsArgs {
  std::string session_id;
  std::vector<std::string> also;
  // Its JSON form is set where store::SubagentCursor is declared, so a change there also changes
  // what this command reads.
  std::optional<store::SubagentCursor> cursor;
  uint32_t limit = 0;
  // None and an empty list differ here, while also can only be empty.
  std::optional<std::vector<std::string>> live;
  friend bool operator==(const ListSubagentsArgs&, const ListSubagentsArgs&) = default;
};
NOLM_JSON_RECORD(ListSubagentsArgs, "Args", field("sessionId", &ListSubagentsArgs::session_id),
                 field("also", &ListSubagentsArgs::also),
                 field("cursor", &ListSubagentsArgs::cursor),
                 field("limit", &ListSubagentsArgs::limit), field("live", &ListSubagentsArgs::live))

struct MarkSessionReadArgs {
  std::string session_id;
  // Carries the wanted state, so false can mark a session as unread.
  bool read = false;
  friend bool operator==(const MarkSessionReadArgs&, const MarkSessionReadArgs&) = default;
};
NOLM_JSON_RECORD(MarkSessionReadArgs, "Args", field("sessionId", &MarkSessionReadArgs::session_id),
                 field("read", &MarkSessionReadArgs::read))

struct PushRegisterArgs {
  std::string handle;
  std::string tag;
  // Reaches register_phone as it was sent, with none and an empty list still distinct.
  std::optional<std::vector<std::string>> off;
  friend bool operator==(const PushRegisterArgs&, const PushRegisterArgs&) = default;
};
NOLM_JSON_RECORD(PushRegisterArgs, "Args", field("handle", &PushRegisterArgs::handle),
                 field("tag", &PushRegisterArgs::tag), field("off", &PushRegisterArgs::off))

struct HandleArgs {
  // push_unregister_body needs this alone, without the tag that a registration carries.
  std::string handle;
  friend bool operator==(const HandleArgs&, const HandleArgs&) = default;
};
NOLM_JSON_RECORD(HandleArgs, "Args", field("handle", &HandleArgs::handle))

struct ReactToMessageArgs {
  std::string session_id;
  std::string message_id;
  // Any string fits; the record doesn't check that it is a single symbol.
  std::string emoji;
  friend bool operator==(const ReactToMessageArgs&, const ReactToMessageArgs&) = default;
};
NOLM_JSON_RECORD(ReactToMessageArgs, "Args", field("sessionId", &ReactToMessageArgs::session_id),
                 field("messageId", &ReactToMessageArgs::message_id),
                 field("emoji", &ReactToMessageArgs::emoji))

struct ReleaseHeldFlagArgs {
  std::string session_id;
  // Kept as text and not parsed, so two records are equal here only if the strings match byte for
  // byte.
  std::string at;
  friend bool operator==(const ReleaseHeldFlagArgs&, const ReleaseHeldFlagArgs&) = default;
};
NOLM_JSON_RECORD(ReleaseHeldFlagArgs, "Args", field("sessionId", &ReleaseHeldFlagArgs::session_id),
                 field("at", &ReleaseHeldFlagArgs::at))

struct RenameSessionArgs {
  std::string session_id;
  std::string title;
  friend bool operator==(const RenameSessionArgs&, const RenameSessionArgs&) = default;
};
NOLM_JSON_RECORD(RenameSessionArgs, "Args", field("sessionId", &RenameSessionArgs::session_id),
                 field("title", &RenameSessionArgs::title))

struct RespondPermissionArgs {
  std::string session_id;
  std::string request_id;
  // Answers with the id of an option and not with yes or no, so a request isn't bound to two
  // choices.
  std::string option_id;
  friend bool operator==(const RespondPermissionArgs&, const RespondPermissionArgs&) = default;
};
NOLM_JSON_RECORD(RespondPermissionArgs, "Args",
                 field("sessionId", &RespondPermissionArgs::session_id),
                 field("requestId", &RespondPermissionArgs::request_id),
                 field("optionId", &RespondPermissionArgs::option_id))

struct SaveSecretArgs {
  std::string name;
  // Plain, where SecretDeliverArgs has an optional: saving can't be asked for with none, though
  // the string may be empty.
  std::string value;
  friend bool operator==(const SaveSecretArgs&, const SaveSecretArgs&) = default;
};
NOLM_JSON_RECORD(SaveSecretArgs, "Args", field("name", &SaveSecretArgs::name),
                 field("value", &SaveSecretArgs::value))

struct SendIssueToBotArgs {
  std::string bot_id;
  // A whole nested record and not just an id, so its keys are set where records::IssueRef is
  // declared.
  records::IssueRef issue;
  std::optional<std::string> note;
  friend bool operator==(const SendIssueToBotArgs&, const SendIssueToBotArgs&) = default;
};
NOLM_JSON_RECORD(SendIssueToBotArgs, "Args", field("botId", &SendIssueToBotArgs::bot_id),
                 field("issue", &SendIssueToBotArgs::issue),
                 field("note", &SendIssueToBotArgs::note))

struct SetAutoContinueArgs {
  std::string session_id;
  bool on = false;
  friend bool operator==(const SetAutoContinueArgs&, const SetAutoContinueArgs&) = default;
};
NOLM_JSON_RECORD(SetAutoContinueArgs, "Args", field("sessionId", &SetAutoContinueArgs::session_id),
                 field("on", &SetAutoContinueArgs::on))

struct SetFxProviderArgs {
  // Can't be none, unlike the provider in HarnessProviderArgs.
  std::string provider;
  friend bool operator==(const SetFxProviderArgs&, const SetFxProviderArgs&) = default;
};
NOLM_JSON_RECORD(SetFxProviderArgs, "Args", field("provider", &SetFxProviderArgs::provider))

struct SetSecretAlwaysArgs {
  std::string name;
  bool on = false;
  friend bool operator==(const SetSecretAlwaysArgs&, const SetSecretAlwaysArgs&) = default;
};
NOLM_JSON_RECORD(SetSecretAlwaysArgs, "Args", field("name", &SetSecretAlwaysArgs::name),
                 field("on", &SetSecretAlwaysArgs::on))

struct SetSessionFlagsArgs {
  std::string session_id;
  // Four flags with three states each. A record with pinned as false and none in the others is not
  // equal to one with all four false, so a reader has to test for none before it looks at the
  // value.
  std::optional<bool> archived;
  std::optional<bool> pinned;
  std::optional<bool> hidden;
  std::optional<bool> aside;
  friend bool operator==(const SetSessionFlagsArgs&, const SetSessionFlagsArgs&) = default;
};
NOLM_JSON_RECORD(SetSessionFlagsArgs, "Args", field("sessionId", &SetSessionFlagsArgs::session_id),
                 field("archived", &SetSessionFlagsArgs::archived),
                 field("pinned", &SetSessionFlagsArgs::pinned),
                 field("hidden", &SetSessionFlagsArgs::hidden),
                 field("aside", &SetSessionFlagsArgs::aside))

struct TranscribeUploadArgs {
  std::string path;
  // May be none; the record puts no default name in its place.
  std::optional<std::string> via;
  friend bool operator==(const TranscribeUploadArgs&, const TranscribeUploadArgs&) = default;
};
NOLM_JSON_RECORD(TranscribeUploadArgs, "Args", field("path", &TranscribeUploadArgs::path),
                 field("via", &TranscribeUploadArgs::via))

}  // namespace nolm::dispatch
