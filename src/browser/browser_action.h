/*
 * Gives browser automation its vocabulary: one small record per action, gathered in the variant
 * BrowserAction and tied to JSON by a single union description. Two local macros stamp out the
 * records that hold nothing or just a Locator, and the rest are written by hand beside their field
 * lists. A record, its place in the variant and its entries in the union's two name tables have to
 * agree by position. The get action breaks the common pattern, so a codec of its own at the end
 * reads and writes it.
 */
#pragma once
// One browser-automation action, tagged by "action". The records hold what
// is read; the checks that reading does not make (a scroll direction, a zoom
// range, a wait with a condition) belong to browser automation.
//
// Written with the tag first and every field after it, none as null. Read
// from an object, or from an array whose first element is the tag word (or
// its position); "get" is read from an object only, since its `Get` value
// stands spread in the action's own object.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "browser/element_query.h"
#include "browser/locator.h"
#include "json/codec.h"

namespace nolm::browser {

namespace action {

// Makes the struct and its JSON record in one step; #Name turns the same token into the record's
// name, so the two cannot drift apart. With no members, the defaulted comparison finds two values
// of one such type equal.
#define NOLM_BROWSER_EMPTY_ACTION(Name)           \
  struct Name {                                   \
    bool operator==(const Name&) const = default; \
  };                                              \
  NOLM_JSON_RECORD(Name, #Name)

struct Open {
  std::string url;
  bool operator==(const Open&) const = default;
};
// The address carries no kDefault mark, unlike the one in TabNew, because there is nothing to open
// without it.
NOLM_JSON_RECORD(Open, "Open", field("url", &Open::url))

NOLM_BROWSER_EMPTY_ACTION(Back)
NOLM_BROWSER_EMPTY_ACTION(Forward)
NOLM_BROWSER_EMPTY_ACTION(Reload)
NOLM_BROWSER_EMPTY_ACTION(Close)
NOLM_BROWSER_EMPTY_ACTION(Tabs)

struct TabNew {
  // None and an empty string stay distinct here, so "no address given" survives reading and
  // comparison.
  std::optional<std::string> url;
  bool operator==(const TabNew&) const = default;
};
NOLM_JSON_RECORD(TabNew, "TabNew", field("url", &TabNew::url, kDefault))

struct TabSwitch {
  int32_t id = 0;
  bool operator==(const TabSwitch&) const = default;
};
NOLM_JSON_RECORD(TabSwitch, "TabSwitch", field("id", &TabSwitch::id))

struct TabClose {
  // Optional, where TabSwitch needs a number: a close may come without saying which tab, and the
  // choice is then left to the code that carries the action out.
  std::optional<int32_t> id;
  bool operator==(const TabClose&) const = default;
};
NOLM_JSON_RECORD(TabClose, "TabClose", field("id", &TabClose::id, kDefault))

struct Snapshot {
  bool interactive = false;
  bool compact = false;
  std::optional<std::string> selector;
  bool operator==(const Snapshot&) const = default;
};
// Each field has a value to fall back on (false, false and none), so a snapshot action needs no
// more than its tag.
NOLM_JSON_RECORD(Snapshot, "Snapshot", field("interactive", &Snapshot::interactive, kDefault),
                 field("compact", &Snapshot::compact, kDefault),
                 field("selector", &Snapshot::selector, kDefault))

#define NOLM_BROWSER_AT_ACTION(Name)              \
  struct Name {                                   \
    Locator at;                                   \
    bool operator==(const Name&) const = default; \
  };                                              \
  NOLM_JSON_RECORD(Name, #Name, field("at", &Name::at))

NOLM_BROWSER_AT_ACTION(Click)
NOLM_BROWSER_AT_ACTION(DblClick)
NOLM_BROWSER_AT_ACTION(Focus)
NOLM_BROWSER_AT_ACTION(Hover)

struct Type {
  Locator at;
  std::string text;
  bool operator==(const Type&) const = default;
};
NOLM_JSON_RECORD(Type, "Type", field("at", &Type::at), field("text", &Type::text))

struct Fill {
  Locator at;
  std::string text;
  bool operator==(const Fill&) const = default;
};
NOLM_JSON_RECORD(Fill, "Fill", field("at", &Fill::at), field("text", &Fill::text))

struct Press {
  std::string key;
  bool operator==(const Press&) const = default;
};
NOLM_JSON_RECORD(Press, "Press", field("key", &Press::key))

NOLM_BROWSER_AT_ACTION(Check)
NOLM_BROWSER_AT_ACTION(Uncheck)

struct Select {
  Locator at;
  std::string value;
  bool operator==(const Select&) const = default;
};
NOLM_JSON_RECORD(Select, "Select", field("at", &Select::at), field("value", &Select::value))

// Toward "up", "down", "left" or "right", by `amount` pixels.
struct Scroll {
  std::string direction;
  double amount = 0;
  bool operator==(const Scroll&) const = default;
};
NOLM_JSON_RECORD(Scroll, "Scroll", field("direction", &Scroll::direction),
                 field("amount", &Scroll::amount))

NOLM_BROWSER_AT_ACTION(ScrollIntoView)

// Of the element at `at`, or of the page without one.
struct Get {
  ::nolm::browser::Get what;
  std::optional<Locator> at;
  bool operator==(const Get&) const = default;
};
// The JSON form does not follow these two fields as listed: the Codec specialisation at the end of
// the header takes over reading and writing, so that the pairs of `what` stand beside "at" instead
// of inside a nested "what" object.
NOLM_JSON_RECORD(Get, "Get", field("what", &Get::what), field("at", &Get::at, kDefault))

struct Is {
  ::nolm::browser::Is what = ::nolm::browser::Is::Visible;
  // Not optional, unlike the place in Get: a state can be asked of an element but not of the page
  // as a whole.
  Locator at;
  bool operator==(const Is&) const = default;
};
// IsCodec is named explicitly because `what` is a plain enum, not a record or a union. Is::Enabled
// is written as "what": "enabled".
NOLM_JSON_RECORD(Is, "Is", field<IsCodec>("what", &Is::what), field("at", &Is::at))

struct Wait {
  std::optional<std::string> selector;
  std::optional<uint64_t> ms;
  std::optional<std::string> url;
  std::optional<std::string> text;
  std::optional<std::string> load;
  bool operator==(const Wait&) const = default;
};
// The five conditions are independent optionals; nothing in the record makes one exclude another,
// so code that uses it has to decide what none or several of them mean.
NOLM_JSON_RECORD(Wait, "Wait", field("selector", &Wait::selector, kDefault),
                 field("ms", &Wait::ms, kDefault), field("url", &Wait::url, kDefault),
                 field("text", &Wait::text, kDefault), field("load", &Wait::load, kDefault))

struct Screenshot {
  std::optional<std::string> path;
  bool full = false;
  bool operator==(const Screenshot&) const = default;
};
NOLM_JSON_RECORD(Screenshot, "Screenshot", field("path", &Screenshot::path, kDefault),
                 field("full", &Screenshot::full, kDefault))

struct Eval {
  std::string js;
  bool operator==(const Eval&) const = default;
};
NOLM_JSON_RECORD(Eval, "Eval", field("js", &Eval::js))

NOLM_BROWSER_EMPTY_ACTION(Console)
NOLM_BROWSER_EMPTY_ACTION(Errors)

struct SetViewport {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const SetViewport&) const = default;
};
NOLM_JSON_RECORD(SetViewport, "SetViewport", field("width", &SetViewport::width),
                 field("height", &SetViewport::height))

struct SetDevice {
  std::string name;
  bool operator==(const SetDevice&) const = default;
};
NOLM_JSON_RECORD(SetDevice, "SetDevice", field("name", &SetDevice::name))

struct Zoom {
  uint32_t percent = 0;
  bool operator==(const Zoom&) const = default;
};
NOLM_JSON_RECORD(Zoom, "Zoom", field("percent", &Zoom::percent))

NOLM_BROWSER_EMPTY_ACTION(RecordStart)

struct RecordStop {
  std::optional<std::string> name;
  bool operator==(const RecordStop&) const = default;
};
NOLM_JSON_RECORD(RecordStop, "RecordStop", field("name", &RecordStop::name, kDefault))

#undef NOLM_BROWSER_EMPTY_ACTION
#undef NOLM_BROWSER_AT_ACTION

}  // namespace action

using BrowserAction =
    std::variant<action::Open, action::Back, action::Forward, action::Reload, action::Close,
                 action::Tabs, action::TabNew, action::TabSwitch, action::TabClose,
                 action::Snapshot, action::Click, action::DblClick, action::Focus, action::Hover,
                 action::Type, action::Fill, action::Press, action::Check, action::Uncheck,
                 action::Select, action::Scroll, action::ScrollIntoView, action::Get, action::Is,
                 action::Wait, action::Screenshot, action::Eval, action::Console, action::Errors,
                 action::SetViewport, action::SetDevice, action::Zoom, action::RecordStart,
                 action::RecordStop>;

namespace action {
// The two tables are matched to the variant by position: index 6 is TabNew in BrowserAction,
// "tab_new" in tags and "TabNew" in variant_names. A new action needs an entry at the same index
// in all three, and the 34 raised. Since index_tags lets a position stand for the tag word, an
// insertion in the middle would change the meaning of later numbers, 22 for "get" among them;
// adding at the end keeps them.
NOLM_JSON_UNION(
    BrowserAction,
    (UnionDesc<BrowserAction, 34>{
        .name = "BrowserAction",
        .tag_key = "action",
        .tags = {"open",         "back",
                 "forward",      "reload",
                 "close",        "tabs",
                 "tab_new",      "tab_switch",
                 "tab_close",    "snapshot",
                 "click",        "dbl_click",
                 "focus",        "hover",
                 "type",         "fill",
                 "press",        "check",
                 "uncheck",      "select",
                 "scroll",       "scroll_into_view",
                 "get",          "is",
                 "wait",         "screenshot",
                 "eval",         "console",
                 "errors",       "set_viewport",
                 "set_device",   "zoom",
                 "record_start", "record_stop"},
        .variant_names = {"Open",       "Back",           "Forward",     "Reload",    "Close",
                          "Tabs",       "TabNew",         "TabSwitch",   "TabClose",  "Snapshot",
                          "Click",      "DblClick",       "Focus",       "Hover",     "Type",
                          "Fill",       "Press",          "Check",       "Uncheck",   "Select",
                          "Scroll",     "ScrollIntoView", "Get",         "Is",        "Wait",
                          "Screenshot", "Eval",           "Console",     "Errors",    "SetViewport",
                          "SetDevice",  "Zoom",           "RecordStart", "RecordStop"},
        .index_tags = true}))
}  // namespace action

}  // namespace nolm::browser

namespace nolm::json {

// The "get" action: "at" is its own field; every other entry belongs to the
// `Get` spread into the action, read once the object has ended. Written as
// the `Get` pairs ("what", then "name" for "attr") and then "at".
template <>
struct Codec<browser::action::Get> : RecordCodec<browser::action::Get> {
  using Action = browser::action::Get;
  // Named in the error when the value is an array or anything else that is not an object.
  static constexpr Expect kName{"struct variant BrowserAction::Get"};

