#pragma once
// The control requests Nolm writes to a running Claude Code: the body
// (tagged by "subtype") and the envelope that carries it as one line.

#include <string>
#include <variant>

namespace nolm::claude_code {

namespace control {
struct SetModel {
  std::string model;
};
struct SetPermissionMode {
  std::string mode;
};
struct Interrupt {};
struct StopTask {
  std::string task_id;
};
struct ApplyFlagSettings {
  bool fast_mode = false;
};
struct Initialize {};
}  // namespace control

using OutgoingControlRequest =
    std::variant<control::SetModel, control::SetPermissionMode, control::Interrupt,
                 control::StopTask, control::ApplyFlagSettings, control::Initialize>;

struct ControlEnvelope {
  std::string request_id;  // a fresh UUID v7
  std::string line;        // compact JSON, no line end
};

// {"type":"control_request","request_id":..,"request":{"subtype":..,...}}
// in exactly that key order, with a new request id.
ControlEnvelope control_envelope(const OutgoingControlRequest& body);
// The same with a given id (the probe and tests).
std::string control_line(const std::string& request_id, const OutgoingControlRequest& body);

}  // namespace nolm::claude_code
