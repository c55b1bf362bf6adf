// The routine commands through the dispatcher: routines answered in the
// file's key order, delete answering null, and "routines_changed" only after
// a change that succeeded.

#include "dispatch/routine_bodies.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dispatch/bodies.h"
#include "dispatch/dispatch.h"
#include "dispatch/rows.h"
#include "events/event_sink.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/dispatch_call.h"
#include "support/temp_dir.h"

namespace nolm::dispatch {
namespace {

using Json = nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

// Tests the routine commands on three routines written to routines.json, comparing answers, the
// number of "routines_changed" events and, after a failed parse, the file itself. The rows are
// picked for their clashes: r1 and r2 share the name Digest across two bots, so that name is
// ambiguous, while Other belongs to r3 alone and can stand for its id. r1 also has a key,
// "future", that the answers do not carry.
const char* kRoutines = R"([
  {"id": "r1", "botId": "b1", "name": "Digest", "prompt": "sum up",
   "schedule": {"everyMinutes": 60}, "created": "2026-03-01T08:00:00+00:00",
   "nextRun": "2026-03-01T09:00:00+00:00", "checkHash": "ab", "future": 1},
  {"id": "r2", "botId": "b2", "name": "Digest", "prompt": "sum up",
   "schedule": {"at": "09:00", "days": [0]}, "created": "2026-03-01T08:00:00+00:00"},
  {"id": "r3", "botId": "b2", "name": "Other", "prompt": "p",
   "schedule": {"at": "09:00"}, "created": "2026-03-01T08:00:00+00:00"}
])";

class RoutineBodies : public ::testing::Test {
 protected:
  // The file is in place before any command runs; the tests call nothing that would create a
  // routine.
  RoutineBodies() : env_("NOLM_HOME", root.path().c_str()) {
    store::forget_data_dir_for_tests();
    install_rows(routine_rows());
    testing::write_file(root.path() / "routines.json", kRoutines);
  }
  ~RoutineBodies() override {
    unbind_bodies_for_tests();
    store::forget_data_dir_for_tests();
  }
  Answer call(std::string command, const Json& args) {
    return nolm::testing::dispatch_json(std::move(command), args, sink);
  }
  // Counts by adding the comparison's true as 1. The capture lives as long as the fixture, so the
  // count runs over the whole test and each check expects the running total.
  size_t changes() const {
    size_t n = 0;
    for (const auto& e : capture.events()) n += e.name == "routines_changed";
    return n;
  }
  TempDir root;
  ScopedEnv env_;
  events::EventSink sink;
  events::EventCapture capture{sink};
};

TEST_F(RoutineBodies, CommandsAnswerRoutinesInTheFilesKeyOrder) {
  Answer listed = call("list_routines", {{"botId", "b1"}});
  ASSERT_TRUE(listed.ok) << listed.text;
  // What the file leaves out is filled in: days as an empty list, paused as false and lastResult
  // as null.
  EXPECT_EQ(listed.text,
            R"([{"id":"r1","botId":"b1","name":"Digest","prompt":"sum up",)"
            R"("schedule":{"everyMinutes":60,"days":[]},"paused":false,)"
            R"("created":"2026-03-01T08:00:00+00:00","nextRun":"2026-03-01T09:00:00+00:00",)"
            R"("lastResult":null,"checkHash":"ab"}])");
  EXPECT_EQ(Json::parse(call("list_routines", {{"botId", "b2"}}).text).size(), 2u);
  // Listing alone announces nothing.
  EXPECT_EQ(changes(), 0u);

  Answer paused = call("set_routine_paused", {{"id", "r1"}, {"paused", true}});
  ASSERT_TRUE(paused.ok) << paused.text;
  // Pausing also clears the next run: nextRun was 09:00 and is now null.
  EXPECT_EQ(paused.text,
            R"({"id":"r1","botId":"b1","name":"Digest","prompt":"sum up",)"
            R"("schedule":{"everyMinutes":60,"days":[]},"paused":true,)"
            R"("created":"2026-03-01T08:00:00+00:00","nextRun":null,"lastResult":null,)"
            R"("checkHash":"ab"})");
  EXPECT_EQ(changes(), 1u);

  // Here the id is a name, and it is matched without regard to case: "other" finds r3, named
  // Other. The new name is trimmed.
  Answer updated = call("update_routine", {{"id", "other"}, {"name", " Later "}, {"prompt", "q"}});
  ASSERT_TRUE(updated.ok) << updated.text;
  EXPECT_EQ(Json::parse(updated.text)["name"], "Later");
  EXPECT_EQ(changes(), 2u);

  EXPECT_EQ(call("delete_routine", {{"id", "r3"}}), Answer::success("null"));
  EXPECT_EQ(changes(), 3u);
  EXPECT_EQ(Json::parse(call("list_routines", {{"botId", "b2"}}).text).size(), 1u);
}

TEST_F(RoutineBodies, RefusalsAnswerTheirTextAndEmitNothing) {
  // "other" clashes with r3's Other, since both r2 and r3 belong to b2 and case does not count.
  // The blank prompt shows that a field of spaces counts as missing.
  struct Case {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"set_routine_paused",
       {{"id", "Digest"}, {"paused", true}},
       "several routines are named Digest — name one by id"},
      {"delete_routine", {{"id", "nope"}}, "no routine nope — `nolm bot routine ls` lists them"},
      {"update_routine",
       {{"id", "r2"}, {"name", "other"}, {"prompt", "p"}},
       "this bot already has a routine named other — pick another name"},
      {"update_routine",
       {{"id", "r2"}, {"name", "x"}, {"prompt", " "}},
       "a routine needs a name and a prompt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args), Answer::failure(Json(c.error).dump())) << c.command;
  }
  EXPECT_EQ(changes(), 0u);

  // This is valid JSON but not a valid routine, since all fields but the id are missing. One such
  // entry fails every command, and even a delete of r1 does not get past it.
  const std::string broken = "[{\"id\": \"r1\"}]";
  testing::write_file(root.path() / "routines.json", broken);
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"list_routines", {{"botId", "b1"}}},
           {"set_routine_paused", {{"id", "r1"}, {"paused", false}}},
           {"delete_routine", {{"id", "r1"}}},
           {"update_routine", {{"id", "r1"}, {"name", "n"}, {"prompt", "p"}}}}) {
    Answer answer = call(command, args);
    EXPECT_FALSE(answer.ok) << command;
    EXPECT_NE(answer.text.find("could not parse"), std::string::npos) << answer.text;
  }
  // The bytes are unchanged, so no command replaced a file it could not read with an empty or
  // partial list.
  EXPECT_EQ(testing::read_file(root.path() / "routines.json"), broken);
  EXPECT_EQ(changes(), 0u);
}

}  // namespace
}  // namespace nolm::dispatch