  // Takes the object apart in one pass: "at" goes straight into out, the other pairs are collected
  // and then read again as an object of their own. From "what": "attr", "at": L, "name": "href" it
  // fills out.at with L and hands "what" and "name" to the Get codec. The reserved key is one the
  // caller has already used; meeting it again is a duplicate.
  template <class S>
  static Status read_entries(S& s, Action& out, std::string_view reserved) {
    // Kept until the object has ended, since "at" may stand between the pairs that belong to
    // `what`.
    std::vector<Value::Member> rest;
    bool has_at = false;
    std::string_view key;
    while (true) {
      auto more = s.next_key(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (key == "at") {
        // A flag is needed because out.at may already hold a value from before this read, and so
        // cannot tell whether the key was seen.
        if (has_at) return std::unexpected(duplicate_field("at"));
        has_at = true;
        if (auto st = s.begin_value(); !st) return st;
        if (auto st = Codec<std::optional<browser::Locator>>::read(s, out.at); !st) return st;
        continue;
      }
      // An empty reserved means that no key is set aside, which is how read below calls this.
      if (!reserved.empty() && key == reserved) return std::unexpected(duplicate_field(key));
      // The view is refilled by the reader as it moves on, so the key is copied before its value
      // is read.
      std::string owned(key);
      if (auto st = s.begin_value(); !st) return st;
      Value v;
      if (auto st = s.read_value(v); !st) return st;
      rest.emplace_back(std::move(owned), std::move(v));
    }
    // Clears what the caller's object held before, so a missing "at" reads as none and not as an
    // old locator.
    if (!has_at) out.at.reset();
    // A named local, because the reader made from it on the next line works on it until the
    // return.
    const Value object = Value::object(std::move(rest));
    ValueReader inner(object);
    return Codec<browser::Get>::read(inner, out.what);
  }

  // The positional form is refused: spread pairs have no fixed places in an array.
  template <class S>
  static Status read_elements(S&, Action&, const ShortForm&) {
    return std::unexpected(invalid_type(kFoundSequence, kName));
  }

  // Reads the action standing alone, without a tag.
  template <class S>
  static Status read(S& s, Action& out) {
    if (s.peek_kind() != Kind::Object) return std::unexpected(s.invalid_type(kName));
    if (auto st = s.begin_object(); !st) return st;
    // The object is ended even after an entry failed, and the entry's error is the one returned.
    // The outcome of the ending counts when the entries were read well.
    Status st = read_entries(s, out, {});
    Status end = s.end_object();
    if (!st) return std::unexpected(s.fix(std::move(st).error()));
    return end;
  }

  // Writes the pairs without the braces, so that a caller can put something in front of them, as
  // the tag is.
  template <class W>
  static void write_fields(W& w, const Action& v) {
    Codec<browser::Get>::write_fields(w, v.what);
    // The key is written for none as well, so the output has the same shape with and without an
    // element.
    w.key("at");
    Codec<std::optional<browser::Locator>>::write(w, v.at);
  }

  // The counterpart of read: the braces are added around the pairs, and no tag is written.
  template <class W>
  static void write(W& w, const Action& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
};

}  // namespace nolm::json
