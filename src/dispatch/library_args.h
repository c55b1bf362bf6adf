/*
 * Holds the arguments of the library commands that change something; both records name the bot by
 * botId, and the bodies look that bot up before anything else.
 */
#pragma once
// The argument records of the library commands.

#include <string>

#include "json/codec.h"

namespace nolm::dispatch {

struct RemoveLibraryItemArgs {
  std::string bot_id;
  std::string id;
  friend bool operator==(const RemoveLibraryItemArgs&, const RemoveLibraryItemArgs&) = default;
};
NOLM_JSON_RECORD(RemoveLibraryItemArgs, "Args", field("botId", &RemoveLibraryItemArgs::bot_id),
                 field("id", &RemoveLibraryItemArgs::id))

struct SetLibraryPinnedArgs {
  std::string bot_id;
  // Must start with "doc:" or "item:", or set_library_pinned_body refuses it; the prefix is passed
  // on as part of the key.
  std::string key;
  bool pinned = false;
  friend bool operator==(const SetLibraryPinnedArgs&, const SetLibraryPinnedArgs&) = default;
};
NOLM_JSON_RECORD(SetLibraryPinnedArgs, "Args", field("botId", &SetLibraryPinnedArgs::bot_id),
                 field("key", &SetLibraryPinnedArgs::key),
                 field("pinned", &SetLibraryPinnedArgs::pinned))

}  // namespace nolm::dispatch
