#pragma once
// The answer that opens a session in the interface: its index entry with the
// entry's keys at the top level, then its events. Written only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/agent_event.h"
#include "records/session_index_item.h"

namespace nolm::records {

struct SessionDetail {
  SessionIndexItem item;
  std::vector<AgentEvent> events;
  // Byte offset in the log where the included events begin, when older
  // events lie before them.
  std::optional<uint64_t> older_before;
  bool lite = false;
};

}  // namespace nolm::records

// Written only: the entry's keys (unknown ones included), then "events",
// "olderBefore" and "lite".
template <>
struct nolm::json::Codec<nolm::records::SessionDetail> {
  template <class W>
  static void write(W& w, const nolm::records::SessionDetail& detail) {
    w.begin_object();
    Codec<nolm::records::SessionIndexItem>::write_fields(w, detail.item);
    w.key("events");
    Codec<std::vector<nolm::records::AgentEvent>>::write(w, detail.events);
    w.key("olderBefore");
    Codec<std::optional<uint64_t>>::write(w, detail.older_before);
    w.key("lite");
    w.boolean(detail.lite);
    w.end_object();
  }
};

namespace nolm::records {

// Compact text: the entry's keys (unknown ones included), then "events",
// "olderBefore" and "lite".
std::string write_session_detail(const SessionDetail& detail);

}  // namespace nolm::records
