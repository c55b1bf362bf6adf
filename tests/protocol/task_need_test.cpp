// The stored need that "set_need" leaves in a session's index entry, as the
// request's records describe it (the record itself is the session index's).

#include <gtest/gtest.h>

#include "outcome.h"
#include "records/session_index_item.h"

namespace nolm::protocol {
namespace {

using testing::record_outcome;
using testing::run;

TEST(TaskNeed, ObjectAndArrayForms) {
  run(
      {
          {"object", R"({"at":"2026-12-19T06:30:12.345Z","text":"Approve it","x":1})",
           R"({"text":"Approve it","at":"2026-12-19T06:30:12.345Z"})"},
          {"array", R"(["Approve it","2026-12-19T06:30:12.345Z"])",
           R"({"text":"Approve it","at":"2026-12-19T06:30:12.345Z"})"},
          {"both missing names text", "{}", "error: missing field `text`"},
          {"text twice", R"({"text":"a","text":"b","at":"t"})", "error: duplicate field `text`"},
          {"array of one text", R"(["Approve it"])",
           "error: invalid length 1, expected struct TaskNeed with 2 elements"},
          {"array of three", R"(["a","t","more"])",
           "error: invalid length 3, expected fewer elements in array"},
          {"at a number", R"({"text":"a","at":5})",
           "error: invalid type: integer `5`, expected a string"},
          {"neither object nor array", R"("Approve it")",
           "error: invalid type: string \"Approve it\", expected struct TaskNeed"},
      },
      &record_outcome<records::TaskNeed>);
}

}  // namespace
}  // namespace nolm::protocol
