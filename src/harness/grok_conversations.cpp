#include "harness/grok_conversations.h"

#include <system_error>

#include "base/result.h"
#include "harness/agent_files.h"

namespace nolm::harness {

Result<std::optional<fs::path>> find_grok_conversation(std::string_view session_id) {
  fs::path home = TRY(agent_folder("GROK_HOME", ".grok", "no home directory"));
  const fs::path store = home / "sessions";
  std::error_code ec;
  fs::directory_iterator folders(store, ec);
  if (ec) return std::unexpected(with_cause("couldn't read grok's session store", ec.message()));
  for (auto it = folders; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(with_cause("couldn't read grok's session store", ec.message()));
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec)) continue;
    // Names are compared, so the id never becomes part of a path here.
    std::error_code entries_ec;
    for (fs::directory_iterator entry(it->path(), entries_ec), end; !entries_ec && entry != end;
         entry.increment(entries_ec)) {
      if (entry->path().filename() == session_id) return entry->path();
    }
  }
  return std::nullopt;
}

}  // namespace nolm::harness
