#pragma once
// The fake Linear API of tests/peers/fake_linear started for one test: its
// scripted answers, the requests it took and the address to point the
// program at.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_github.h"
#include "support/temp_dir.h"

namespace nolm::testing {

class FakeLinear : public FolderPeer {
 public:
  explicit FakeLinear(std::filesystem::path folder)
      : FolderPeer(std::move(folder), "fake_linear/fake_linear.py", nlohmann::json::object(),
                   "the fake Linear") {}

  // The answer to one document ("viewer", "list", "by_id", "by_key", "update").
  void answer(const std::string& document, nlohmann::json answer) {
    nlohmann::json state = nlohmann::json::parse(read_file(folder_ / "state.json"));
    state["answers"][document] = std::move(answer);
    set_state(state);
  }
  void answer_data(const std::string& document, nlohmann::json data) {
    answer(document, {{"status", 200}, {"json", {{"data", std::move(data)}}}});
  }
  std::vector<nlohmann::json> requests() const { return json_lines(folder_ / "requests.jsonl"); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/graphql"; }
};

// The viewer answers connecting refuses, with the text it answers (whole,
// or its start when `prefix`).
struct LinearConnectFailure {
  const char* name;
  nlohmann::json answer;
  std::string text;
  bool prefix = false;
};
inline std::vector<LinearConnectFailure> linear_connect_failures() {
  using nlohmann::json;
  return {
      {"401",
       {{"status", 401}, {"json", json::object()}},
       "Linear rejected that key. Check it was copied whole and has not been revoked."},
      {"the connection dropped", {{"drop", true}}, "Could not reach Linear: ", true},
      {"another error",
       {{"status", 200}, {"json", {{"errors", {{{"message", "rate limited"}}}}}}},
       "rate limited"},
      {"no viewer",
       {{"status", 200}, {"json", {{"data", json::object()}}}},
       "Linear answered with no account"},
  };
}
inline bool is_connect_failure_text(const LinearConnectFailure& f, const std::string& text) {
  return f.prefix ? text.starts_with(f.text) && text.size() > f.text.size() : text == f.text;
}

}  // namespace nolm::testing
