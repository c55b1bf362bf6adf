/*
 * Holds the arguments of the project, folder, document and draft commands, which
 * project_bodies.cpp moves on into the calls that do the work. Most members are bound by their own
 * type, but limit and delta name USize and ISize explicitly. Apart from the draft, which stays raw
 * JSON, the records are flat: strings, optional strings, lists of strings and integers.
 */
#pragma once
// The argument records of the project, folder, document and draft commands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/arg_values.h"
#include "json/codec.h"

namespace nolm::dispatch {

struct SetProjectSpaceArgs {
  std::string path;
  // An empty optional and an empty string are different values here, and set_project_space_body
  // passes either on as it is.
  std::optional<std::string> space;
  friend bool operator==(const SetProjectSpaceArgs&, const SetProjectSpaceArgs&) = default;
};
NOLM_JSON_RECORD(SetProjectSpaceArgs, "Args", field("path", &SetProjectSpaceArgs::path),
                 field("space", &SetProjectSpaceArgs::space))

struct MoveProjectArgs {
  std::string path;
  // Signed, so that a move can go both ways: 1 and -1 are opposite steps. The body does not clamp
  // it to the length of the list.
  int64_t delta = 0;
  friend bool operator==(const MoveProjectArgs&, const MoveProjectArgs&) = default;
};
NOLM_JSON_RECORD(MoveProjectArgs, "Args", field("path", &MoveProjectArgs::path),
                 field<ISize>("delta", &MoveProjectArgs::delta))

struct RetagSpaceArgs {
  std::string from;
  // Optional while from is not: a retag always names the old space but may come without a new one.
  std::optional<std::string> to;
  friend bool operator==(const RetagSpaceArgs&, const RetagSpaceArgs&) = default;
};
NOLM_JSON_RECORD(RetagSpaceArgs, "Args", field("from", &RetagSpaceArgs::from),
                 field("to", &RetagSpaceArgs::to))

struct CloneGithubRepoArgs {
  std::string slug;
  friend bool operator==(const CloneGithubRepoArgs&, const CloneGithubRepoArgs&) = default;
};
NOLM_JSON_RECORD(CloneGithubRepoArgs, "Args", field("slug", &CloneGithubRepoArgs::slug))

struct PathsArgs {
  std::vector<std::string> paths;
  friend bool operator==(const PathsArgs&, const PathsArgs&) = default;
};
NOLM_JSON_RECORD(PathsArgs, "Args", field("paths", &PathsArgs::paths))

struct DraftArgs {
  // Kept as a JSON value, so this record does not describe or check the draft's fields; that is
  // left to drafts::save_draft. Both save_draft and create_draft use it.
  nlohmann::json draft;
  friend bool operator==(const DraftArgs&, const DraftArgs&) = default;
};
NOLM_JSON_RECORD(DraftArgs, "Args", field("draft", &DraftArgs::draft))

struct SearchFilesArgs {
  std::string cwd;
  std::string query;
  // Unsigned, so a negative limit has no representation; the value reaches folders::search_files
  // without a cap from the body.
  uint64_t limit = 0;
  friend bool operator==(const SearchFilesArgs&, const SearchFilesArgs&) = default;
};
NOLM_JSON_RECORD(SearchFilesArgs, "Args", field("cwd", &SearchFilesArgs::cwd),
                 field("query", &SearchFilesArgs::query),
                 field<USize>("limit", &SearchFilesArgs::limit))

struct ListDirArgs {
  std::string cwd;
  std::string dir;
  friend bool operator==(const ListDirArgs&, const ListDirArgs&) = default;
};
NOLM_JSON_RECORD(ListDirArgs, "Args", field("cwd", &ListDirArgs::cwd),
                 field("dir", &ListDirArgs::dir))

struct SaveDocArgs {
  std::string path;
  std::string text;
  // An empty optional means that no expectation was given, which differs from expecting an empty
  // text.
  std::optional<std::string> expect;
  friend bool operator==(const SaveDocArgs&, const SaveDocArgs&) = default;
};
NOLM_JSON_RECORD(SaveDocArgs, "Args", field("path", &SaveDocArgs::path),
                 field("text", &SaveDocArgs::text), field("expect", &SaveDocArgs::expect))

}  // namespace nolm::dispatch
