/*
 * Defines the answers a command can get and how they map to JSON. Each answer is a plain struct in
 * the response namespace, followed by a NOLM_JSON_RECORD that binds its members to keys. Response
 * joins the structs in one std::variant, and NOLM_JSON_UNION ties each alternative to its status
 * word. The functions at the end take a Response to text and back. The records hold data and a
 * defaulted equality but no checks, so a rule between two members is up to the code that fills
 * them.
 */
#pragma once
// The answer union of the command-line protocol: 36 answers tagged by
// "status", one record each. Written as one object with "status" first and
// the record's keys after it in declaration order; read from an object
// ("status" anywhere) or from an array with the tag word first. Unlike a
// request's "cmd", "status" is never given as a number.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/codec.h"
#include "protocol/summaries.h"

namespace nolm::protocol {

namespace response {

// The response namespace keeps these structs apart from request types of the same name, such as
// Browser, MergeCard, IssueCard, SecretPath and LinkStatus. The defaulted == compares member by
// member, and std::variant needs it on each alternative before two Response values can be
// compared.
struct Created {
  SessionSummary session;
  // What the request's base resolved to; written as null when none.
  std::optional<std::string> base_ref;
  // Unlike base_ref, an unset warning leaves its key out. A Created with neither therefore ends in
  // "base_ref":null.
  std::optional<std::string> warning;
  bool operator==(const Created&) const = default;
};
// The entries follow the member order of the struct, and that order is part of the protocol: the
// array form is read by position, so moving an entry or putting one in the middle changes what
// existing arrays mean.
NOLM_JSON_RECORD(Created, "Created", field("session", &Created::session),
                 field("base_ref", &Created::base_ref, kDefault),
                 field("warning", &Created::warning, kDefault | kOmitNone))

struct Listed {
  // An empty list is still written, so with no sessions and no unanswered machines the answer is
  // {"status":"listed","sessions":[]}.
  std::vector<SessionSummary> sessions;
  // One "name: reason" line per machine whose sessions are missing.
  std::vector<std::string> unanswered;
  bool operator==(const Listed&) const = default;
};
// Because an empty unanswered is omitted on writing, the key shows up just when the list of
// sessions is incomplete.
NOLM_JSON_RECORD(Listed, "Listed", field("sessions", &Listed::sessions),
                 field("unanswered", &Listed::unanswered, kDefault | kOmitEmpty))

struct Draft {
  DraftSummary draft;
  // Omitted when unset, as in Created; Unlinked further down writes its warning as null instead.
  std::optional<std::string> warning;
  bool operator==(const Draft&) const = default;
};
NOLM_JSON_RECORD(Draft, "Draft", field("draft", &Draft::draft),
                 field("warning", &Draft::warning, kDefault | kOmitNone))

struct Drafts {
  std::vector<DraftSummary> drafts;
  bool operator==(const Drafts&) const = default;
};
NOLM_JSON_RECORD(Drafts, "Drafts", field("drafts", &Drafts::drafts))

struct Linked {
  // IssueLink records here, but plain strings in IssueCard, under the same "issues" key. The
  // status word tells a reader which element type to expect.
  std::vector<IssueLink> issues;
  bool operator==(const Linked&) const = default;
};
NOLM_JSON_RECORD(Linked, "Linked", field("issues", &Linked::issues))

struct Sent {
  // The initialisers on bool and integer members matter throughout these records: without them a
  // default-constructed struct would hold indeterminate values, and == would read them.
  bool queued = false;  // the session is mid-turn and picks it up later
  bool operator==(const Sent&) const = default;
};
// With queued true the answer is written as {"status":"sent","queued":true}; the array
// ["sent",true] reads as the same answer.
NOLM_JSON_RECORD(Sent, "Sent", field("queued", &Sent::queued))

struct Browser {
  std::string output;
  json::Value data;  // any value, null included, kept as received
  bool operator==(const Browser&) const = default;
};
// data takes no omit flag, because null is a legal value here and has to reach the reader as null,
// not as a missing key.
NOLM_JSON_RECORD(Browser, "Browser", field("output", &Browser::output),
                 field("data", &Browser::data))

struct Video {
  std::string path;
  bool operator==(const Video&) const = default;
};
NOLM_JSON_RECORD(Video, "Video", field("path", &Video::path))

struct MergeCard {
  // Unsigned, so it can't hold a negative number. 0 is merely what an unfilled record contains;
  // nothing here treats it as "no number".
  uint64_t number = 0;
  std::string url;
  std::string title;
  bool operator==(const MergeCard&) const = default;
};
NOLM_JSON_RECORD(MergeCard, "MergeCard", field("number", &MergeCard::number),
                 field("url", &MergeCard::url), field("title", &MergeCard::title))

struct Reacted {
  std::string emoji;
  bool operator==(const Reacted&) const = default;
};
NOLM_JSON_RECORD(Reacted, "Reacted", field("emoji", &Reacted::emoji))

struct IssueCard {
  std::vector<std::string> issues;
  bool operator==(const IssueCard&) const = default;
};
NOLM_JSON_RECORD(IssueCard, "IssueCard", field("issues", &IssueCard::issues))

struct SecretRequested {
  std::string request_id;
  std::string name;
  bool replaced = false;
  // Set when the secret is saved and usable without asking: no card went up.
  std::optional<std::string> path;
  bool bot = false;  // the card went to the bot's chat
  bool operator==(const SecretRequested&) const = default;
};
// The flags differ by member: replaced is written even when false, while an unset path and a false
// bot are left out. In the array form places count from the status word, so bot is the sixth
// element and an array that carries it has to fill the place of path before it.
NOLM_JSON_RECORD(SecretRequested, "SecretRequested",
                 field("request_id", &SecretRequested::request_id),
                 field("name", &SecretRequested::name),
                 field("replaced", &SecretRequested::replaced, kDefault),
                 field("path", &SecretRequested::path, kDefault | kOmitNone),
                 field("bot", &SecretRequested::bot, kDefault | kOmitFalse))

struct SecretCancelled {
  std::string name;
  bool withdrawn = false;
  bool operator==(const SecretCancelled&) const = default;
};
// withdrawn has no omit flag, unlike bot above, so false is written out and a reader needn't infer
// it from a missing key.
NOLM_JSON_RECORD(SecretCancelled, "SecretCancelled", field("name", &SecretCancelled::name),
                 field("withdrawn", &SecretCancelled::withdrawn))

struct SecretPath {
  std::string name;
  // A plain string, so apart from an empty one this answer can't express "no path".
  // SecretRequested uses an optional for that.
  std::string path;
  bool operator==(const SecretPath&) const = default;
};
NOLM_JSON_RECORD(SecretPath, "SecretPath", field("name", &SecretPath::name),
                 field("path", &SecretPath::path))

struct Secrets {
  std::vector<SecretSummary> secrets;
  bool operator==(const Secrets&) const = default;
};
NOLM_JSON_RECORD(Secrets, "Secrets", field("secrets", &Secrets::secrets))

// "effort" may be absent in the object form but has its element in the
// array form.
struct Model {
  SessionSummary session;
  std::string model;
  std::optional<std::string> effort;
  bool changed = false;
  bool operator==(const Model&) const = default;
};
// In the array form effort keeps its place even when there is none: the order is status word,
// session, model, effort, changed. Dropping the fourth element would move changed into the place
// of effort.
NOLM_JSON_RECORD(Model, "Model", field("session", &Model::session), field("model", &Model::model),
                 field("effort", &Model::effort), field("changed", &Model::changed))

struct Shared {
  std::vector<SharedPort> shares;
  bool operator==(const Shared&) const = default;
};
NOLM_JSON_RECORD(Shared, "Shared", field("shares", &Shared::shares))

struct Session {
  // The same member as in Created and Model. A reader has to go by the status word, since a
  // "session" key alone doesn't tell these answers apart.
  SessionSummary session;
  bool operator==(const Session&) const = default;
};
NOLM_JSON_RECORD(Session, "Session", field("session", &Session::session))

// The answers below write every key, an optional one as null, and in the
// array form need every element, an optional one included.

struct Server {
  ServerSummary server;
  bool operator==(const Server&) const = default;
};
// None of the entries from here down passes a flag. Giving one kDefault or an omit flag would make
// it an exception to the rule stated above for the whole group.
NOLM_JSON_RECORD(Server, "Server", field("server", &Server::server))

struct Servers {
  // Single and list answers are separate types with a singular and a plural key, as with Bot and
  // Bots or Routine and Routines below. A list of one thus stays an array and doesn't turn into a
  // bare object.
  std::vector<ServerSummary> servers;
  bool operator==(const Servers&) const = default;
};
NOLM_JSON_RECORD(Servers, "Servers", field("servers", &Servers::servers))

struct RemoteAccess {
  bool on = false;
  bool operator==(const RemoteAccess&) const = default;
};
NOLM_JSON_RECORD(RemoteAccess, "RemoteAccess", field("on", &RemoteAccess::on))

struct MachinesShared {
  // on and machines are independent: nothing in the record empties the list when on is false. Take
  // the state from on, not from the length of the list.
  bool on = false;
  std::vector<std::string> machines;
  bool operator==(const MachinesShared&) const = default;
};
NOLM_JSON_RECORD(MachinesShared, "MachinesShared", field("on", &MachinesShared::on),
                 field("machines", &MachinesShared::machines))

struct AssistantPairing {
  std::string url;
  std::string code;
  // A span in seconds, not a point in time, so a reader has to count from the arrival of the
  // answer.
  uint64_t expires_in_secs = 0;
  bool read_only = false;
  bool operator==(const AssistantPairing&) const = default;
};
NOLM_JSON_RECORD(AssistantPairing, "AssistantPairing", field("url", &AssistantPairing::url),
                 field("code", &AssistantPairing::code),
                 field("expires_in_secs", &AssistantPairing::expires_in_secs),
                 field("read_only", &AssistantPairing::read_only))

struct Assistants {
  std::vector<AssistantSummary> assistants;
  bool operator==(const Assistants&) const = default;
};
NOLM_JSON_RECORD(Assistants, "Assistants", field("assistants", &Assistants::assistants))

struct LinkPending {
  std::string url;
  std::string short_url;
  std::string code;
  uint64_t expires_in_secs = 0;
  bool operator==(const LinkPending&) const = default;
};
// short_url stands between url and code, so in the array form code is the fourth element, counting
// the status word, while in AssistantPairing it is the third.
NOLM_JSON_RECORD(LinkPending, "LinkPending", field("url", &LinkPending::url),
                 field("short_url", &LinkPending::short_url), field("code", &LinkPending::code),
                 field("expires_in_secs", &LinkPending::expires_in_secs))

struct LinkStatus {
  std::optional<LinkedOrg> linked;
  bool pending = false;
  std::optional<std::string> error;
  bool operator==(const LinkStatus&) const = default;
};
// Three separate facts, each written even when there is nothing to tell: with no link, nothing
// pending and no error the answer is
// {"status":"link_status","linked":null,"pending":false,"error":null}.
NOLM_JSON_RECORD(LinkStatus, "LinkStatus", field("linked", &LinkStatus::linked),
                 field("pending", &LinkStatus::pending), field("error", &LinkStatus::error))

struct Unlinked {
  LinkedOrg org;
  // Written as null when unset, so a reader has to accept a null here as well as the missing key
  // that Created and Draft produce.
  std::optional<std::string> warning;
  bool operator==(const Unlinked&) const = default;
};
NOLM_JSON_RECORD(Unlinked, "Unlinked", field("org", &Unlinked::org),
                 field("warning", &Unlinked::warning))

struct Bot {
  BotSummary bot;
  bool operator==(const Bot&) const = default;
};
NOLM_JSON_RECORD(Bot, "Bot", field("bot", &Bot::bot))

struct Bots {
  std::vector<BotSummary> bots;
  bool operator==(const Bots&) const = default;
};
NOLM_JSON_RECORD(Bots, "Bots", field("bots", &Bots::bots))

struct BotSent {
  BotSummary bot;
  bool queued = false;
  bool operator==(const BotSent&) const = default;
};
// "bot" is a whole BotSummary here but a bool in SecretRequested. The key has no JSON type of its
// own, so the status word must be settled before its value is read.
NOLM_JSON_RECORD(BotSent, "BotSent", field("bot", &BotSent::bot), field("queued", &BotSent::queued))

struct Routine {
  RoutineSummary routine;
  bool operator==(const Routine&) const = default;
};
NOLM_JSON_RECORD(Routine, "Routine", field("routine", &Routine::routine))

struct Routines {
  std::vector<RoutineSummary> routines;
  bool operator==(const Routines&) const = default;
};
NOLM_JSON_RECORD(Routines, "Routines", field("routines", &Routines::routines))

struct LibraryItem {
  LibraryItemSummary item;
  bool operator==(const LibraryItem&) const = default;
};
// The key is "item" while the status word is "library_item". Tag and keys are separate texts, and
// renaming one leaves the other as it was.
NOLM_JSON_RECORD(LibraryItem, "LibraryItem", field("item", &LibraryItem::item))

struct LibraryItems {
  std::vector<LibraryItemSummary> items;
  bool operator==(const LibraryItems&) const = default;
};
NOLM_JSON_RECORD(LibraryItems, "LibraryItems", field("items", &LibraryItems::items))

struct Transcription {
  std::vector<TranscriptionModelSummary> models;
  std::optional<std::string> unsupported;  // why local speech models cannot run here
  bool operator==(const Transcription&) const = default;
};
// unsupported is both flag and reason: null means that nothing stands in the way, a text says what
// does. models is a separate member, so its length doesn't answer that question.
NOLM_JSON_RECORD(Transcription, "Transcription", field("models", &Transcription::models),
                 field("unsupported", &Transcription::unsupported))

// A request that was not carried out, and why.
struct Error {
  // An Error is an ordinary alternative of Response, so reading one succeeds: the Result holds a
  // Response with this record in it. The error side of the Result is for input that could not be
  // read as an answer. A caller has to check both.
  std::string message;
  bool operator==(const Error&) const = default;
};
NOLM_JSON_RECORD(Error, "Error", field("message", &Error::message))

}  // namespace response

using Response = std::variant<
    response::Created, response::Listed, response::Draft, response::Drafts, response::Linked,
    response::Sent, response::Browser, response::Video, response::MergeCard, response::Reacted,
    response::IssueCard, response::SecretRequested, response::SecretCancelled, response::SecretPath,
    response::Secrets, response::Model, response::Shared, response::Session, response::Server,
    response::Servers, response::RemoteAccess, response::MachinesShared, response::AssistantPairing,
    response::Assistants, response::LinkPending, response::LinkStatus, response::Unlinked,
    response::Bot, response::Bots, response::BotSent, response::Routine, response::Routines,
    response::LibraryItem, response::LibraryItems, response::Transcription, response::Error>;

// Must equal the number of alternatives in Response, since it is handed to UnionDesc as the size
// of the union. Created is the first alternative, so a default-constructed Response is a Created,
// not an Error.
inline constexpr size_t kResponseAnswers = 36;

namespace response {
// Three lists run in parallel: the alternatives of Response, tags and variant_names. Index 5, for
// example, is response::Sent, "sent" and "Sent". A new answer goes into all three at the same
// place and raises kResponseAnswers by one; a slip in the order would put one answer under the
// status word of another. The parentheses around the descriptor stop the preprocessor from
// splitting it at its commas into several macro arguments.
NOLM_JSON_UNION(Response,
                (UnionDesc<Response, kResponseAnswers>{.name = "Response",
                                                       .tag_key = "status",
                                                       .tags = {"created",
                                                                "listed",
                                                                "draft",
                                                                "drafts",
                                                                "linked",
                                                                "sent",
                                                                "browser",
                                                                "video",
                                                                "merge_card",
                                                                "reacted",
                                                                "issue_card",
                                                                "secret_requested",
                                                                "secret_cancelled",
                                                                "secret_path",
                                                                "secrets",
                                                                "model",
                                                                "shared",
                                                                "session",
                                                                "server",
                                                                "servers",
                                                                "remote_access",
                                                                "machines_shared",
                                                                "assistant_pairing",
                                                                "assistants",
                                                                "link_pending",
                                                                "link_status",
                                                                "unlinked",
                                                                "bot",
                                                                "bots",
                                                                "bot_sent",
                                                                "routine",
                                                                "routines",
                                                                "library_item",
                                                                "library_items",
                                                                "transcription",
                                                                "error"},
                                                       .variant_names = {"Created",
                                                                         "Listed",
                                                                         "Draft",
                                                                         "Drafts",
                                                                         "Linked",
                                                                         "Sent",
                                                                         "Browser",
                                                                         "Video",
                                                                         "MergeCard",
                                                                         "Reacted",
                                                                         "IssueCard",
                                                                         "SecretRequested",
                                                                         "SecretCancelled",
                                                                         "SecretPath",
                                                                         "Secrets",
                                                                         "Model",
                                                                         "Shared",
                                                                         "Session",
                                                                         "Server",
                                                                         "Servers",
                                                                         "RemoteAccess",
                                                                         "MachinesShared",
                                                                         "AssistantPairing",
                                                                         "Assistants",
                                                                         "LinkPending",
                                                                         "LinkStatus",
                                                                         "Unlinked",
                                                                         "Bot",
                                                                         "Bots",
                                                                         "BotSent",
                                                                         "Routine",
                                                                         "Routines",
                                                                         "LibraryItem",
                                                                         "LibraryItems",
                                                                         "Transcription",
                                                                         "Error"}}))
}  // namespace response

// The "status" word of an answer.
std::string_view response_tag(const Response& response);

// The answer as one compact object inside JSON text being written.
void serialize_response(json::TextWriter& out, const Response& response);

// The answer line: the object and one newline.
std::string write_response(const Response& response);

// An answer given as a JSON value (another machine's answer, parsed).
Result<Response> read_response(const json::Value& value);
// nlohmann::json sorts the keys of an object by default, so "queued" comes before "status" in a
// parsed Sent; that works because "status" may stand anywhere. Don't pass answer text here: a
// std::string converts to a JSON string value without being parsed. Text goes to
// read_response_line.
Result<Response> read_response(const nlohmann::json& value);

// An answer line as the command-line client receives it; failures carry
// the position in the line.
Result<Response> read_response_line(std::string_view line);

}  // namespace nolm::protocol
