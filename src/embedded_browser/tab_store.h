#pragma once
// What outlives the app of a session's browser: its saved tab strip
// ("nolm-tabs.json") and its browsing history ("nolm-history.json"), both
// in the session's folder under the browser folder, written by one
// background writer about a second after a burst of changes, and flushed at
// exit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.h"

namespace nolm::embedded_browser {

namespace fs = std::filesystem;

struct SavedTab {
  std::string url;
  std::string title;
  std::string favicon;
};
NOLM_JSON_RECORD(SavedTab, "SavedTab", field("url", &SavedTab::url),
                 field("title", &SavedTab::title, kDefault),
                 field("favicon", &SavedTab::favicon, kDefault))

struct Strip {
  std::vector<SavedTab> tabs;
  std::optional<std::uint64_t> active;
};
NOLM_JSON_RECORD(Strip, "Strip", field("tabs", &Strip::tabs), field("active", &Strip::active))

struct Visit {
  std::string url;
  std::string title;
  std::string favicon;
  std::uint32_t visits = 0;
  std::uint64_t last = 0;
};
NOLM_JSON_RECORD(Visit, "Visit", field("url", &Visit::url), field("title", &Visit::title, kDefault),
                 field("favicon", &Visit::favicon, kDefault), field("visits", &Visit::visits),
                 field("last", &Visit::last))

inline constexpr std::size_t kHistoryCap = 200;
inline constexpr const char* kStripFile = "nolm-tabs.json";
inline constexpr const char* kHistoryFile = "nolm-history.json";

// Non-empty, only ASCII letters, digits and "-": a session id that may name a
// folder. Anything else is never written or read.
bool is_folder_session_id(std::string_view session_id);

class TabStore {
 public:
  // `browser_dir` is asked on every use; `pause` is the writer's debounce.
  explicit TabStore(std::function<fs::path()> browser_dir,
                    std::chrono::milliseconds pause = std::chrono::seconds(1));
  ~TabStore();
  TabStore(const TabStore&) = delete;
  TabStore& operator=(const TabStore&) = delete;

  void save_strip(std::string session_id, Strip strip);
  std::optional<Strip> load_strip(std::string_view session_id);
  void record_visit(std::string_view session_id, std::string_view url);
  void update_visit(std::string_view session_id, std::string_view url,
                    std::optional<std::string> title, std::optional<std::string> favicon);
  std::vector<Visit> history_for(std::string_view session_id);
  // Writes every pending strip and changed history now.
  void flush_history();
  // Drops the session's unsaved changes; nothing is written.
  void forget_session_history(std::string_view session_id);

  // Flushes done by the writer or by hand that wrote at least one file (tests).
  std::uint64_t write_rounds() const;
  // Test clock for "last" (milliseconds since the epoch); none is the system clock.
  void set_clock(std::function<std::uint64_t()> now_ms);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's store over `store::browser_dir()`.
TabStore& tab_store();

}  // namespace nolm::embedded_browser
