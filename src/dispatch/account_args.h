/*
 * Describes the JSON arguments that the tracking and push bodies of account_bodies.cpp receive.
 * Each struct is a plain value, and the NOLM_JSON_RECORD beneath it binds JSON keys to members, so
 * the two have to change together. dispatch/args.h defines the same names in the same namespace:
 * one source file can't include both headers, and the matching definitions must stay identical.
 */
#pragma once
// The argument records of the account, usage and push commands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/arg_values.h"
#include "json/codec.h"

namespace nolm::dispatch {

struct TrackFeatureArgs {
  std::string feature;
  std::optional<BrowserTarget> target;
  friend bool operator==(const TrackFeatureArgs&, const TrackFeatureArgs&) = default;
};
NOLM_JSON_RECORD(TrackFeatureArgs, "Args", field("feature", &TrackFeatureArgs::feature),
                 field("target", &TrackFeatureArgs::target))

struct TrackRenderErrorArgs {
  // None is reported as a JSON null, so a code of 0 stays distinct from no code.
  std::optional<uint32_t> code;
  std::vector<std::string> frames;
  friend bool operator==(const TrackRenderErrorArgs&, const TrackRenderErrorArgs&) = default;
};
NOLM_JSON_RECORD(TrackRenderErrorArgs, "Args", field("code", &TrackRenderErrorArgs::code),
                 field("frames", &TrackRenderErrorArgs::frames))

struct TrackSignInGateArgs {
  GateStep step;
  GateReason reason;
  friend bool operator==(const TrackSignInGateArgs&, const TrackSignInGateArgs&) = default;
};
NOLM_JSON_RECORD(TrackSignInGateArgs, "Args", field("step", &TrackSignInGateArgs::step),
                 field("reason", &TrackSignInGateArgs::reason))

struct PushRegisterArgs {
  std::string handle;
  std::string tag;
  // None and an empty list are different values, and push_register_body passes on whichever was
  // sent.
  std::optional<std::vector<std::string>> off;
  friend bool operator==(const PushRegisterArgs&, const PushRegisterArgs&) = default;
};
NOLM_JSON_RECORD(PushRegisterArgs, "Args", field("handle", &PushRegisterArgs::handle),
                 field("tag", &PushRegisterArgs::tag), field("off", &PushRegisterArgs::off))

struct HandleArgs {
  std::string handle;
  friend bool operator==(const HandleArgs&, const HandleArgs&) = default;
};
NOLM_JSON_RECORD(HandleArgs, "Args", field("handle", &HandleArgs::handle))

}  // namespace nolm::dispatch
