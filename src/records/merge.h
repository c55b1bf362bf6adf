#pragma once
// How a pull request is merged, and the arguments of the "merge_pr" command.
// The local server owns both; their least form lives here for now.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "json/codec.h"

namespace nolm::records {

enum class MergeMethod : uint8_t { Merge, Squash, Rebase };
NOLM_JSON_ENUM(MergeMethod, "MergeMethod", {"merge", MergeMethod::Merge},
               {"squash", MergeMethod::Squash}, {"rebase", MergeMethod::Rebase})

namespace merge_pr {

struct Args {
  std::string cwd;  // the repository folder the merge runs in
  uint64_t number = 0;
  MergeMethod method = MergeMethod::Merge;
  std::optional<std::string> settle;  // the task's session id

  friend bool operator==(const Args&, const Args&) = default;
};
NOLM_JSON_RECORD(Args, "Args", field("cwd", &Args::cwd), field("number", &Args::number),
                 field("method", &Args::method), field("settle", &Args::settle))

}  // namespace merge_pr

// The command's arguments from their parsed value; missing arguments (null)
// read as an empty object, so they fail on "cwd".
Result<merge_pr::Args> read_merge_pr_args(const nlohmann::json& args);

}  // namespace nolm::records
