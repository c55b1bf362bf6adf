/*
 * Pairs value structs with the tables that carry them to and from JSON: each table names its
 * struct's members one by one, by key and member pointer, so a new member needs an entry of its
 * own there. The flags on an entry decide how absent values are treated, and each omit flag in
 * these tables comes together with kDefault, because a key that the writer leaves out must be
 * acceptable when missing. Nothing here checks contents or holds state. The defaulted comparisons
 * look at every member, including those left out of the JSON when empty.
 */
#pragma once
// The summary records that answers of the command-line protocol carry:
// sessions, issue links, drafts, shared ports, secrets, servers, assistants,
// the linked organisation, bots and their tasks, routines, library items and
// speech models. Plain data built by their owners from stored records; keys
// are camelCase, member names their snake_case forms.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"

namespace nolm::protocol {

// One session. A summary of this machine's own session leaves "machine" and
// "held" out; they are set only for another machine's sessions and for a
// "set_aside" held for a machine that did not answer.
struct SessionSummary {
  std::string session_id;
  std::string title;
  std::string cwd;
  std::string project_path;
  std::optional<std::string> branch;
  std::optional<std::string> worktree_name;
  // The type takes any text, so keeping to these words is up to the code that fills it.
  std::string status;  // "idle", "in_progress" or "completed"
  std::string modified;
  // None and an empty string are different values here, also under operator==, so a session
  // without a parent must be left unset rather than given "".
  std::optional<std::string> parent_session_id;
  bool hidden = false;
  std::optional<std::string> machine;
  bool held = false;
  bool operator==(const SessionSummary&) const = default;
};
// A false "held" is left out, while a false "hidden" is still written because it has no omit flag.
// In the same way an unset "machine" disappears, but no flag drops an unset "branch",
// "worktreeName" or "parentSessionId".
NOLM_JSON_RECORD(SessionSummary, "SessionSummary", field("sessionId", &SessionSummary::session_id),
                 field("title", &SessionSummary::title), field("cwd", &SessionSummary::cwd),
                 field("projectPath", &SessionSummary::project_path),
                 field("branch", &SessionSummary::branch, kDefault),
                 field("worktreeName", &SessionSummary::worktree_name, kDefault),
                 field("status", &SessionSummary::status),
                 field("modified", &SessionSummary::modified),
                 field("parentSessionId", &SessionSummary::parent_session_id, kDefault),
                 field("hidden", &SessionSummary::hidden, kDefault),
                 field("machine", &SessionSummary::machine, kDefault | kOmitNone),
                 field("held", &SessionSummary::held, kDefault | kOmitFalse))

struct IssueLink {
  std::string identifier;
  std::string title;
  std::string url;
  // Compares the title and url as well, so a link whose issue was renamed no longer equals its
  // earlier record with the same identifier.
  bool operator==(const IssueLink&) const = default;
};
NOLM_JSON_RECORD(IssueLink, "IssueLink", field("identifier", &IssueLink::identifier),
                 field("title", &IssueLink::title), field("url", &IssueLink::url))

struct DraftSummary {
  std::string id;
  std::string prompt;
  std::string project_path;
  std::string harness;
  std::string model;
  std::optional<std::string> effort;
  bool use_worktree = false;
  std::string created;
  bool operator==(const DraftSummary&) const = default;
};
// "useWorktree" carries no kDefault, unlike "hidden" of a session, so it belongs in every written
// draft even when false; "effort" is the one key here with that flag.
NOLM_JSON_RECORD(DraftSummary, "DraftSummary", field("id", &DraftSummary::id),
                 field("prompt", &DraftSummary::prompt),
                 field("projectPath", &DraftSummary::project_path),
                 field("harness", &DraftSummary::harness), field("model", &DraftSummary::model),
                 field("effort", &DraftSummary::effort, kDefault),
                 field("useWorktree", &DraftSummary::use_worktree),
                 field("created", &DraftSummary::created))

// One live public link to a session's development server.
struct SharedPort {
  // Sixteen bits hold exactly the range of TCP ports, 0 to 65535. A wider number must be checked
  // before it is stored, since 65536 would wrap to 0.
  uint16_t port = 0;
  std::string url;
  std::string session_id;
  bool operator==(const SharedPort&) const = default;
};
NOLM_JSON_RECORD(SharedPort, "SharedPort", field("port", &SharedPort::port),
                 field("url", &SharedPort::url),
                 field("sessionId", &SharedPort::session_id, kDefault))

// Names and times only, never a secret's value.
struct SecretSummary {
  std::string name;
  std::string modified;
  bool always = false;
  bool operator==(const SecretSummary&) const = default;
};
// This table decides what leaves the process about a secret. Adding an entry for the value itself
// would break the rule above.
NOLM_JSON_RECORD(SecretSummary, "SecretSummary", field("name", &SecretSummary::name),
                 field("modified", &SecretSummary::modified),
                 field("always", &SecretSummary::always, kDefault))

struct ServerSummary {
  std::string id;
  std::string name;
  std::string address;
  std::string status;  // "connecting", "connected", "disconnected" or "off"
  std::optional<std::string> error;
  // An empty list and a missing key mean the same to a reader, because the table leaves the key
  // out when nothing is in it.
  std::vector<std::string> unfinished;
  bool operator==(const ServerSummary&) const = default;
};
// An unset "error" and an empty "unfinished" are treated differently: only the second has an omit
// flag.
NOLM_JSON_RECORD(ServerSummary, "ServerSummary", field("id", &ServerSummary::id),
                 field("name", &ServerSummary::name), field("address", &ServerSummary::address),
                 field("status", &ServerSummary::status),
                 field("error", &ServerSummary::error, kDefault),
                 field("unfinished", &ServerSummary::unfinished, kDefault | kOmitEmpty))

struct AssistantSummary {
  std::string id;
  std::string name;
  std::string access;  // "read" or "full"
  std::string created;
  // A plain string, so the type has no separate state for an assistant that was not used yet.
  std::string last_used;
  bool operator==(const AssistantSummary&) const = default;
};
NOLM_JSON_RECORD(AssistantSummary, "AssistantSummary", field("id", &AssistantSummary::id),
                 field("name", &AssistantSummary::name), field("access", &AssistantSummary::access),
                 field("created", &AssistantSummary::created),
                 field("lastUsed", &AssistantSummary::last_used))

struct LinkedOrg {
  std::string name;
  std::string slug;
  std::string site;
  bool operator==(const LinkedOrg&) const = default;
};
NOLM_JSON_RECORD(LinkedOrg, "LinkedOrg", field("name", &LinkedOrg::name),
                 field("slug", &LinkedOrg::slug), field("site", &LinkedOrg::site))

// One open task of a bot: a session handed to it.
struct BotTask {
  std::string session_id;
  std::string title;
  std::string project_path;
  std::optional<std::string> branch;
  bool working = false;
  bool operator==(const BotTask&) const = default;
};
// This type and its table stand before BotSummary, which holds a vector of tasks and so needs
// both.
NOLM_JSON_RECORD(BotTask, "BotTask", field("sessionId", &BotTask::session_id),
                 field("title", &BotTask::title), field("projectPath", &BotTask::project_path),
                 field("branch", &BotTask::branch, kDefault),
                 field("working", &BotTask::working, kDefault))

// "role", "working" and "tasks" are filled in the "bots" answer only.
struct BotSummary {
  std::string id;
  std::string name;
  std::string path;
  std::optional<std::string> session_id;
  std::optional<std::string> shape;
  // A NaN hue makes a summary unequal even to its own copy, since NaN does not equal itself and
  // operator== compares this member too.
  std::optional<double> hue;  // written as null when not finite
  std::optional<std::string> role;
  // Outside the "bots" answer false means "not filled", not "idle". The key has no kOmitFalse, so
  // a reader cannot tell the two apart from the JSON alone.
  bool working = false;
  std::vector<BotTask> tasks;
  bool operator==(const BotSummary&) const = default;
};
// An unset "role" and an empty "tasks" are left out, which keeps answers that do not fill them
// short. A bot with no tasks in the "bots" answer therefore has no "tasks" key either.
NOLM_JSON_RECORD(BotSummary, "BotSummary", field("id", &BotSummary::id),
                 field("name", &BotSummary::name), field("path", &BotSummary::path),
                 field("sessionId", &BotSummary::session_id, kDefault),
                 field("shape", &BotSummary::shape, kDefault),
                 field("hue", &BotSummary::hue, kDefault),
                 field("role", &BotSummary::role, kDefault | kOmitNone),
                 field("working", &BotSummary::working, kDefault),
                 field("tasks", &BotSummary::tasks, kDefault | kOmitEmpty))

struct RoutineSummary {
  std::string id;
  std::string bot;
  std::string name;
  std::string prompt;
  // Made for people to read; nothing in this record gives the interval or hour in a form to
  // calculate with.
  std::string schedule;  // display text, "Every 2h", "Weekdays at 09:00"
  std::optional<std::string> check;
  bool paused = false;
  // This and the two members below are optional because a routine may have no next run or no
  // earlier one. Readers must test for a value before showing them.
  std::optional<std::string> next_run;
  std::optional<std::string> last_result;
  std::optional<std::string> last_run;
  bool operator==(const RoutineSummary&) const = default;
};
NOLM_JSON_RECORD(RoutineSummary, "RoutineSummary", field("id", &RoutineSummary::id),
                 field("bot", &RoutineSummary::bot), field("name", &RoutineSummary::name),
                 field("prompt", &RoutineSummary::prompt),
                 field("schedule", &RoutineSummary::schedule),
                 field("check", &RoutineSummary::check, kDefault),
                 field("paused", &RoutineSummary::paused),
                 field("nextRun", &RoutineSummary::next_run, kDefault),
                 field("lastResult", &RoutineSummary::last_result, kDefault),
                 field("lastRun", &RoutineSummary::last_run, kDefault))

// A filed link or file, or a document of the bot's docs folder (kind "doc",
// no id).
struct LibraryItemSummary {
  // Code that looks items up by id has to skip or handle entries without one, as several documents
  // can all have none.
  std::optional<std::string> id;
  std::string bot;
  std::string kind;
  std::string target;
  std::optional<std::string> title;
  std::string added;
  bool operator==(const LibraryItemSummary&) const = default;
};
NOLM_JSON_RECORD(LibraryItemSummary, "LibraryItemSummary",
                 field("id", &LibraryItemSummary::id, kDefault),
                 field("bot", &LibraryItemSummary::bot), field("kind", &LibraryItemSummary::kind),
                 field("target", &LibraryItemSummary::target),
                 field("title", &LibraryItemSummary::title, kDefault),
                 field("added", &LibraryItemSummary::added))

struct TranscriptionModelSummary {
  std::string id;
  std::string name;
  // Sixty-four bits, because a 32-bit count ends just below 4.3 billion bytes.
  uint64_t size_bytes = 0;
  std::string languages;
  bool installed = false;
  bool selected = false;
  bool recommended = false;
  // None and 0 differ: none means no download runs, 0 that one runs and nothing has arrived. With
  // size_bytes at 1000 and 250 here, a quarter has been received.
  std::optional<uint64_t> downloading;  // bytes received while a download runs
  std::optional<std::string> failed;
  bool operator==(const TranscriptionModelSummary&) const = default;
};
// Neither "downloading" nor "failed" has an omit flag, so no flag here drops their keys when
// unset. The three bool keys carry no kDefault and belong in every record.
NOLM_JSON_RECORD(TranscriptionModelSummary, "TranscriptionModelSummary",
                 field("id", &TranscriptionModelSummary::id),
                 field("name", &TranscriptionModelSummary::name),
                 field("sizeBytes", &TranscriptionModelSummary::size_bytes),
                 field("languages", &TranscriptionModelSummary::languages),
                 field("installed", &TranscriptionModelSummary::installed),
                 field("selected", &TranscriptionModelSummary::selected),
                 field("recommended", &TranscriptionModelSummary::recommended),
                 field("downloading", &TranscriptionModelSummary::downloading, kDefault),
                 field("failed", &TranscriptionModelSummary::failed, kDefault))

}  // namespace nolm::protocol
