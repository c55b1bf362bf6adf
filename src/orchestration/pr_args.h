#pragma once
// The argument records of the pull-request commands.

#include <cstdint>
#include <optional>
#include <string>

#include "dispatch/arg_values.h"
#include "json/codec.h"
#include "records/merge.h"

namespace nolm::orchestration {

struct PrNumberArgs {
  std::string cwd;
  uint64_t number = 0;
  friend bool operator==(const PrNumberArgs&, const PrNumberArgs&) = default;
};
NOLM_JSON_RECORD(PrNumberArgs, "Args", field("cwd", &PrNumberArgs::cwd),
                 field("number", &PrNumberArgs::number))

// The merge's own arguments are the record `merge_pr::Args`.
using MergePrArgs = records::merge_pr::Args;

}  // namespace nolm::orchestration
