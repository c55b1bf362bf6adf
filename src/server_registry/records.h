#pragma once
// What the interface is told about each server of the registry: its view
// (twenty keys, always all written, in this order), the sandbox state
// shown with it, the overlay's links and the cloud switch's state.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "json/codec.h"
#include "ssh/failure.h"
#include "ssh/target.h"

namespace nolm::servers {

using ssh::ConnectStage;

enum class ServerStatus : uint8_t { Connecting, Connected, Disconnected };
NOLM_JSON_ENUM(ServerStatus, "ServerStatus", {"connecting", ServerStatus::Connecting},
               {"connected", ServerStatus::Connected}, {"disconnected", ServerStatus::Disconnected})

enum class ServerKind : uint8_t { Mac, Linux, Windows, Boat, Cloud, Server };
NOLM_JSON_ENUM(ServerKind, "ServerKind", {"mac", ServerKind::Mac}, {"linux", ServerKind::Linux},
               {"windows", ServerKind::Windows}, {"boat", ServerKind::Boat},
               {"cloud", ServerKind::Cloud}, {"server", ServerKind::Server})

enum class BoatPhase : uint8_t { Running, Stopped, Resuming };
NOLM_JSON_ENUM(BoatPhase, "BoatPhase", {"running", BoatPhase::Running},
               {"stopped", BoatPhase::Stopped}, {"resuming", BoatPhase::Resuming})

// The sandbox or cloud machine behind a server as the view shows it.
// "stopsAt" is RFC 3339 with "+00:00" and the fewest exact fraction digits.
struct BoatState {
  BoatPhase phase = BoatPhase::Running;
  std::optional<std::string> stops_at;
  bool warning = false;
  std::optional<std::string> note;
  friend bool operator==(const BoatState&, const BoatState&) = default;
};
NOLM_JSON_RECORD(BoatState, "BoatState", field("phase", &BoatState::phase),
                 field("stopsAt", &BoatState::stops_at), field("warning", &BoatState::warning),
                 field("note", &BoatState::note))

struct ServerView {
  std::string id;
  std::string name;
  bool named = false;  // the name is not the default one
  std::string url;
  std::optional<std::string> ssh;  // "ssh {}" or "ssh -p {} {}"
  bool on = true;
  ServerStatus status = ServerStatus::Disconnected;
  std::optional<ConnectStage> stage;
  std::optional<std::string> error;
  std::optional<ssh::Fix> fix;
  std::optional<std::string> release;
  bool beta = false;
  std::optional<std::string> latest;
  bool app = false;
  bool transcription = false;
  bool restarting = false;
  std::optional<BoatState> boat;
  bool cloud = false;
  std::optional<std::string> via;
  ServerKind kind = ServerKind::Server;
  friend bool operator==(const ServerView&, const ServerView&) = default;
};
NOLM_JSON_RECORD(ServerView, "ServerView", field("id", &ServerView::id),
                 field("name", &ServerView::name), field("named", &ServerView::named),
                 field("url", &ServerView::url), field("ssh", &ServerView::ssh),
                 field("on", &ServerView::on), field("status", &ServerView::status),
                 field("stage", &ServerView::stage), field("error", &ServerView::error),
                 field("fix", &ServerView::fix), field("release", &ServerView::release),
                 field("beta", &ServerView::beta), field("latest", &ServerView::latest),
                 field("app", &ServerView::app), field("transcription", &ServerView::transcription),
                 field("restarting", &ServerView::restarting), field("boat", &ServerView::boat),
                 field("cloud", &ServerView::cloud), field("via", &ServerView::via),
                 field("kind", &ServerView::kind))

// What a client needs to open a connected server's WebSocket.
struct DevazeLink {
  std::string id;
  std::string name;
  std::string url;
  std::string token;
  friend bool operator==(const DevazeLink&, const DevazeLink&) = default;
};
NOLM_JSON_RECORD(DevazeLink, "DevazeLink", field("id", &DevazeLink::id),
                 field("name", &DevazeLink::name), field("url", &DevazeLink::url),
                 field("token", &DevazeLink::token))

struct CloudStatus {
  bool on = false;
  bool keyed = false;
  std::optional<std::string> error;
  friend bool operator==(const CloudStatus&, const CloudStatus&) = default;
};
NOLM_JSON_RECORD(CloudStatus, "CloudStatus", field("on", &CloudStatus::on),
                 field("keyed", &CloudStatus::keyed), field("error", &CloudStatus::error))

// The sandbox state the registry keeps for a sandbox or cloud machine.
// `stop_watch`: the stop time was confirmed by a check; `hidden`: the
// state is stale and not shown.
struct SandboxState {
  std::optional<std::string> note;
  std::optional<std::chrono::steady_clock::time_point> checked_at;
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> stops_at;
  bool stop_watch = false;
  bool hidden = false;
  BoatPhase phase = BoatPhase::Running;
};

}  // namespace nolm::servers
