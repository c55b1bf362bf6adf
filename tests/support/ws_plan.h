#pragma once
// Runs tests/headless_server/tools/ws_client.py (Debian's Python with its
// websockets) against a loopback port with a plan of steps; one JSON record
// per received frame, as the client prints them. `on_record`, when given,
// sees each record as it comes, so a test can wait for a step instead of a
// time.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/source_paths.h"

namespace nolm::testing {

inline std::vector<nlohmann::json> run_ws_plan(
    std::uint16_t port, const nlohmann::json& plan, const std::filesystem::path& plan_file,
    const std::function<void(const nlohmann::json&)>& on_record = nullptr) {
  {
    std::ofstream out(plan_file);
    out << plan.dump();
  }
  std::string command = "/usr/bin/python3 " + std::string(NOLM_SOURCE_DIR) +
                        "/tests/headless_server/tools/ws_client.py " + std::to_string(port) + " " +
                        plan_file.string();
  std::vector<nlohmann::json> records;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return records;
  std::string pending;
  char line[1 << 16];
  while (std::fgets(line, sizeof line, pipe)) {
    pending += line;
    if (!pending.ends_with("\n")) continue;
    records.push_back(nlohmann::json::parse(pending, nullptr, false));
    pending.clear();
    if (on_record) on_record(records.back());
  }
  ::pclose(pipe);
  return records;
}

// The text frames of `records`, parsed.
inline std::vector<nlohmann::json> text_frames(const std::vector<nlohmann::json>& records) {
  std::vector<nlohmann::json> out;
  for (const auto& r : records) {
    if (r.is_object() && r.contains("text"))
      out.push_back(nlohmann::json::parse(r["text"].get<std::string>(), nullptr, false));
  }
  return out;
}

// The commands sent together on one link signed in with `token` (ids 1, 2,
// … in order), once all are answered: every text frame, answers and events.
inline std::vector<nlohmann::json> call_together(
    std::uint16_t port, const std::string& token,
    const std::vector<std::pair<std::string, nlohmann::json>>& commands,
    const std::filesystem::path& plan_file) {
  using nlohmann::json;
  json plan = json::array(
      {json::array({"send", json({{"v", 1}, {"token", token}}).dump()}), json::array({"recv", 2})});
  int id = 0;
  for (const auto& [name, args] : commands) {
    plan.push_back(
        json::array({"send", json({{"id", ++id}, {"cmd", name}, {"args", args}}).dump()}));
  }
  plan.push_back(json::array({"recv_answers", id}));
  return text_frames(run_ws_plan(port, plan, plan_file));
}

}  // namespace nolm::testing
