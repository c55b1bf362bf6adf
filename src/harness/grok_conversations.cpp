/*
 * Finds the working directory of a grok conversation by looking through the session store for an
 * entry named by its id, then decoding the name of the folder that holds it. The first match wins.
 */
#include "harness/grok_conversations.h"

#include <system_error>

#include "base/form.h"
#include "base/result.h"
#include "base/unicode.h"
#include "harness/agent_files.h"

namespace nolm::harness {

std::string decode_grok_dir_name(std::string_view name) {
  std::string bytes;
  bytes.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    // An escape needs two characters after the "%": "%2Fhome" gives 2 * 16 + 15 = 47, "/", then
    // "home", while a trailing "%2" stays as it is.
    if (name[i] == '%' && i + 2 < name.size()) {
      int high = hex_digit_value(name[i + 1]);
      int low = hex_digit_value(name[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(name[i]);
  }
  // Checked only at the end, since one character may span several escapes, as "%C3%A9" does.
  return utf8_lossy(bytes);
}

Result<std::optional<fs::path>> find_grok_session_dir(std::string_view session_id) {
  fs::path home = TRY(agent_folder("GROK_HOME", ".grok", "no home directory"));
  const fs::path store = home / "sessions";
  std::error_code ec;
  fs::directory_iterator folders(store, ec);
  if (ec) return std::unexpected(with_cause("couldn't read grok's session store", ec.message()));
  for (auto it = folders; it != fs::directory_iterator(); it.increment(ec)) {
    // Once the listing has started, a failed entry is its own error.
    if (ec) return std::unexpected(ec.message());
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec)) continue;
    // Names are compared, so the id never becomes part of a path here.
    std::error_code entries_ec;
    // A folder that cannot be listed is passed over, and the search goes on.
    for (fs::directory_iterator entry(it->path(), entries_ec), end; !entries_ec && entry != end;
         entry.increment(entries_ec)) {
      if (entry->path().filename() == session_id)
        return fs::path(decode_grok_dir_name(it->path().filename().string()));
    }
  }
  return std::nullopt;
}

}  // namespace nolm::harness
