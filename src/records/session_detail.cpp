#include "records/session_detail.h"

namespace nolm::records {

std::string write_session_detail(const SessionDetail& detail) {
  json::TextWriter w;
  w.begin_object();
  json::Codec<SessionIndexItem>::write_fields(w, detail.item);
  w.key("events");
  json::Codec<std::vector<AgentEvent>>::write(w, detail.events);
  w.key("olderBefore");
  json::Codec<std::optional<uint64_t>>::write(w, detail.older_before);
  w.key("lite");
  w.boolean(detail.lite);
  w.end_object();
  return w.take();
}

}  // namespace nolm::records
