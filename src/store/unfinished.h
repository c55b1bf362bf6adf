#pragma once
// Notes of work begun outside the records before the record that names it
// is saved: a new session's worktree, a new bot's folder. Each note is a
// file of its own, "unfinished/<kind>-<uuid>.json" in the data directory,
// written before the work starts and removed once its record is saved or
// the work undone. A note that the next start finds was cut by a crash; its
// owner finishes or undoes the work then.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/fault.h"
#include "base/result.h"

namespace nolm::store {

namespace fs = std::filesystem;
namespace asio = boost::asio;

struct UnfinishedNote {
  fs::path file;
  std::string text;
};

// Writes `text` as a new note of `kind` (a plain word), through a synced
// replace; answers its file.
asio::awaitable<FaultResult<fs::path>> note_unfinished(std::string kind, std::string text);
// Removes a note; a failure is logged ("[unfinished err] …").
asio::awaitable<void> clear_unfinished(fs::path note);
// The notes of `kind` left in the data directory, in name order; one that
// cannot be read is logged and skipped.
asio::awaitable<std::vector<UnfinishedNote>> unfinished_notes(std::string kind);

}  // namespace nolm::store
