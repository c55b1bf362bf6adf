/*
 * Turns the table's callback interface into one blocking call: arguments go in as JSON text, and
 * the answer comes back through a promise and is parsed into a value that tests compare with ok()
 * or err(). A call the table does not take, or one unanswered in time, adds a test failure and
 * yields a default Answered. The fixture points the environment into a temporary root for the
 * length of a test.
 */
#pragma once
// One call of the desktop page's command table, answered within 30 s, and
// a data directory and home folder of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/commands/desktop_table.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

namespace nolm::desktop_commands::table_testing {

namespace fs = std::filesystem;
using nlohmann::json;

struct Answered {
  bool ok = false;
  json value;
  friend bool operator==(const Answered&, const Answered&) = default;
};
inline std::ostream& operator<<(std::ostream& os, const Answered& a) {
  return os << (a.ok ? "ok " : "err ") << a.value.dump();
}

inline Answered table_call(std::string_view name, const json& args = json::object()) {
  // Shared with the callback, so an answer that comes after the wait below has given up still
  // finds a live promise.
  auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = done->get_future();
  const bool taken = handle_desktop_call(name, args.dump(), [done](bool ok, std::string text) {
    done->set_value({ok, std::move(text)});
  });
  if (!taken) {
    ADD_FAILURE() << name << " is not in the table";
    return {};
  }
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << name << " was never answered";
    return {};
  }
  auto [ok, text] = future.get();
  return {ok, json::parse(text)};
}

inline Answered ok(json value = nullptr) { return {true, std::move(value)}; }
inline Answered err(json value) { return {false, std::move(value)}; }

// A file that cannot be opened reads as an empty text, so absent and empty look alike here.
inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class TableHome : public ::testing::Test {
 protected:
  // Runs after the members below are built, so the variables already point into root; the
  // destructor's body likewise runs before they are destroyed.
  TableHome() { store::forget_data_dir_for_tests(); }
  ~TableHome() override { store::forget_data_dir_for_tests(); }

  fs::path data() const { return root / "data"; }
  fs::path home() const { return root / "home"; }

  testing::TempDir root;
  testing::ScopedEnv data_env{"NOLM_HOME", (root / "data").c_str()};
  testing::ScopedEnv home_env{"HOME", (root / "home").c_str()};
  testing::ScopedEnv config_env{"XDG_CONFIG_HOME", (root / "home" / ".config").c_str()};
};

}  // namespace nolm::desktop_commands::table_testing
