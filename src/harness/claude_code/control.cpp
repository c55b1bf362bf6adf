/*
 * Turns a control request into the single line of JSON that goes to the CLI. control_envelope
 * makes an id and passes it to control_line, which writes the outer object and leaves the nested
 * one to write_body; the id is handed back beside the line so that the answer can be matched to
 * it.
 */
#include "harness/claude_code/control.h"

#include "base/uuid.h"
#include "json/writer.h"

namespace nolm::claude_code {

namespace {

// Writes the subtype first, then the fields of that request. Fast mode switched on gives
// {"subtype":"apply_flag_settings","settings":{"fastMode":true}}.
void write_body(json::TextWriter& w, const OutgoingControlRequest& body) {
  w.begin_object();
  w.key("subtype");
  std::visit(
      [&](const auto& c) {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<C, control::SetModel>) {
          w.string("set_model");
          w.key("model");
          w.string(c.model);
        } else if constexpr (std::is_same_v<C, control::SetPermissionMode>) {
          w.string("set_permission_mode");
          w.key("mode");
          w.string(c.mode);
        } else if constexpr (std::is_same_v<C, control::Interrupt>) {
          w.string("interrupt");
        } else if constexpr (std::is_same_v<C, control::StopTask>) {
          w.string("stop_task");
          w.key("task_id");
          w.string(c.task_id);
        } else if constexpr (std::is_same_v<C, control::ApplyFlagSettings>) {
          w.string("apply_flag_settings");
          w.key("settings");
          w.begin_object();
          w.key("fastMode");
          w.boolean(c.fast_mode);
          w.end_object();
        } else {
          // Takes whatever type has no branch above, now just Initialize; a new request type needs
          // its own branch or it would go out as initialize.
          w.string("initialize");
        }
      },
      body);
  w.end_object();
}

}  // namespace

std::string control_line(const std::string& request_id, const OutgoingControlRequest& body) {
  json::TextWriter w;
  w.begin_object();
  w.key("type");
  w.string("control_request");
  w.key("request_id");
  w.string(request_id);
  w.key("request");
  write_body(w, body);
  w.end_object();
  return w.take();
}

ControlEnvelope control_envelope(const OutgoingControlRequest& body) {
  ControlEnvelope out;
  out.request_id = to_string(new_uuid_v7());
  out.line = control_line(out.request_id, body);
  return out;
}

}  // namespace nolm::claude_code
