#pragma once
// A command dispatched as a client sends it: JSON arguments, run to its
// answer on the global runtime.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispatch/dispatch.h"
#include "events/event_sink.h"
#include "json/codec.h"
#include "runtime/runtime.h"

namespace nolm::testing {

inline dispatch::Answer dispatch_json(std::string command, const nlohmann::json& args,
                                      events::EventSink& sink) {
  auto value = nolm::json::from_str<nolm::json::Value>(args.dump());
  EXPECT_TRUE(value) << args.dump();
  if (!value) return runtime::block_on(dispatch::dispatch_command(std::move(command), {}, sink));
  return runtime::block_on(dispatch::dispatch_command(std::move(command), std::move(*value), sink));
}

}  // namespace nolm::testing
