/*
 * Declares small types together with the descriptions by which the record layer reads and writes
 * them as JSON. Each description ties the names used in JSON to members, enumerators or
 * alternatives, so a member and its entry have to change together. Between them they cover
 * required and defaulted fields, fields left out when unset, unknown fields that are kept, a
 * second name for an enumerator, and unions told apart by a tag.
 */
#pragma once
// Small records that exercise each rule of the record layer.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/codec.h"

namespace nolm::json::testing {

struct Need {
  std::string text;
  std::string at;
};
NOLM_JSON_RECORD(Need, "Need", field("text", &Need::text), field("at", &Need::at))

enum class Status { Idle, InProgress, Completed };
NOLM_JSON_ENUM(Status, "Status", {"idle", Status::Idle}, {"in_progress", Status::InProgress},
               {"completed", Status::Completed})

enum class Mode { Plan, Auto };
NOLM_JSON_ENUM(Mode, "Mode", {"plan", Mode::Plan}, {"auto", Mode::Auto})
inline bool nolm_json_enum_alias(const Mode*, std::string_view s, Mode& out) {
  // A second name for reading only: "acceptEdits" becomes Mode::Auto, which is written back as
  // "auto". For other text the result is left untouched and false says that the name is not known
  // here.
  if (s != "acceptEdits") return false;
  out = Mode::Auto;
  return true;
}

struct Entry {
  std::string id;
  bool pinned = false;
  std::optional<std::string> branch;
  std::optional<std::string> adopted_by;
  bool hidden = false;
  bool switched = false;
  std::vector<std::string> others;
  Status status = Status::Idle;
  Mode mode = Mode::Auto;
  uint32_t count = 0;
  std::optional<Need> need;
  nlohmann::json extra;
};
// Branch and adopted_by are both optional strings, but only the second has kOmitNone, so the two
// differ when unset. Unknown members are kept in extra.
NOLM_JSON_RECORD_DESC(
    Entry,
    record<Entry>("Entry", field("id", &Entry::id), field("pinned", &Entry::pinned),
                  field("branch", &Entry::branch),
                  field("adoptedBy", &Entry::adopted_by, kOmitNone),
                  field("hidden", &Entry::hidden, kDefault),
                  field("switched", &Entry::switched, kDefault | kOmitFalse),
                  field("others", &Entry::others, kDefault | kOmitEmpty),
                  field("status", &Entry::status, kDefault), field("mode", &Entry::mode, kDefault),
                  field("count", &Entry::count, kDefault), field("need", &Entry::need, kOmitNone))
        .keep_unknown(&Entry::extra))

struct Pair {
  std::string a;
  uint64_t b = 0;
  bool c = false;
};
NOLM_JSON_RECORD(Pair, "Pair", field("a", &Pair::a), field("b", &Pair::b),
                 field("c", &Pair::c, kDefault))

struct Started {
  std::string model;
};
NOLM_JSON_RECORD(Started, "Started", field("model", &Started::model, kDefault))
struct Said {
  std::string text;
  bool queued = false;
};
NOLM_JSON_RECORD(Said, "Said", field("text", &Said::text), field("queued", &Said::queued, kDefault))
struct Ping {};
NOLM_JSON_RECORD(Ping, "Ping")
struct Other {
  std::string wire_tag;
  nlohmann::json extra;
};
NOLM_JSON_RECORD_DESC(Other, record<Other>("Other").keep_unknown(&Other::extra))

using Event = std::variant<Started, Said, Ping, Other>;
// The tags and variant names follow the order of the variant's alternatives. The catch-all is an
// index into that order, here Other, so inserting an alternative before it means changing the
// number.
NOLM_JSON_UNION(Event, (UnionDesc<Event, 4>{.name = "Event",
                                            .tag_key = "type",
                                            .tags = {"started", "said", "ping", "other"},
                                            .variant_names = {"", "Said", "Ping", "Other"},
                                            .catch_all = 3}))

using Command = std::variant<Said, Ping>;
// The alternatives can also be given by position, so a "cmd" of 0 means "say" and 1 means "ping".
NOLM_JSON_UNION(
    Command, (UnionDesc<Command, 2>{
                 .name = "Command", .tag_key = "cmd", .tags = {"say", "ping"}, .index_tags = true}))

}  // namespace nolm::json::testing
