#pragma once
// The page's stored items (preferences, held messages) in the desktop
// window: "page-storage.json" in the data directory, one object of texts by
// key, replaced whole by a rename. The window gives the page a script, run
// before any of the page's own, that puts these items in place of the web
// engine's local storage (which Qt WebEngine 6.4 now and then loses over a
// restart), and each change the page makes comes back here. Used on the UI
// thread only.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nolm::desktop {

class PageStore {
 public:
  explicit PageStore(std::filesystem::path file) : file_(std::move(file)) {}

  // Reads the file. A missing one starts empty, and the page then takes over
  // what its local storage held (an earlier version's items); one that does
  // not parse is kept beside itself ("….damaged") and the store starts
  // empty the same way. The failure is answered, the store usable anyway.
  Result<> load();

  // One change as the page sends it: {"set": key, "value": text},
  // {"remove": key} or {"clear": true}; anything else is refused.
  Result<> apply(std::string_view change);

  // The script given to the page: its items and the storage over them.
  std::string page_script() const;

  // Writes the items when they changed since the last save.
  Result<> save();
  bool unsaved() const { return unsaved_; }

  const std::map<std::string, std::string>& items() const { return items_; }

 private:
  std::filesystem::path file_;
  std::map<std::string, std::string> items_;
  // No file was read: the page's own local storage is taken over once.
  bool take_over_ = true;
  bool unsaved_ = false;
};

}  // namespace nolm::desktop
