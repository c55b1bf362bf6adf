/*
 * Holds the decoded arguments of the git commands, each record tied to its JSON keys by the field
 * list that follows it. The bodies in git_bodies.cpp take a record by value and move its strings
 * on into the git calls. A new member has to be added both to the struct and to its field list,
 * since the macro is given members one by one. Optional members keep an absent value apart from an
 * empty string.
 */
#pragma once
// The argument records of the git commands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"

namespace nolm::dispatch {

struct CheckoutBranchArgs {
  std::string cwd;
  std::string branch;
  // The initialiser keeps a default-constructed record from holding an indeterminate bool, which
  // operator== would read.
  bool stash = false;
  friend bool operator==(const CheckoutBranchArgs&, const CheckoutBranchArgs&) = default;
};
NOLM_JSON_RECORD(CheckoutBranchArgs, "Args", field("cwd", &CheckoutBranchArgs::cwd),
                 field("branch", &CheckoutBranchArgs::branch),
                 field("stash", &CheckoutBranchArgs::stash))

struct ChangesSinceArgs {
  std::string cwd;
  std::string baseline;
  // May be empty; changes_since_body hands the empty optional on and puts no default in its place.
  std::optional<std::string> head;
  friend bool operator==(const ChangesSinceArgs&, const ChangesSinceArgs&) = default;
};
NOLM_JSON_RECORD(ChangesSinceArgs, "Args", field("cwd", &ChangesSinceArgs::cwd),
                 field("baseline", &ChangesSinceArgs::baseline),
                 field("head", &ChangesSinceArgs::head))

struct FileChangeArgs {
  std::string cwd;
  std::string base;
  std::string head;
  std::string path;
  std::optional<std::string> old_path;
  friend bool operator==(const FileChangeArgs&, const FileChangeArgs&) = default;
};
// The key is oldPath while the member is old_path, so renaming the member leaves the key that
// callers send unchanged.
NOLM_JSON_RECORD(FileChangeArgs, "Args", field("cwd", &FileChangeArgs::cwd),
                 field("base", &FileChangeArgs::base), field("head", &FileChangeArgs::head),
                 field("path", &FileChangeArgs::path), field("oldPath", &FileChangeArgs::old_path))

struct LogCommitsArgs {
  std::string cwd;
  uint32_t limit = 0;
  uint32_t skip = 0;
  friend bool operator==(const LogCommitsArgs&, const LogCommitsArgs&) = default;
};
NOLM_JSON_RECORD(LogCommitsArgs, "Args", field("cwd", &LogCommitsArgs::cwd),
                 field("limit", &LogCommitsArgs::limit), field("skip", &LogCommitsArgs::skip))

struct RepoCheckoutsArgs {
  std::vector<std::string> paths;
  std::vector<std::string> repos;
  friend bool operator==(const RepoCheckoutsArgs&, const RepoCheckoutsArgs&) = default;
};
NOLM_JSON_RECORD(RepoCheckoutsArgs, "Args", field("paths", &RepoCheckoutsArgs::paths),
                 field("repos", &RepoCheckoutsArgs::repos))

}  // namespace nolm::dispatch
