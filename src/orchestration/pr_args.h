#pragma once
// The argument records of the pull-request commands.

#include <cstdint>
#include <optional>
#include <string>

#include "dispatch/arg_values.h"
#include "json/codec.h"

namespace nolm::orchestration {

struct PrNumberArgs {
  std::string cwd;
  uint64_t number = 0;
  friend bool operator==(const PrNumberArgs&, const PrNumberArgs&) = default;
};
NOLM_JSON_RECORD(PrNumberArgs, "Args", field("cwd", &PrNumberArgs::cwd),
                 field("number", &PrNumberArgs::number))

struct MergePrArgs {
  std::string cwd;
  uint64_t number = 0;
  dispatch::MergeMethod method;
  std::optional<std::string> settle;
  friend bool operator==(const MergePrArgs&, const MergePrArgs&) = default;
};
NOLM_JSON_RECORD(MergePrArgs, "Args", field("cwd", &MergePrArgs::cwd),
                 field("number", &MergePrArgs::number), field("method", &MergePrArgs::method),
                 field("settle", &MergePrArgs::settle))

}  // namespace nolm::orchestration
