#pragma once
// The JSON form of a session as a client shows it: every key of its index
// entry, in that record's order, then "events", "olderBefore" and "lite".
// Written only; kept apart so that the json headers stay out of the view's.

#include "json/codec.h"
#include "store/session_views.h"

namespace nolm::json {

template <>
struct Codec<store::SessionView> {
  template <class W>
  static void write(W& w, const store::SessionView& v) {
    w.begin_object();
    Codec<records::SessionIndexItem>::write_fields(w, v.entry);
    w.key("events");
    Codec<std::vector<records::AgentEvent>>::write(w, v.events);
    w.key("olderBefore");
    Codec<std::optional<uint64_t>>::write(w, v.older_before);
    w.key("lite");
    w.boolean(v.reduced);
    w.end_object();
  }
};

}  // namespace nolm::json
