#pragma once
// Around a bot's chat and a session's repository: committed lessons and their
// undoing, emoji reactions, and repository changes.

#include <string>
#include <vector>

#include "json/codec.h"

namespace nolm::records {

// One file a learning commit changed. "kind" and "change" are free strings:
// the learning step writes "instructions", "skill" or "memory", and "added",
// "removed" or "changed".
struct LearnedFile {
  std::string path;
  std::string kind;
  std::string change;
  std::string summary;

  friend bool operator==(const LearnedFile&, const LearnedFile&) = default;
};
NOLM_JSON_RECORD(LearnedFile, "LearnedFile", field("path", &LearnedFile::path),
                 field("kind", &LearnedFile::kind), field("change", &LearnedFile::change),
                 field("summary", &LearnedFile::summary))

struct Learned {
  std::string commit;
  std::vector<LearnedFile> files;

  friend bool operator==(const Learned&, const Learned&) = default;
};
NOLM_JSON_RECORD(Learned, "Learned", field("commit", &Learned::commit),
                 field("files", &Learned::files))

struct LearnedUndone {
  std::string commit;
  std::string path;

  friend bool operator==(const LearnedUndone&, const LearnedUndone&) = default;
};
NOLM_JSON_RECORD(LearnedUndone, "LearnedUndone", field("commit", &LearnedUndone::commit),
                 field("path", &LearnedUndone::path))

struct Reaction {
  std::string message_id;  // the "id" of the event reacted to
  std::string emoji;
  bool by_user = false;

  friend bool operator==(const Reaction&, const Reaction&) = default;
};
NOLM_JSON_RECORD(Reaction, "Reaction", field("messageId", &Reaction::message_id),
                 field("emoji", &Reaction::emoji),
                 field("byUser", &Reaction::by_user, kDefault | kOmitFalse))

struct RepoChanged {
  bool pull_request = false;

  friend bool operator==(const RepoChanged&, const RepoChanged&) = default;
};
NOLM_JSON_RECORD(RepoChanged, "RepoChanged", field("pullRequest", &RepoChanged::pull_request))

}  // namespace nolm::records
