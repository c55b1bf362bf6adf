/*
 * Gives routine tests a fixture over a per-test home folder. A test writes routines as JSON to a
 * file, runs the code it exercises, then reads the file back through the real loader. Remembered
 * runs are cleared before and after the test, so none carry over between tests.
 */
#pragma once
// A data directory per test with bots and "routines.json" written into it.

#include <filesystem>
#include <string>
#include <vector>

#include "bots/bots_support.h"
#include "routines/routine.h"
#include "routines/routine_file.h"
#include "routines/routine_runs.h"

namespace nolm::routines::testing {

using nolm::testing::run;

class RoutinesTest : public bots::testing::BotsTest {
 protected:
  RoutinesTest() { forget_routine_runs_for_tests(); }
  ~RoutinesTest() override { forget_routine_runs_for_tests(); }

  std::filesystem::path routines_file() const { return home() / "routines.json"; }
  void write_routines(const std::vector<Routine>& list) {
    nolm::testing::write_file(routines_file(), json::to_pretty_string(list));
  }
  // A failed load is reported as a test failure and then reads as an empty list, so the test goes
  // on.
  std::vector<Routine> stored() {
    auto list = run(load_routines());
    EXPECT_TRUE(list) << list.error();
    return list.value_or(std::vector<Routine>{});
  }
  Routine stored(const std::string& id) {
    for (auto& r : stored()) {
      if (r.id == id) return r;
    }
    ADD_FAILURE() << "no routine " << id;
    return {};
  }
  // `name` is copied, not moved, because the prompt is still built from it.
  static Routine routine(std::string id, std::string bot_id, std::string name,
                         Schedule schedule = {.every_minutes = 30}) {
    return Routine{.id = std::move(id),
                   .bot_id = std::move(bot_id),
                   .name = name,
                   .prompt = "do " + name,
                   .schedule = std::move(schedule),
                   .created = "2026-03-01T08:00:00+00:00"};
  }
};

}  // namespace nolm::routines::testing
