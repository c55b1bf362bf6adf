#pragma once
// The agents' pending requests by session, the order they are shown in, the
// ones set aside, and each session's last background task count.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/records.h"

namespace nolm::devaze {

struct WaitingData {
  std::map<std::string, std::vector<AskEntry>> pending_requests;
  std::vector<std::string> request_order;
  std::set<std::string> hidden_request_ids;
  std::map<std::string, uint64_t> background_task_counts;

  // Each returns whether a new request came in.
  bool add_request(AskEntry request);
  bool replace_from_live_state(std::vector<AskEntry> requests,
                               std::map<std::string, uint64_t> counts);
  bool remove_request(const std::string& key, const std::string& request_id);
  bool drop_session_requests(const std::string& key);
  void hide_requests(const std::optional<std::string>& key);
  bool settle_order(const std::vector<std::string>& candidates);

  std::vector<const AskEntry*> rows_of_group(const std::string& key) const;
  // None: no visible request; else the first row's position (none when it
  // has no place in the order).
  std::optional<std::optional<size_t>> group_position(const std::string& key) const;
  std::vector<std::string> ordered_group_keys() const;

 private:
  std::optional<size_t> position(const std::string& request_id) const;
};

}  // namespace nolm::devaze
